#include "usbip-audio/run/watchdog.hpp"

#include <fmt/format.h>

#include <sys/utsname.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "base/interval.hpp"
#include "base/log.hpp"
#include "usbip-audio/run/guard_users.hpp"

namespace vx::usbip {

namespace {
constexpr const char* log_target = "vexorandel_audio";
}

WatchdogDeps real_watchdog_deps(std::function<bool(const std::string&)> still_imported, bool service_mode) {
    WatchdogDeps deps;
    deps.attach = [still_imported](std::uint16_t port) { return attach_devices(port, still_imported); };
    deps.guard = make_guard(guard_in_process(service_mode, std::getenv("PULSE_SERVER")), real_guard_deps());
    return deps;
}

bool usb_client_missing(const base::Error& error) {
    return error.one_line().find("open vhci_driver") != std::string::npos;
}

bool sound_server_missing(const base::Error& error) { return error.one_line().starts_with("connecting to PulseAudio"); }

std::string usb_client_advice(const base::UsbClient& client, const std::string& setup_program) {
    const std::string setup = fmt::format("\"sudo {} setup\"", setup_program);
    constexpr std::string_view lead = "the virtual devices cannot attach: ";
    constexpr std::string_view tail = "; the devices attach as soon as the module is there";
    if (client.state != base::UsbClientState::missing) {
        return fmt::format(
            "{}the kernel's USB/IP client (vhci-hcd) is not loaded: run {} to load it now and at "
            "every boot{}",
            lead, setup, tail);
    }
    const std::string missing = fmt::format("this kernel ({}) has no USB/IP client module (vhci-hcd)", client.kernel);
    if (!client.other_kernel.empty()) {
        return fmt::format("{}{}: restart into the installed kernel {}, which has it, then run {}{}", lead, missing,
                           client.other_kernel, setup, tail);
    }
    if (!client.package.empty()) {
        return fmt::format("{}{}: install it with \"sudo apt-get install {}\"{}, then run {}{}", lead, missing,
                           client.package, client.package_needs_restart ? " and restart into that kernel" : "", setup,
                           tail);
    }
    return fmt::format("{}{}: boot a kernel that has vhci-hcd, then run {}{}", lead, missing, setup, tail);
}

std::string usb_client_advice() {
    utsname names{};
    const bool named = ::uname(&names) == 0;
    std::optional<std::string> os_release;
    if (std::ifstream in("/etc/os-release"); in) {
        std::ostringstream text;
        text << in.rdbuf();
        os_release = text.str();
    }
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    const auto client = base::find_usb_client(named ? names.release : "", named ? names.machine : "", os_release);
    return usb_client_advice(client, error ? std::string("vexorandel-audio") : program.string());
}

std::string sound_server_advice(bool pipewire) {
    return fmt::format(
        "the default-device guard finds no sound server for this user, so it cannot keep the default devices "
        "off the virtual ones: start it with \"{}\" (as the desktop user); the guard resumes as soon as it answers",
        pipewire ? "systemctl --user start pipewire-pulse" : "pulseaudio --start");
}

std::string sound_server_advice() {
    std::error_code error;
    return sound_server_advice(std::filesystem::exists("/usr/bin/pipewire-pulse", error));
}

std::vector<std::string> attach_step(std::uint16_t port, const WatchdogDeps& deps, AttachMemory& memory) {
    std::vector<std::string> lines;
    auto& held_back = memory.held_back;
    auto attached = deps.attach(port);
    const bool client_missing = !attached && usb_client_missing(attached.error());
    if (client_missing) {
        // Nothing changes until someone loads the module, so the advice is given once.
        if (!memory.said_client_missing)
            lines.push_back(deps.usb_client_fix ? deps.usb_client_fix() : usb_client_advice());
    } else if (!attached) {
        lines.push_back("attach failed: " + attached.error().one_line());
    } else {
        if (!attached->text.empty()) lines.push_back(attached->text);
        std::set<std::string> now(attached->held_back.begin(), attached->held_back.end());
        for (const auto& bus : now) {
            if (!held_back.contains(bus))
                lines.push_back(fmt::format("not attaching {} again: the server still serves an import of it", bus));
        }
        held_back = std::move(now);
    }
    memory.said_client_missing = client_missing;
    auto guarded = deps.guard();
    const bool no_sound_server = !guarded && sound_server_missing(guarded.error());
    if (no_sound_server) {
        // Said once, with the fix; quiet until the server answers or fails in another way.
        if (!memory.said_no_sound_server) {
            lines.push_back(fmt::format("{} ({})",
                                        deps.sound_server_fix ? deps.sound_server_fix() : sound_server_advice(),
                                        guarded.error().one_line()));
        }
    } else if (!guarded) {
        lines.push_back("default-device guard failed: " + guarded.error().one_line());
    } else {
        lines.insert(lines.end(), guarded->begin(), guarded->end());
    }
    memory.said_no_sound_server = no_sound_server;
    return lines;
}

boost::asio::awaitable<void> watchdog(std::uint16_t port, WatchdogDeps deps, base::BlockingPool& pool,
                                      std::chrono::milliseconds period) {
    base::Interval ticks(co_await boost::asio::this_coro::executor, period);
    auto memory = std::make_shared<AttachMemory>();
    auto shared_deps = std::make_shared<const WatchdogDeps>(std::move(deps));
    // The job lives in this frame and goes to the pool by reference: g++ 12 destroys a lambda
    // temporary inside a co_await expression twice, which would drop a reference too many.
    auto step = [port, shared_deps, memory] { return attach_step(port, *shared_deps, *memory); };
    for (;;) {
        co_await ticks.tick();
        auto lines = co_await base::run_blocking(pool, std::ref(step));
        if (!lines) continue;  // the step did not complete
        for (const auto& line : *lines) base::log_info(log_target, "{}", line);
    }
}

}  // namespace vx::usbip
