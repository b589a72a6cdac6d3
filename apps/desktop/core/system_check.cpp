/*
 * Gathers one snapshot of the machine and turns it into a single line of JSON for the page. The
 * probes run one after another on the calling thread: release file and kernel names first, because
 * the version text, the USB client lookup and the architecture are derived from them, then the
 * tool, the audio service and the network. Injected readers replace the real ones where given. A
 * probe that cannot answer leaves an empty, zero or false value, and the later ones still run.
 */
#include "apps/desktop/core/system_check.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/http_transport.hpp"
#include "apps/desktop/core/driver_setup.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"

namespace vx::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

KernelNames running_kernel() {
    utsname names{};
    // Empty names flow on as a build number of 0 and a version text made of the distribution's
    // name alone.
    if (::uname(&names) != 0) return {};
    return {names.release, names.machine};
}

fs::path default_usbip() {
    const char* configured = std::getenv("VEXORANDEL_USBIP");
    // A variable set to nothing counts as unset, so the default path is used.
    return configured && *configured ? fs::path(configured) : fs::path("/usr/sbin/usbip");
}

std::optional<std::string> tool_version(const fs::path& tool) {
    base::ProcessSpec spec;
    spec.argv = {tool.string(), "version"};
    // The time and output limits keep a hanging or chatty tool from holding up the whole check.
    spec.timeout = std::chrono::seconds(5);
    spec.output_limit = 4096;
    const auto result = base::run_process(spec);
    if (!result || !result->succeeded()) return std::nullopt;
    return usbip_version_text(result->output);
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at zero because poll takes a negative timeout as "wait forever"; zero makes it look
    // once and return.
    return left > 0 ? static_cast<int>(left) : 0;
}

bool connect_within(const addrinfo& address, Clock::time_point deadline) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait is left to poll,
    // which can be bounded. Close-on-exec keeps the socket out of programs started meanwhile.
    base::UniqueFd fd(
        ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
    if (!fd.valid()) return false;
    if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) return false;
    for (;;) {
        pollfd p{fd.get(), POLLOUT, 0};
        const int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r == 0) return false;
        if (r < 0) {
            // A signal only interrupts the wait. The next round computes the remaining time
            // afresh, so repeated signals cannot stretch the deadline.
            if (errno == EINTR) continue;
            return false;
        }
        // The socket also turns writable when the connection fails, so poll's answer alone proves
        // nothing; SO_ERROR holds the real outcome, zero for success.
        int error = 0;
        socklen_t len = sizeof error;
        return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
}

// Only a TCP connection is made and dropped again; no request is sent, so true says that the port
// answers, not that the account service works.
bool account_server_reachable(const std::string& url, std::chrono::milliseconds timeout) {
    if (url.empty()) return false;
    const auto parsed = account::parse_url(url);
    if (!parsed) return false;
    return can_connect(parsed->host, parsed->port, timeout);
}

}  // namespace

// Reads up to three dotted numbers and stops at the first thing that fits no further.
// "6.1.0-28-amd64" gives 6, 1, 0 and so 6001000; "6.1" gives the same, since missing parts stay 0.
// Text without a leading number gives 0.
std::uint32_t kernel_version_number(std::string_view release) {
    std::uint32_t parts[3] = {0, 0, 0};
    const char* at = release.data();
    const char* end = release.data() + release.size();
    for (int i = 0; i < 3; ++i) {
        std::uint32_t value = 0;
        const auto [next, ec] = std::from_chars(at, end, value);
        if (ec != std::errc()) break;
        parts[i] = value;
        at = next;
        // The end test must come first: the view need not be followed by a readable character.
        if (at == end || *at != '.') break;
        ++at;
    }
    // Bounds the sum to 32 bits: the largest result is 4000999999, below the limit of 4294967295.
    // Minor and patch are capped at 999 so that neither spills into the part above it and upsets
    // comparisons.
    if (parts[0] > 4000) return 0;
    return parts[0] * 1000000 + std::min<std::uint32_t>(parts[1], 999) * 1000 + std::min<std::uint32_t>(parts[2], 999);
}

std::string arch_name(std::string_view machine) {
    std::string lower;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (const char c : machine) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "x86_64" || lower == "amd64") return "x64";
    if (lower == "aarch64" || lower == "arm64") return "arm64";
    if (lower == "i386" || lower == "i486" || lower == "i586" || lower == "i686") return "x86";
    return lower;
}

bool vhci_available_for(const fs::path& sys_module, const fs::path& modules_dir) {
    std::error_code error;
    // The error_code overload does not throw; a path that cannot be examined counts as absent and
    // the listing in modules_dir decides.
    if (fs::exists(sys_module / "vhci_hcd", error)) return true;
    return base::vhci_listed_in(modules_dir);
}

std::string setup_command_text(const fs::path& program) {
    const std::string path = program.empty() ? std::string(helper_program_name) : program.string();
    // Only letters, digits and a few harmless marks pass unquoted; a space, for instance, sends
    // the path through the quoting below.
    const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("/._+-").find(c) != std::string_view::npos;
    });
    if (plain) return fmt::format("sudo {} setup", path);
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so each quote in the path closes the string,
    // adds an escaped quote and opens it again: /opt/it's becomes '/opt/it'\''s'.
    for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return fmt::format("sudo {}' setup", quoted);
}

std::optional<std::string> usbip_version_text(std::string_view output) {
    constexpr std::string_view marker = "usbip-utils ";
    const auto at = output.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = output.substr(at + marker.size());
    // Cuts "2.0)" to "2.0". With no delimiter, find_first_of returns npos and substr keeps the
    // whole rest.
    rest = rest.substr(0, rest.find_first_of(")\n \t"));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

bool can_connect(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
    // The name lookup takes what the system's resolver takes; the bound covers the connections.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return false;
    // Frees the whole address list on each return path below, so the loop may leave early.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    const auto deadline = Clock::now() + timeout;
    // The addresses are tried in the resolver's order against one shared deadline, so the total
    // wait does not grow with their number.
    for (const addrinfo* a = found; a != nullptr && Clock::now() < deadline; a = a->ai_next) {
        if (connect_within(*a, deadline)) return true;
    }
    return false;
}

SystemCheck collect_system_check(std::optional<std::string> webview_version, const SystemProbes& probes) {
    SystemCheck check;
    check.platform = "linux";

    const auto os_release = probes.os_release ? probes.os_release() : read_os_release();
    const KernelNames kernel = probes.kernel ? probes.kernel() : running_kernel();
    const auto pretty = os_release ? os_release_value(*os_release, "PRETTY_NAME") : std::nullopt;
    check.os_build = kernel_version_number(kernel.release);
    // Both names are joined when both are known; otherwise whichever is left stands alone, and
    // with neither the text stays empty.
    if (pretty && !pretty->empty() && !kernel.release.empty()) {
        check.os_version = fmt::format("{} · Linux {}", *pretty, kernel.release);
    } else if (!kernel.release.empty()) {
        check.os_version = fmt::format("Linux {}", kernel.release);
    } else if (pretty) {
        check.os_version = *pretty;
    }
    check.usb_client = probes.usb_client ? probes.usb_client(kernel, os_release)
                                         : base::find_usb_client(kernel.release, kernel.machine, os_release);
    check.os_ok = check.usb_client.state != base::UsbClientState::missing;
    check.setup_command = setup_command_text(probes.setup_program);

    check.arch = arch_name(kernel.machine);
    check.arch_ok = check.arch == "x64";
    check.webview = std::move(webview_version);

    const fs::path usbip = probes.usbip.empty() ? default_usbip() : probes.usbip;
    // Installed means that this process may execute the path. The version is asked for separately,
    // so a tool that is present but gives no usable answer shows as installed with no version.
    check.driver_installed = ::access(usbip.c_str(), X_OK) == 0;
    if (check.driver_installed) check.driver_version = tool_version(usbip);
    check.driver_outdated = false;

    const auto status = query_service_status(probes.status);
    check.service_running = status.running;
    // One attached device is not enough; both the microphone and the speaker must be there.
    check.devices_ready = status.mic_attached && status.speaker_attached;
    check.service_problem = service_problem_name(service_problem(status));

    check.mic_permission = "granted";
    check.network_ok = account_server_reachable(probes.account_url, probes.network_timeout);
    return check;
}

std::string system_check_json(const SystemCheck& check) {
    using Json = nlohmann::ordered_json;
    // An absent value becomes JSON null, which the page can tell from an empty string.
    const auto optional_text = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(); };
    Json j;
    j["platform"] = check.platform;
    j["osBuild"] = check.os_build;
    j["osVersion"] = check.os_version;
    j["osOk"] = check.os_ok;
    j["arch"] = check.arch;
    j["archOk"] = check.arch_ok;
    j["webview"] = optional_text(check.webview);
    j["driverInstalled"] = check.driver_installed;
    j["driverVersion"] = optional_text(check.driver_version);
    j["bundledVersion"] = check.bundled_version;
    j["driverOutdated"] = check.driver_outdated;
    j["serviceRunning"] = check.service_running;
    j["devicesReady"] = check.devices_ready;
    j["serviceProblem"] = check.service_problem;
    j["micPermission"] = check.mic_permission;
    j["networkOk"] = check.network_ok;
    const auto& client = check.usb_client;
    j["usbClient"] = {{"state", std::string(base::usb_client_state_name(client.state))},
                      {"kernel", client.kernel},
                      {"otherKernel", client.other_kernel},
                      {"package", client.package},
                      {"restart", client.package_needs_restart},
                      {"setupCommand", check.setup_command}};
    // The texts come from system files and tool output and may hold invalid UTF-8, on which dump
    // would throw by default; replace substitutes those bytes instead. The indent of -1 keeps it
    // all on one line.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vx::desktop
