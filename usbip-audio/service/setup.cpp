#include "usbip-audio/service/setup.hpp"

#include "base/fd.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace vx::usbip {

using vx::base::Error;
using vx::base::fail;
using vx::base::ProcessResult;
using vx::base::ProcessSpec;
using vx::base::Result;
using vx::base::Status;

namespace {

using Clock = std::chrono::steady_clock;
using Step = std::expected<void, SetupFailure>;

constexpr const char* module_name = "vhci-hcd";
constexpr const char* package_name = "usbip";
constexpr std::size_t max_shown_output = 2000;
constexpr std::size_t max_reason = 400;
constexpr std::uint64_t max_installer_bytes = std::uint64_t{256} << 20;
// apt waits this long for another package manager to let go of its lock before it gives up.
constexpr const char* lock_wait_option = "DPkg::Lock::Timeout=120";

std::unexpected<SetupFailure> failure(int exit_code, Error error) {
    return std::unexpected(SetupFailure{exit_code, std::move(error)});
}

std::string_view trimmed_view(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The line of a program's output that says what went wrong: apt's last "E: " line, else the last
// line with something on it; bounded.
std::string telling_line(std::string_view output) {
    std::string_view chosen;
    std::string_view last;
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const auto line = trimmed_view(output.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        last = line;
        if (line.starts_with("E: ")) chosen = line;
    }
    if (chosen.empty()) chosen = last;
    if (chosen.size() > max_reason) chosen = chosen.substr(0, max_reason);
    return std::string(chosen);
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 60000 == 0) return fmt::format("{} min", d.count() / 60000);
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

bool package_manager_busy(std::string_view output) {
    return output.find("Could not get lock") != std::string_view::npos ||
           output.find("Unable to acquire the dpkg frontend lock") != std::string_view::npos;
}

// The set-up's steps within its one time limit.
class Steps {
public:
    explicit Steps(SetupDeps& deps)
        : deps_(deps), deadline_(Clock::now() + deps.time_limit), out_(deps.out ? *deps.out : std::cout) {}

    std::ostream& out() { return out_; }

    // Runs a program with at most what is left of the time limit; its own exit status is the
    // caller's to judge.
    std::expected<ProcessResult, SetupFailure> run(ProcessSpec spec, const std::string& what) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) return timed_out(what);
        spec.timeout = std::min(spec.timeout, left);
        auto result = deps_.run(spec);
        if (!result) {
            if (Clock::now() >= deadline_) return timed_out(what);
            return failure(setup_failed, std::move(result.error()).context(what));
        }
        return std::move(*result);
    }

    // As run, with anything but exit code 0 failing with `exit_code` and the output's telling line.
    Step run_checked(ProcessSpec spec, const std::string& what, int exit_code = setup_failed) {
        const std::string program = spec.argv.front();
        auto result = run(std::move(spec), what);
        if (!result) return std::unexpected(std::move(result.error()));
        if (result->succeeded()) return {};
        return failure(exit_code, command_error(what, program, *result));
    }

    // The error of a program that ran and failed; its whole output goes to our standard output
    // when there is more of it than the telling line.
    Error command_error(const std::string& what, const std::string& program, const ProcessResult& result) {
        std::vector<std::string> causes{fmt::format("{} exited with {}", program, result.status_text())};
        auto shown = trimmed_view(result.output);
        if (shown.size() > max_shown_output) shown = shown.substr(shown.size() - max_shown_output);
        if (shown.find('\n') != std::string_view::npos) out_ << program << " said:\n" << shown << "\n";
        if (auto line = telling_line(result.output); !line.empty()) causes.push_back(std::move(line));
        return Error(what, std::move(causes));
    }

private:
    std::unexpected<SetupFailure> timed_out(const std::string& what) const {
        return failure(setup_timed_out, Error(what, {fmt::format("stopped: the set-up did not finish within {}",
                                                                 duration_text(deps_.time_limit))}));
    }

    SetupDeps& deps_;
    Clock::time_point deadline_;
    std::ostream& out_;
};

ProcessSpec apt_get(std::vector<std::string> args, std::chrono::milliseconds timeout) {
    ProcessSpec spec;
    spec.argv = {"apt-get"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.extra_env = {"DEBIAN_FRONTEND=noninteractive"};
    spec.timeout = timeout;
    return spec;
}

ProcessSpec apt_install(const std::string& what) {
    return apt_get({"install", "-y", "--no-install-recommends", "-o", lock_wait_option, what},
                   std::chrono::minutes(15));
}

// A directory only root can enter, removed with what it holds when the set-up ends.
class StagingDir {
public:
    static Result<StagingDir> create(const std::filesystem::path& parent) {
        std::string pattern = (parent / "vexorandel-setup-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            return fail(Error("creating a directory in " + parent.string(), {std::strerror(errno)}));
        }
        return StagingDir(pattern);
    }
    StagingDir(StagingDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    StagingDir& operator=(StagingDir&&) = delete;
    ~StagingDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    explicit StagingDir(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// Stale lists make an install fail and hide the digests of the newest packages; a failed update
// leaves the lists as they were and is only noted.
Step refresh_package_lists(Steps& steps) {
    auto updated = steps.run_checked(apt_get({"update"}, std::chrono::minutes(10)), "updating the package lists");
    if (updated || updated.error().exit_code == setup_timed_out) return updated;
    steps.out() << "note: " << updated.error().error.one_line() << "\n";
    return {};
}

// One more round follows a failed install (a mirror changing under us, a lock that was just taken).
Step install_from_repository(Steps& steps) {
    const std::string what = "installing the usbip package";
    std::optional<SetupFailure> last;
    for (int round = 0; round < 2; ++round) {
        if (auto refreshed = refresh_package_lists(steps); !refreshed) return refreshed;
        auto installed = steps.run(apt_install(package_name), what);
        if (!installed) return std::unexpected(std::move(installed.error()));
        if (installed->succeeded()) return {};
        const int code = package_manager_busy(installed->output) ? setup_package_manager_busy : setup_repository_failed;
        last = SetupFailure{code, steps.command_error(what, "apt-get", *installed)};
        if (round == 0) steps.out() << "note: " << last->error.one_line() << "; trying once more\n";
    }
    return std::unexpected(std::move(*last));
}

// The SHA256 fields of the usbip packages for `machine` (or for all machines) in `apt-cache show`
// output: stanzas of "Field: value" lines, a blank line between them, continuations indented.
std::vector<std::string> listed_digests(std::string_view index, std::string_view machine) {
    std::vector<std::string> digests;
    std::string package, architecture, digest;
    const auto end_stanza = [&] {
        if (package == package_name && (architecture == machine || architecture == "all") && digest.size() == 64) {
            digests.push_back(digest);
        }
        package.clear();
        architecture.clear();
        digest.clear();
    };
    std::size_t start = 0;
    while (start <= index.size()) {
        auto end = index.find('\n', start);
        if (end == std::string_view::npos) end = index.size();
        const auto line = index.substr(start, end - start);
        start = end + 1;
        if (trimmed_view(line).empty()) {
            end_stanza();
            continue;
        }
        if (line.front() == ' ' || line.front() == '\t') continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto name = line.substr(0, colon);
        const std::string value(trimmed_view(line.substr(colon + 1)));
        if (name == "Package") package = value;
        if (name == "Architecture") architecture = value;
        if (name == "SHA256") digest = value;
    }
    end_stanza();
    return digests;
}

std::unexpected<SetupFailure> refused(const std::string& shown, std::string why) {
    return failure(setup_package_refused, Error("checking the chosen package " + shown, {std::move(why)}));
}

// A name or a version in a file proves nothing: anyone can build a package called usbip whose
// maintainer scripts would then run as root. Only a file whose digest the distribution's signed
// index lists for usbip on this machine is installed; nothing of any other is unpacked.
Step check_package(Steps& steps, const std::filesystem::path& copy, const std::string& shown) {
    ProcessSpec arch_spec;
    arch_spec.argv = {"dpkg", "--print-architecture"};
    auto arch = steps.run(arch_spec, "reading this machine's architecture");
    if (!arch) return std::unexpected(std::move(arch.error()));
    if (!arch->succeeded()) {
        return failure(setup_failed, steps.command_error("reading this machine's architecture", "dpkg", *arch));
    }
    const std::string machine(trimmed_view(arch->output));

    vx::base::UniqueFd file(::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) {
        return failure(setup_failed, Error("reading the copy of " + shown, {std::strerror(errno)}));
    }
    auto digest = sha256_hex(file.get());
    if (!digest) return failure(setup_failed, std::move(digest.error()).context("reading the copy of " + shown));
    file.reset();

    if (auto refreshed = refresh_package_lists(steps); !refreshed) return refreshed;
    ProcessSpec show;
    show.argv = {"apt-cache", "show", package_name};
    std::string errors;
    show.error_output = &errors;
    auto index = steps.run(show, "reading the usbip packages of this computer's package sources");
    if (!index) return std::unexpected(std::move(index.error()));
    if (!index->succeeded()) {
        return refused(shown, "this computer's package sources list no usbip package to compare it with (" +
                                  telling_line(errors + "\n" + index->output) + "); refusing to install it");
    }
    const auto digests = listed_digests(index->output, machine);
    if (std::find(digests.begin(), digests.end(), *digest) == digests.end()) {
        return refused(shown, fmt::format("its SHA-256 digest {} is not that of a usbip package for {} in this "
                                          "computer's package sources; refusing to install it",
                                          *digest, machine));
    }
    return {};
}

Step install_from_file(Steps& steps, const std::filesystem::path& installer, const SetupDeps& deps) {
    const std::string shown = installer.string();
    // Opened with the rights of the user who chose it: root must not read for them what they cannot.
    auto source = open_user_file(installer, deps.invoking_user);
    if (!source) return failure(setup_package_refused, std::move(source.error()).context("reading the chosen package"));
    const auto too_large = [&] {
        return refused(shown, fmt::format("it is larger than {} MiB, which no usbip package is; refusing to install it",
                                          max_installer_bytes >> 20));
    };
    struct stat chosen {};
    if (::fstat(source->get(), &chosen) == 0 && static_cast<std::uint64_t>(chosen.st_size) > max_installer_bytes) {
        return too_large();
    }
    // The user could swap the file after choosing it; only our own copy is checked and installed.
    auto staging = StagingDir::create(deps.staging_parent);
    if (!staging) return failure(setup_failed, std::move(staging.error()).context("copying the driver package"));
    const auto copy = staging->path() / "usbip.deb";
    if (auto s = copy_fd_atomically(source->get(), shown, copy, 0600, max_installer_bytes); !s) {
        // It may have grown past the bound while it was copied.
        if (::fstat(source->get(), &chosen) == 0 && static_cast<std::uint64_t>(chosen.st_size) > max_installer_bytes) {
            return too_large();
        }
        return failure(setup_failed, std::move(s.error()).context("copying the driver package"));
    }
    source->reset();
    if (auto checked = check_package(steps, copy, shown); !checked) return checked;
    const std::string what = "installing the driver package " + shown;
    auto installed = steps.run(apt_install(copy.string()), what);
    if (!installed) return std::unexpected(std::move(installed.error()));
    if (installed->succeeded()) return {};
    const int code = package_manager_busy(installed->output) ? setup_package_manager_busy : setup_failed;
    return failure(code, steps.command_error(what, "apt-get", *installed));
}

}  // namespace

std::expected<int, SetupFailure> setup_driver(const std::optional<std::filesystem::path>& installer, SetupDeps& deps) {
    Steps steps(deps);
    const auto tool_installed = [&] { return deps.tool.installed && deps.tool.installed(); };

    if (!tool_installed()) {
        auto installed = installer ? install_from_file(steps, *installer, deps) : install_from_repository(steps);
        if (!installed) return std::unexpected(std::move(installed.error()));
        if (!tool_installed()) {
            return failure(setup_failed, Error("the usbip package was installed but its tool was not found"));
        }
    }

    // A module missing for the running kernel (after an upgrade) shows in the port check below.
    ProcessSpec modprobe;
    modprobe.argv = {"modprobe", module_name};
    if (auto s = steps.run_checked(std::move(modprobe), std::string("loading ") + module_name); !s) {
        if (s.error().exit_code == setup_timed_out) return std::unexpected(std::move(s.error()));
        steps.out() << "note: " << s.error().error.one_line() << "\n";
    }
    if (auto s = write_file_atomically(deps.modules_load_file, std::string(module_name) + "\n", 0644); !s) {
        return failure(setup_failed, std::move(s.error()).context("writing " + deps.modules_load_file.string()));
    }

    if (!deps.service) return failure(setup_failed, Error("setting up the service: not available"));
    auto running = deps.service->service_is_running();
    if (!running) return failure(setup_failed, std::move(running.error()));
    if (!*running) {
        if (auto s = deps.service->install_service(); !s) return failure(setup_failed, std::move(s.error()));
    }

    const bool ports_listed = deps.tool.list_attachments && deps.tool.list_attachments().has_value();
    return ports_listed ? setup_done : setup_restart_required;
}

std::string setup_failure_line(const Error& error) {
    std::string line = "setup failed: " + error.one_line();
    // One line, whatever the causes hold: the desktop takes the last line as the reason it shows.
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return line;
}

Result<std::optional<FileUser>> pkexec_invoking_user() {
    const char* text = std::getenv("PKEXEC_UID");
    if (text == nullptr) return std::optional<FileUser>{};
    const std::string_view value(text);
    uid_t uid = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), uid);
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) {
        return fail(Error("reading PKEXEC_UID", {"not a user id: " + std::string(value)}));
    }
    auto user = file_user(uid);
    if (!user) return fail(std::move(user.error()).context("reading PKEXEC_UID"));
    return std::optional<FileUser>(std::move(*user));
}

}  // namespace vx::usbip
