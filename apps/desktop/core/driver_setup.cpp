#include "apps/desktop/core/driver_setup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/core/app.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace vx::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view log_target = "vexorandel_desktop::setup";
constexpr std::string_view usbip_package = "usbip";

// The machine has one set of drivers: two runs at once would race over the same helper and the
// same cancel flag, so the second is refused.
std::atomic<bool> install_running{false};

class RunClaim {
public:
    RunClaim() : owned_(!install_running.exchange(true)) {}
    ~RunClaim() {
        if (owned_) install_running.store(false);
    }
    RunClaim(const RunClaim&) = delete;
    RunClaim& operator=(const RunClaim&) = delete;
    bool owned() const { return owned_; }

private:
    bool owned_;
};

std::unexpected<SetupError> setup_failure(std::string code, std::string detail) {
    return std::unexpected(SetupError{std::move(code), std::move(detail)});
}

void emit_stage(App& app, std::string_view stage) {
    // A window that is gone does not stop the installation.
    (void)app.emit("setup-progress", setup_progress_json({std::string(stage), 0, std::nullopt}));
}

// Owned by `owner` and writable by no one else; pkexec would otherwise run as root whatever another
// user managed to put there.
bool held_only_by(const struct stat& st, std::uint32_t owner) {
    return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<SetupError> check_helper(const fs::path& helper, std::uint32_t owner) {
    struct stat file {};
    if (::stat(helper.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || (file.st_mode & S_IXUSR) == 0) {
        return SetupError{"helperMissing", fmt::format("找不到 {}", helper.string())};
    }
    struct stat folder {};
    if (!held_only_by(file, owner) || ::stat(helper.parent_path().c_str(), &folder) != 0 ||
        !held_only_by(folder, owner)) {
        return SetupError{"helperMissing", fmt::format("{} 不属于 root 或可被其他用户修改", helper.string())};
    }
    return std::nullopt;
}

std::optional<SetupError> check_package_file(const std::string& path) {
    std::error_code error;
    if (!fs::path(path).is_absolute() || !fs::is_regular_file(path, error)) {
        return SetupError{"installFailed", fmt::format("找不到安装包 {}", path)};
    }
    return std::nullopt;
}

std::expected<void, SetupError> run_elevated(const fs::path& helper, const std::optional<std::string>& manual_path,
                                             const DriverInstallOptions& options) {
    base::ProcessSpec spec;
    spec.argv = {options.pkexec.string(), helper.string(), "setup"};
    if (manual_path) {
        spec.argv.push_back("--installer");
        spec.argv.push_back(*manual_path);
    }
    spec.timeout = options.elevated_timeout;
    spec.output_limit = 64 * 1024;
    const auto result = base::run_process(spec);
    if (!result) return setup_failure("installFailed", fmt::format("无法启动 pkexec：{}", result.error().one_line()));
    if (!result->succeeded() && !result->output.empty()) {
        base::log_warn(log_target, "set-up helper ended with {}: {}", result->status_text(), result->output);
    }
    if (result->signal != 0)
        return setup_failure("installFailed", fmt::format("安装程序被信号 {} 终止", result->signal));
    switch (result->exit_code) {
        case 0: return {};
        case 3: return setup_failure("rebootRequired", "驱动已安装，需要重启电脑后生效");
        case 126: return setup_failure("uacDenied", "管理员权限请求被拒绝");
        default:
            // 127 (pkexec refused or could not run the helper) and the helper's own 2 land here too.
            return setup_failure("installFailed", fmt::format("安装程序返回错误代码 {}", result->exit_code));
    }
}

// Sleeps until `until`, waking early when the user cancels.
void pause_unless_cancelled(const std::atomic<bool>& cancel, Clock::time_point until) {
    constexpr auto slice = std::chrono::milliseconds(20);
    while (!cancel.load()) {
        const auto now = Clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(slice, until - now));
    }
}

std::expected<void, SetupError> wait_for_devices(App& app, const DriverInstallOptions& options) {
    emit_stage(app, "devices");
    const auto& cancel = app.state().install_cancel;
    const auto deadline = Clock::now() + options.device_wait;
    for (;;) {
        if (cancel.load()) return setup_failure("cancelled", "已取消等待音频设备");
        if (Clock::now() >= deadline) {
            return setup_failure("rebootRequired", "驱动已安装，但音频设备尚未出现，可能需要重启电脑");
        }
        const auto status = query_service_status(options.status);
        if (status.mic_attached && status.speaker_attached) return {};
        pause_unless_cancelled(cancel, std::min(Clock::now() + options.poll_interval, deadline));
    }
}

std::string dpkg_installed_version(const std::string& package) {
    std::string errors;
    base::ProcessSpec spec;
    spec.argv = {"dpkg-query", "-W", "-f=${db:Status-Status}\t${Version}", package};
    spec.error_output = &errors;
    spec.timeout = std::chrono::seconds(5);
    const auto result = base::run_process(spec);
    if (!result || !result->succeeded()) return "";
    // A removed package whose configuration files stay is listed too, with another status.
    constexpr std::string_view installed = "installed\t";
    const std::string& out = result->output;
    if (!out.starts_with(installed)) return "";
    std::string version = out.substr(installed.size());
    while (!version.empty() && (version.back() == '\n' || version.back() == ' ')) version.pop_back();
    return version;
}

std::string package_page(const std::optional<std::string>& os_release) {
    std::string suite = "stable";
    if (os_release && os_release_value(*os_release, "ID") == "debian") {
        const auto codename = os_release_value(*os_release, "VERSION_CODENAME");
        if (codename && !codename->empty()) suite = *codename;
    }
    return fmt::format("https://packages.debian.org/{}/{}", suite, usbip_package);
}

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string setup_error_json(const SetupError& error) {
    nlohmann::ordered_json j;
    j["code"] = error.code;
    j["detail"] = error.detail;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string setup_progress_json(const SetupProgress& progress) {
    nlohmann::ordered_json j;
    j["stage"] = progress.stage;
    j["received"] = progress.received;
    j["total"] = progress.total ? nlohmann::ordered_json(*progress.total) : nlohmann::ordered_json();
    return j.dump();
}

std::expected<void, SetupError> run_driver_install(App& app, const std::optional<std::string>& manual_path,
                                                   const DriverInstallOptions& options) {
    RunClaim claim;
    if (!claim.owned()) return setup_failure("installFailed", "另一个安装正在进行中");
    app.state().install_cancel.store(false);

    emit_stage(app, "install");
    const fs::path program_dir = options.program_dir.empty() ? app.ports().program_dir : options.program_dir;
    if (program_dir.empty()) return setup_failure("helperMissing", fmt::format("找不到 {}", helper_program_name));
    const fs::path helper = program_dir / helper_program_name;
    if (auto refused = check_helper(helper, options.helper_owner)) return std::unexpected(std::move(*refused));
    if (manual_path) {
        if (auto refused = check_package_file(*manual_path)) return std::unexpected(std::move(*refused));
    }

    base::log_info(log_target, "running the set-up helper {} through {}", helper.string(), options.pkexec.string());
    if (auto done = run_elevated(helper, manual_path, options); !done) return done;
    return wait_for_devices(app, options);
}

SetupError uninstall_driver_task() {
    return {"installFailed",
            "请在终端运行 sudo vexorandel-audio uninstall 移除音频服务，再用发行版的软件包管理器卸载 usbip"
            "（例如 sudo apt remove usbip）"};
}

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
        std::string_view raw = line.substr(eq + 1);
        std::string value;
        if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
            value = raw.substr(1, raw.size() - 2);
        } else if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
            raw = raw.substr(1, raw.size() - 2);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value.push_back(raw[i]);
            }
        } else {
            value = raw;
        }
        found = std::move(value);  // the last assignment wins, as in a shell
    }
    return found;
}

std::optional<std::string> read_os_release() {
    if (auto text = read_text("/etc/os-release")) return text;
    return read_text("/usr/lib/os-release");
}

DriverInfo build_driver_info(const DriverInfoSources& sources) {
    const auto os_release = sources.os_release ? sources.os_release() : read_os_release();
    const std::string package(usbip_package);
    DriverInfo info;
    info.version = sources.installed_version ? sources.installed_version(package) : dpkg_installed_version(package);
    info.url = package_page(os_release);
    info.release_page = info.url;
    info.package = package;
    return info;
}

std::string driver_info_json(const DriverInfo& info) {
    nlohmann::ordered_json j;
    j["version"] = info.version;
    j["url"] = info.url;
    j["releasePage"] = info.release_page;
    j["sha256"] = info.sha256;
    j["package"] = info.package;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vx::desktop
