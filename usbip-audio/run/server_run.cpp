#include "usbip-audio/run/server_run.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "usbip-audio/run/driver_tool.hpp"

namespace vx::usbip {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* log_target = "vexorandel_audio";

// Runs a task of the run until it ends or the stop fires. The stop cancels it inside this frame's
// own group: a signal emitted from outside would have to outlive the task, which may end after
// the run has returned or only go with the runtime.
asio::awaitable<base::Status> until_stopped(asio::awaitable<base::Status> task, base::StopToken stop) {
    auto stop_wait = stop.wait();
    auto first = co_await (std::move(task) || std::move(stop_wait));
    if (first.index() == 0) co_return std::get<0>(first);
    co_return base::Status{};  // stopped as asked
}

asio::awaitable<void> until_stopped(asio::awaitable<void> task, base::StopToken stop) {
    auto stop_wait = stop.wait();
    (void)co_await (std::move(task) || std::move(stop_wait));
}

asio::awaitable<base::Status> run_server(RunConfig config, base::StopToken stop, base::BlockingPool& pool,
                                         std::shared_ptr<SessionThreads> sessions, asio::any_io_executor clients) {
    const auto ex = co_await asio::this_coro::executor;
    DevicePair devices = create_devices(config.buffer_ms, config.loopback);
    auto list = std::make_shared<const std::vector<std::shared_ptr<VirtualDevice>>>(
        std::vector<std::shared_ptr<VirtualDevice>>{devices.mic, devices.speaker});
    auto listener = bind_listener(ex, config.port);
    if (!listener) co_return base::fail(listener.error());
    // Taken before anything runs: without its sockets the desktop program cannot reach the devices.
    // Their clients run on the whole runtime, not on this strand.
    auto pipes = open_pipes(clients, config.pipes.dir);
    if (!pipes) co_return base::fail(pipes.error());
    base::log_info(log_target, "Vexorandel Audio 0.1.0 starting");

    base::StopSource stopping;  // the pipes and the watchdog end with it (also when this frame goes)
    asio::co_spawn(ex, until_stopped(serve_pipes(std::move(*pipes), devices, config.pipes), stopping.token()),
                   [](std::exception_ptr, base::Status status) {
                       if (!status)
                           base::log_error(log_target, "the audio sockets stopped: {}", status.error().one_line());
                   });
    // Plain statements only: g++ 12 mishandles temporaries of conditional expressions in coroutines.
    std::function<bool(const std::string&)> still_imported = [list](const std::string& bus) {
        for (const auto& d : *list)
            if (d->bus_id == bus) return d->import_count.load() != 0;
        return false;
    };
    WatchdogDeps deps;
    if (config.watchdog) {
        deps = *config.watchdog;
    } else {
        deps = real_watchdog_deps(still_imported, config.service_mode);
    }
    asio::co_spawn(
        ex, until_stopped(watchdog(config.port, std::move(deps), pool, config.watchdog_period), stopping.token()),
        asio::detached);

    ServerOptions server_options = default_server_options();
    server_options.sessions = std::move(sessions);
    auto server_task = accept_loop(std::move(*listener), list, std::move(server_options));  // see pipes.cpp
    auto stop_wait = stop.wait();
    auto first = co_await (std::move(server_task) || std::move(stop_wait));
    if (first.index() == 0) {
        const auto& outcome = std::get<0>(first);
        std::string text = "ended";
        if (!outcome) text = outcome.error().one_line();
        base::log_error(log_target, "USB/IP server stopped: {}", text);
    } else {
        base::log_info(log_target, "stop requested");
    }
    stopping.request_stop();

    std::function<base::Status(std::uint16_t)> detach = config.final_detach;
    if (!detach) detach = [](std::uint16_t p) { return detach_devices(p); };
    const std::uint16_t port = config.port;
    auto final_detach = [detach, port] { return detach(port); };
    (void)co_await base::run_blocking(pool, std::ref(final_detach));  // by reference: see watchdog.cpp
    co_return base::Status{};
}

}  // namespace

base::Status run_service_runtime(RunConfig config, base::StopToken stop) {
    asio::io_context io(2);
    base::BlockingPool pool(2, std::chrono::seconds(2));
    auto sessions = std::make_shared<SessionThreads>();
    std::promise<base::Status> outcome;
    auto done = outcome.get_future();
    // One strand for the run and the tasks it stops, so that their groups' cancellations never
    // race a worker thread that runs the task being cancelled.
    asio::co_spawn(asio::make_strand(io),
                   run_server(std::move(config), std::move(stop), pool, sessions, io.get_executor()),
                   [&outcome, &io](std::exception_ptr e, base::Status result) {
                       if (e) result = base::fail("the server task failed");
                       outcome.set_value(std::move(result));
                       io.stop();
                   });
    std::thread second([&io] { io.run(); });
    io.run();
    second.join();
    // Imported connections are read on threads of their own, which would otherwise go on past
    // the end of the program and log into a logger that exit has destroyed.
    sessions->stop_all();
    pool.shutdown();
    return done.get();
}

}  // namespace vx::usbip
