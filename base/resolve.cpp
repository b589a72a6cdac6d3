#include "base/resolve.hpp"

#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vx::base {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Endpoints)>;

asio::awaitable<void> look_up(std::shared_ptr<AnswerChannel> answer, NameLookup lookup, std::string host,
                              std::string port) {
    // Called apart from the co_await: g++ 12 mishandles temporaries inside a co_await expression.
    auto pending = lookup(std::move(host), std::move(port));
    auto found = co_await std::move(pending);
    // The channel holds one answer, so this never waits, whether or not the asker is still there.
    if (found) {
        (void)answer->try_send(boost::system::error_code{}, std::move(*found));
    } else {
        (void)answer->try_send(found.error(), Endpoints{});
    }
}

}  // namespace

asio::awaitable<LookupResult> system_name_lookup(std::string host, std::string port) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, port, use_tuple);
    if (ec) co_return std::unexpected(ec);
    Endpoints found;
    for (const auto& entry : results) found.push_back(entry.endpoint());
    co_return found;
}

asio::awaitable<LookupResult> resolve_before(const asio::any_io_executor& executor, const std::string& host,
                                             std::uint16_t port, std::chrono::steady_clock::time_point deadline,
                                             const NameLookup& lookup) {
    boost::system::error_code literal_ec;
    const auto literal = asio::ip::make_address(host, literal_ec);
    if (!literal_ec) co_return Endpoints{tcp::endpoint(literal, port)};

    using namespace asio::experimental::awaitable_operators;
    NameLookup chosen = lookup ? lookup : NameLookup(system_name_lookup);
    auto answer = std::make_shared<AnswerChannel>(executor, 1);
    asio::co_spawn(executor, look_up(answer, std::move(chosen), host, std::to_string(port)), asio::detached);
    asio::steady_timer timer(executor, deadline);
    auto outcome = co_await (answer->async_receive(use_tuple) || timer.async_wait(use_tuple));
    if (outcome.index() == 1) co_return std::unexpected(make_error_code(asio::error::timed_out));
    auto [ec, found] = std::get<0>(std::move(outcome));
    if (ec) co_return std::unexpected(ec);
    co_return std::move(found);
}

asio::awaitable<LookupResult> resolve_before(const asio::any_io_executor& executor, const std::string& host,
                                             std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
    // Named, not a temporary: g++ 12 mishandles temporaries inside a co_await expression.
    const NameLookup system(system_name_lookup);
    co_return co_await resolve_before(executor, host, port, deadline, system);
}

}  // namespace vx::base
