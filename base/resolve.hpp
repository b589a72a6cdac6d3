#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace vx::base {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
using LookupResult = std::expected<Endpoints, boost::system::error_code>;

// A name lookup. Like getaddrinfo it ends in its own time: nothing can cut it short.
using NameLookup = std::function<boost::asio::awaitable<LookupResult>(std::string host, std::string port)>;

// The system's lookup, through Asio's resolver.
boost::asio::awaitable<LookupResult> system_name_lookup(std::string host, std::string port);

// The addresses of `host`: an address literal at once, a name through `lookup` (the system's when
// empty or not given) run as a task of its own and raced against `deadline`, so a hung lookup
// cannot outlast it. The task ends whenever its lookup does and drops an answer nobody waits for.
// Errors: the lookup's own, or boost::asio::error::timed_out when the deadline came first.
boost::asio::awaitable<LookupResult> resolve_before(const boost::asio::any_io_executor& executor,
                                                    const std::string& host, std::uint16_t port,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    const NameLookup& lookup);
// The same with the system's lookup.
boost::asio::awaitable<LookupResult> resolve_before(const boost::asio::any_io_executor& executor,
                                                    const std::string& host, std::uint16_t port,
                                                    std::chrono::steady_clock::time_point deadline);

}  // namespace vx::base
