#include "usbip-audio/service/setup.hpp"

#include "usbip-audio/service/file_install.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <stdlib.h>

namespace vx::usbip {

using vx::base::Error;
using vx::base::fail;
using vx::base::ProcessSpec;
using vx::base::Result;
using vx::base::Status;

namespace {

constexpr const char* module_name = "vhci-hcd";
constexpr std::size_t max_shown_output = 2000;
constexpr std::uint64_t max_installer_bytes = std::uint64_t{256} << 20;

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    text = text.substr(first, last - first + 1);
    // apt's last lines say what went wrong; its progress before them does not.
    if (text.size() > max_shown_output) text = text.substr(text.size() - max_shown_output);
    return std::string(text);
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

Status run_checked(SetupDeps& deps, ProcessSpec spec, std::string what) {
    auto r = deps.run(spec);
    if (!r) return fail(std::move(r.error()).context(std::move(what)));
    if (!r->succeeded()) {
        std::vector<std::string> causes{fmt::format("{} exited with {}", spec.argv.front(), r->status_text())};
        if (auto text = trimmed(r->output); !text.empty()) causes.push_back(std::move(text));
        return fail(Error(std::move(what), std::move(causes)));
    }
    return {};
}

Status install_usbip_package(const std::optional<std::filesystem::path>& installer, SetupDeps& deps) {
    ProcessSpec spec;
    spec.argv = {"apt-get", "install", "-y", "--no-install-recommends"};
    spec.extra_env = {"DEBIAN_FRONTEND=noninteractive"};
    spec.timeout = std::chrono::minutes(15);
    if (!installer) {
        spec.argv.push_back("usbip");
        return run_checked(deps, std::move(spec), "installing the usbip package");
    }
    // The user could swap the file after choosing it; only our own copy is ever installed.
    auto staging = StagingDir::create(deps.staging_parent);
    if (!staging) return fail(std::move(staging.error()).context("copying the driver package"));
    const auto copy = staging->path() / "usbip.deb";
    if (auto s = copy_file_atomically(*installer, copy, 0600, max_installer_bytes); !s) {
        return fail(std::move(s.error()).context("copying the driver package"));
    }
    spec.argv.push_back(copy.string());
    return run_checked(deps, std::move(spec), "installing the driver package " + installer->string());
}

}  // namespace

Result<int> setup_driver(const std::optional<std::filesystem::path>& installer, SetupDeps& deps) {
    std::ostream& out = deps.out ? *deps.out : std::cout;
    const auto tool_installed = [&] { return deps.tool.installed && deps.tool.installed(); };

    if (!tool_installed()) {
        if (auto s = install_usbip_package(installer, deps); !s) return fail(std::move(s.error()));
        if (!tool_installed()) return fail("the usbip package was installed but its tool was not found");
    }

    // A module missing for the running kernel (after an upgrade) shows in the port check below.
    ProcessSpec modprobe;
    modprobe.argv = {"modprobe", module_name};
    if (auto s = run_checked(deps, std::move(modprobe), std::string("loading ") + module_name); !s) {
        out << "note: " << s.error().one_line() << "\n";
    }
    if (auto s = write_file_atomically(deps.modules_load_file, std::string(module_name) + "\n", 0644); !s) {
        return fail(std::move(s.error()).context("writing " + deps.modules_load_file.string()));
    }

    if (!deps.service) return fail("setting up the service: not available");
    auto running = deps.service->service_is_running();
    if (!running) return fail(std::move(running.error()));
    if (!*running) {
        if (auto s = deps.service->install_service(); !s) return fail(std::move(s.error()));
    }

    const bool ports_listed = deps.tool.list_attachments && deps.tool.list_attachments().has_value();
    return ports_listed ? setup_done : setup_restart_required;
}

}  // namespace vx::usbip
