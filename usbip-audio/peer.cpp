#include "usbip-audio/peer.hpp"

#include <charconv>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <string>

namespace vx::usbip {

namespace {

// /proc/net/tcp writes an IPv4 address as the in-memory (network order) word printed in host
// order, then the port in hex: 127.0.0.1:3241 is "0100007F:0CA9" on little-endian machines.
std::string proc_address(const boost::asio::ip::tcp::endpoint& ep) {
    const auto bytes = ep.address().to_v4().to_bytes();
    std::uint32_t word = 0;
    static_assert(sizeof(word) == bytes.size());
    __builtin_memcpy(&word, bytes.data(), sizeof(word));
    return fmt::format("{:08X}:{:04X}", word, ep.port());
}

}  // namespace

std::optional<uid_t> find_socket_owner(std::string_view listing, const boost::asio::ip::tcp::endpoint& peer,
                                       const boost::asio::ip::tcp::endpoint& local) {
    if (!peer.address().is_v4() || !local.address().is_v4()) return std::nullopt;
    const std::string want_local = proc_address(peer);
    const std::string want_remote = proc_address(local);
    // Found by a plain search: the listing is long while many connections are open, and it is
    // read for each new one.
    const std::string pair = " " + want_local + " " + want_remote + " ";
    for (std::size_t at = listing.find(pair); at != std::string_view::npos; at = listing.find(pair, at + 1)) {
        const std::size_t newline = listing.rfind('\n', at);
        const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
        const std::size_t end = listing.find('\n', at);
        const std::size_t length = end == std::string_view::npos ? std::string_view::npos : end - start;
        std::istringstream fields{std::string(listing.substr(start, length))};
        std::string slot, local_addr, remote_addr, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local_addr >> remote_addr >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (local_addr != want_local || remote_addr != want_remote) continue;
        uid_t value = 0;
        const auto [last, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
        if (ec != std::errc{} || last != uid.data() + uid.size()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::optional<uid_t> loopback_socket_owner(const boost::asio::ip::tcp::endpoint& peer,
                                           const boost::asio::ip::tcp::endpoint& local) {
    std::ifstream file("/proc/net/tcp");
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    return find_socket_owner(text.str(), peer, local);
}

}  // namespace vx::usbip
