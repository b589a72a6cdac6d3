#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string_view>

namespace vx::usbip {

// The uid that owns the TCP socket at `peer` connected to `local`, both on this machine's
// IPv4 loopback: asked of the kernel's socket diagnostics, or where they cannot be used looked up
// in a /proc/net/tcp listing. Nothing when there is no such socket.
std::optional<uid_t> loopback_socket_owner(const boost::asio::ip::tcp::endpoint& peer,
                                           const boost::asio::ip::tcp::endpoint& local);
std::optional<uid_t> find_socket_owner(std::string_view proc_net_tcp, const boost::asio::ip::tcp::endpoint& peer,
                                       const boost::asio::ip::tcp::endpoint& local);

}  // namespace vx::usbip
