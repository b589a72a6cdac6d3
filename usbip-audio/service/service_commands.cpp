/*
 * Installs, removes and reports on a systemd service through the ServiceManager that deps_.connect
 * supplies. Installing first clears away a unit the manager already knows, then puts the program
 * in place, writes the unit file, and has the manager reload, enable and start it, waiting until
 * it runs. Removal is shared by the uninstall and reinstall paths through uninstall_with. Paths,
 * timings, the output stream and the usbip helpers all come from deps_, where several helpers may
 * be absent. A step that fails ends the command with its error, apart from a few marked as
 * optional.
 */
#include "usbip-audio/service/service_commands.hpp"

#include "usbip-audio/service/file_install.hpp"

#include <fmt/format.h>

#include <iostream>
#include <system_error>
#include <thread>

namespace vx::usbip {

using vx::base::Error;
using vx::base::fail;
using vx::base::Result;
using vx::base::Status;

namespace {

constexpr const char* manager_context = "opening the service manager (run as administrator)";

// The unit file takes the path unquoted; anything that systemd would expand or split is refused.
bool plain_path(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    for (const char c : path) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                        c == '.' || c == '_' || c == '-' || c == '+';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string service_unit_text(const std::filesystem::path& program) {
    // The literals join into one format string whose single {} is the program path, so a literal
    // brace added here must be doubled. For /opt/x the line reads "ExecStart=/opt/x service". The
    // path is inserted as it is; install_service checks it with plain_path beforehand. With
    // Type=notify, systemd counts the unit as started only once the program reports that it is
    // ready.
    return fmt::format(
        "[Unit]\n"
        "Description=Vexorandel Audio\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "ExecStart={} service\n"
        "Restart=on-failure\n"
        "RestartSec=5\n"
        "RuntimeDirectory=vexorandel\n"
        "LogsDirectory=vexorandel\n"
        "StateDirectory=vexorandel\n"
        "NoNewPrivileges=yes\n"
        // Room for every connection the server admits and the imports and audio sockets besides.
        "LimitNOFILE=65536\n"
        // The isochronous pacing threads raise themselves to real-time priority 20; the rest of
        // the service stays at normal priority, so the unit sets no scheduling policy of its own.
        "LimitRTPRIO=20\n"
        "PrivateTmp=yes\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        program.string());
}

ServiceCommands::ServiceCommands(ServiceDeps deps) : deps_(std::move(deps)) {}

// Falls back to standard output when no stream was supplied.
std::ostream& ServiceCommands::out() const { return deps_.out ? *deps_.out : std::cout; }

std::filesystem::path ServiceCommands::installed_program() const {
    return deps_.layout.install_dir / service_program_name;
}

std::filesystem::path ServiceCommands::running_program() const {
    // An empty setting means the real executable, through the kernel's link to it; a filled one
    // takes its place.
    return deps_.layout.running_program.empty() ? std::filesystem::path("/proc/self/exe")
                                                : deps_.layout.running_program;
}

// Decides whether the program file may be copied over or deleted: both are skipped when it is the
// file now running.
bool ServiceCommands::running_from_target() const {
    std::error_code ec;
    // /proc/self/exe resolves to the file the process really runs from.
    const auto running = std::filesystem::canonical(running_program(), ec);
    if (ec) return false;
    // Compares the files themselves and not their names, so a link to the same file counts as
    // equal. A target that does not exist yet gives false.
    return std::filesystem::equivalent(running, installed_program(), ec) && !ec;
}

Status ServiceCommands::wait_for_state(ServiceManager& manager, ServiceState target) {
    // The steady clock is not moved by changes to the system time, so the wait keeps its length.
    const auto deadline = std::chrono::steady_clock::now() + deps_.state_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto status = manager.unit_status(service_unit_name);
        // A failed query ends the wait at once; only a state other than the target is polled
        // again.
        if (!status) return fail(std::move(status.error()));
        // A unit the manager forgot has no process left: that is stopped.
        const ServiceState state = *status ? (*status)->state : ServiceState::stopped;
        if (state == target) return {};
        // With a timeout of 10 s and a poll of 200 ms, this makes about 50 queries at most. A
        // timeout of zero fails without asking once.
        std::this_thread::sleep_for(deps_.state_poll);
    }
    return fail(fmt::format("timed out waiting for {} to reach {}", service_unit_name, service_state_name(target)));
}

Status ServiceCommands::install_service() {
    // Only a note, also when the check itself was not supplied: the service can be installed
    // before the driver.
    if (!deps_.tool.installed || !deps_.tool.installed()) {
        out() << "note: usbip is not installed yet; devices appear after the driver is installed\n";
    }
    auto manager = deps_.connect();
    if (!manager) return fail(std::move(manager.error()).context(manager_context));

    // Whatever stands there is removed first, so a half-finished earlier install is redone. A
    // manager that cannot say what stands there is an error, not an empty slot.
    auto existing = (*manager)->unit_status(service_unit_name);
    if (!existing) return fail(std::move(existing.error()));
    // The outer result says whether the manager answered, the inner optional whether it knows the
    // unit.
    if (*existing) {
        out() << service_unit_name << " is already installed; reinstalling\n";
        if (auto s = uninstall_with(**manager); !s) return s;
    }

    const auto target = installed_program();
    // Checked before the folder is made and before the path goes into the unit file.
    if (!plain_path(target.string())) {
        return fail(
            Error("installing to " + target.string(), {"the path may hold only letters, digits and / . _ - +"}));
    }
    std::error_code ec;
    std::filesystem::create_directories(deps_.layout.install_dir, ec);
    if (ec) return fail(Error("creating " + deps_.layout.install_dir.string(), {ec.message()}));
    // When already running from the target, the file is in place, and uninstall_with has left it
    // there for the same reason.
    if (!running_from_target()) {
        // No size is passed, so the default limit of 1 << 30 bytes (1 GiB) applies.
        if (auto s = copy_file_atomically(running_program(), target, 0755); !s) {
            return fail(std::move(s.error()).context("copying to " + target.string()));
        }
    }

    const auto unit_path = deps_.layout.unit_dir / service_unit_name;
    // Written after the program, so the new unit never names a file that is yet to be copied.
    if (auto s = write_file_atomically(unit_path, service_unit_text(target), 0644); !s) {
        return fail(std::move(s.error()).context("writing " + unit_path.string()));
    }
    ServiceManager& m = **manager;
    // The manager has to reread its unit files before it can enable and start the one just
    // written.
    if (auto s = m.reload(); !s) return s;
    if (auto s = m.enable(service_unit_name); !s) return s;
    if (auto s = m.start(service_unit_name); !s) return s;
    // A start request that was accepted does not yet prove the service runs, so success is printed
    // only after this state is seen.
    if (auto s = wait_for_state(m, ServiceState::running); !s) return s;
    out() << "installed " << service_unit_name << " (" << target.string() << ") and started it\n";
    return {};
}

Status ServiceCommands::uninstall_service() {
    auto manager = deps_.connect();
    if (!manager) return fail(std::move(manager.error()).context(manager_context));
    return uninstall_with(**manager);
}

Status ServiceCommands::uninstall_with(ServiceManager& manager) {
    // Only a unit the manager does not know counts as not installed; being refused is an error.
    auto status = manager.unit_status(service_unit_name);
    if (!status) return fail(std::move(status.error()));
    // An unknown unit does not end the function: devices and a leftover program file are still
    // dealt with below.
    if (!*status) {
        out() << service_unit_name << " was not installed\n";
    } else {
        if ((*status)->state != ServiceState::stopped) {
            if (auto s = manager.stop(service_unit_name); !s) return s;
            // Waits for the process to be gone before its unit and program file are removed.
            if (auto s = wait_for_state(manager, ServiceState::stopped); !s) return s;
        }
        // Disabled while the unit file still exists; the reload after the removal lets the manager
        // drop it.
        if (auto s = manager.disable(service_unit_name); !s) return s;
        const auto unit_path = deps_.layout.unit_dir / service_unit_name;
        std::error_code ec;
        // A file that is already missing leaves ec clear, so repeating a partly finished removal
        // works.
        std::filesystem::remove(unit_path, ec);
        if (ec) return fail(Error("removing " + unit_path.string(), {ec.message()}));
        if (auto s = manager.reload(); !s) return s;
        out() << "removed " << service_unit_name << "\n";
    }
    // Best effort: the helper may be absent, and its result is dropped so that it cannot hold up
    // the removal.
    if (deps_.tool.detach_devices) (void)deps_.tool.detach_devices(service_port);
    if (!running_from_target()) {
        std::error_code ec;
        // ec only keeps remove from throwing; its value does not change the outcome.
        std::filesystem::remove(installed_program(), ec);
    }
    return {};
}

Status ServiceCommands::print_status() {
    auto manager = deps_.connect();
    if (!manager) return fail(std::move(manager.error()));
    auto status = (*manager)->unit_status(service_unit_name);
    if (!status) return fail(std::move(status.error()));
    if (const auto& s = *status) {
        // A pid of 0 stands for no main process and prints "None"; 4711 prints "Some(4711)".
        const std::string pid = s->main_pid != 0 ? fmt::format("Some({})", s->main_pid) : "None";
        out() << "service: " << service_state_name(s->state) << ", start type " << start_type_name(s->start_type)
              << ", pid " << pid << ", binary " << s->command << "\n";
    } else {
        out() << "service: not installed\n";
    }

    // A missing helper is turned into an error value, so it shares the branch that prints a failed
    // listing. Neither case ends the command.
    auto attachments = deps_.tool.list_attachments
                           ? deps_.tool.list_attachments()
                           : Result<std::vector<Attachment>>(fail("usbip is not installed (usbip not found)"));
    if (attachments) {
        for (const auto& a : *attachments) {
            // Keeps to devices attached through this service's TCP port; those from other usbip
            // servers are left out.
            if (a.tcp_port == service_port) out() << "attached: port " << a.port << " -> " << a.busid << "\n";
        }
    } else {
        out() << "attachments: " << attachments.error().one_line() << "\n";
    }

    // Unlike the attachments, missing default devices fail the command, after the lines above have
    // been printed.
    if (!deps_.default_devices) return fail("reading the default devices: not available");
    auto devices = deps_.default_devices();
    if (!devices) return fail(std::move(devices.error()));
    out() << "default playback: " << devices->playback.value_or("(none)") << "\n";
    out() << "default recording: " << devices->recording.value_or("(none)") << "\n";
    return {};
}

Result<bool> ServiceCommands::service_is_running() {
    auto manager = deps_.connect();
    if (!manager) return fail(std::move(manager.error()).context(manager_context));
    auto status = (*manager)->unit_status(service_unit_name);
    if (!status) return fail(std::move(status.error()));
    // An unknown unit gives false, not an error; the test of *status must come first, as it guards
    // the access to the state.
    return *status && (*status)->state == ServiceState::running;
}

}  // namespace vx::usbip
