// vexorandel-audio: the virtual audio device service and the commands that manage it.

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include "base/stop.hpp"
#include "usbip-audio/run/command_line.hpp"
#include "usbip-audio/run/driver_tool.hpp"
#include "usbip-audio/run/guard.hpp"
#include "usbip-audio/run/guard_users.hpp"
#include "usbip-audio/run/server_run.hpp"
#include "usbip-audio/service/service_commands.hpp"
#include "usbip-audio/service/service_main.hpp"
#include "usbip-audio/service/setup.hpp"

namespace {

using namespace vx;
using namespace vx::usbip;

// Gives the process exit code, 0 or 1. The setup command doesn't end through here, because its
// callers need its own exit codes and a bare last line.
int report(const base::Status& outcome) {
    if (outcome) return 0;
    std::fprintf(stderr, "Error: %s\n", outcome.error().report().c_str());
    return 1;
}

DriverAccess real_driver() {
    DriverAccess tool;
    tool.installed = [] { return find_usbip().has_value(); };
    tool.list_attachments = []() -> base::Result<std::vector<Attachment>> {
        auto entries = list_attachments();
        // A failed listing stays an error and isn't turned into an empty list, so the caller can
        // tell "nothing attached" from "could not look".
        if (!entries) return base::fail(entries.error());
        std::vector<Attachment> out;
        for (auto& e : *entries) out.push_back({e.host, e.busid, e.port, e.tcp_port});
        return out;
    };
    tool.detach_devices = [](std::uint16_t port) { return detach_devices(port); };
    return tool;
}

ServiceDeps real_service_deps() {
    ServiceDeps deps;
    deps.tool = real_driver();
    deps.default_devices = []() -> base::Result<DefaultDevices> {
        auto names = default_device_names();
        if (!names) return base::fail(names.error());
        DefaultDevices out;
        // Either device may be missing on its own; its field in the result then keeps its default
        // value.
        if (names->playback) out.playback = names->playback->name;
        if (names->recording) out.recording = names->recording->name;
        return out;
    };
    return deps;
}

// In a console, SIGINT and SIGTERM stop the run in order, with the final detach.
base::Status serve(const CommandLine& line) {
    // A closed standard error (the console went away) must cost the log lines, not the devices.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before any thread starts here, because new threads inherit the mask. Otherwise a
    // signal could reach a thread with the default action and kill the process before the final
    // detach.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    base::StopSource stop;
    std::atomic<bool> finished{false};
    std::thread waiter([&] {
        const timespec tick{0, 200'000'000};
        while (!finished) {
            // Returns the signal's number, or -1 when the 200 ms tick runs out, which lets the
            // loop look at finished again. After the first signal this thread ends.
            if (sigtimedwait(&signals, nullptr, &tick) > 0) {
                stop.request_stop();
                return;
            }
        }
    });
    RunConfig config;
    config.port = line.port;
    config.buffer_ms = line.buffer_ms;
    config.loopback = line.loopback;
    auto outcome = run_service_runtime(std::move(config), stop.token());
    // Must come before the join: a run that ends without a signal would otherwise leave the waiter
    // looping and the join blocked. The waiter notices within about one tick.
    finished = true;
    waiter.join();
    return outcome;
}

// The reason goes last, on one line of its own: the desktop shows that line to the user.
[[noreturn]] void end_setup(const base::Error& error, int exit_code) {
    // Flushed first so that buffered progress output can't land after the reason. _Exit below
    // flushes nothing itself.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", setup_failure_line(error).c_str());
    std::fflush(stderr);
    std::_Exit(exit_code);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto line = parse_command_line(args);
    if (!line) return report(base::fail(line.error()));
    const std::string& command = *line->command;

    if (command == "serve") {
        init_logger(false);
        return report(serve(*line));
    }
    if (command == "service") {
        init_logger(true);
        return report(run_service_dispatcher([](base::StopToken stop) {
            RunConfig config;
            // The service uses the fixed port, not one from the command line; buffer and loopback
            // keep the defaults of RunConfig.
            config.port = service_port;
            config.service_mode = true;
            return run_service_runtime(std::move(config), std::move(stop));
        }));
    }
    if (command == "guard-user") return guard_user_command();
    ServiceCommands commands(real_service_deps());
    if (command == "install") {
        init_logger(false);
        return report(commands.install_service());
    }
    if (command == "uninstall") return report(commands.uninstall_service());
    if (command == "status") return report(commands.print_status());

    // "setup"
    init_logger(false);
    // Every command not handled above ends up here, so a new one needs its own branch before this
    // point.
    SetupDeps deps;
    deps.tool = real_driver();
    // A borrowed pointer: commands lives in main until the process exits.
    deps.service = &commands;
    auto user = pkexec_invoking_user();
    // end_setup doesn't return, so the value is present below.
    if (!user) end_setup(user.error(), setup_failed);
    deps.invoking_user = std::move(*user);
    auto code = setup_driver(line->installer, deps);
    if (!code) end_setup(code.error().error, code.error().exit_code);
    std::fflush(stdout);
    std::_Exit(*code);
}
