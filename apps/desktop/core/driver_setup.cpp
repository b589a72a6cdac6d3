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
#include "base/json.hpp"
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
    if (!fs::path(path).is_absolute() || !fs::exists(path, error)) {
        return SetupError{"hash", fmt::format("找不到文件 {}", base::shown_value(path))};
    }
    if (!fs::is_regular_file(path, error))
        return SetupError{"hash", fmt::format("{} 不是普通文件", base::shown_value(path))};
    return std::nullopt;
}

// The helper's exit codes (see usbip-audio/service/setup.hpp) and pkexec's own.
constexpr int helper_failed = 2;
constexpr int helper_restart_required = 3;
constexpr int helper_package_refused = 4;
constexpr int helper_repository_failed = 5;
constexpr int helper_timed_out = 6;
constexpr int helper_package_manager_busy = 7;
constexpr int pkexec_dismissed = 126;
constexpr int pkexec_not_authorized = 127;
constexpr std::size_t max_reason_bytes = 300;
constexpr std::string_view failure_prefix = "setup failed: ";

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string bounded(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "…";
}

// The helper's reason: its last "setup failed: " line, without the prefix, bounded. Empty when it
// gave none.
std::string helper_reason(std::string_view error_output) {
    std::string_view found;
    std::size_t start = 0;
    while (start < error_output.size()) {
        auto end = error_output.find('\n', start);
        if (end == std::string_view::npos) end = error_output.size();
        std::string_view line = error_output.substr(start, end - start);
        start = end + 1;
        if (line.starts_with(failure_prefix)) found = line.substr(failure_prefix.size());
    }
    while (!found.empty() && (found.back() == '\r' || found.back() == ' ')) found.remove_suffix(1);
    std::string reason = bounded(found, max_reason_bytes);
    for (char& c : reason) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return reason;
}

// What each ending of the elevated step tells the user, with what to do about it.
SetupError elevated_step_error(int exit_code, const std::string& reason, const fs::path& helper) {
    const std::string by_hand = fmt::format("sudo {} setup", helper.string());
    const std::string given = reason.empty() ? std::string("安装程序没有给出原因") : reason;
    switch (exit_code) {
        case helper_restart_required: return {"rebootRequired", "驱动已安装，需要重启电脑后生效"};
        case pkexec_dismissed: return {"uacDenied", "管理员权限请求被拒绝"};
        case helper_package_refused: return {"hash", given};
        case helper_repository_failed: return {"offline", given};
        case helper_timed_out:
            return {"installFailed",
                    fmt::format("安装步骤超过了时间限制，已被停止（{}）。请检查网络和软件源是否可用后重试", given)};
        case helper_package_manager_busy:
            return {"installFailed",
                    fmt::format("另一个程序正在使用软件包管理器（{}）。请等它结束（例如系统的自动更新）后重试", given)};
        case pkexec_not_authorized:
            return {"installFailed",
                    fmt::format("系统没有授权以管理员身份运行安装程序（pkexec 返回 127）。请用管理员的密码授权后重试，"
                                "或在终端运行 {}",
                                by_hand)};
        case helper_failed:
            if (!reason.empty()) {
                return {"installFailed",
                        fmt::format("安装程序出错：{}。请按提示处理后重试；要看完整输出，可在终端运行 {}", reason,
                                    by_hand)};
            }
            [[fallthrough]];
        default:
            return {"installFailed",
                    fmt::format("安装程序返回错误代码 {}。要看原因，可在终端运行 {}", exit_code, by_hand)};
    }
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d >= std::chrono::minutes(1) && d.count() % 60000 == 0) return fmt::format("{} 分钟", d.count() / 60000);
    return fmt::format("{} 秒", (d.count() + 999) / 1000);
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
    std::string errors;
    spec.error_output = &errors;
    const auto started = Clock::now();
    const auto result = base::run_process(spec);
    if (!result) {
        // Once root, the helper cannot be stopped from here: this returns only after it ended.
        if (Clock::now() - started >= options.elevated_timeout) {
            return setup_failure("installFailed",
                                 fmt::format("安装步骤在 {} 内没有结束。请检查网络和软件源是否可用后重试",
                                             duration_text(options.elevated_timeout)));
        }
        return setup_failure("installFailed", fmt::format("无法启动 pkexec：{}。请先安装 pkexec（sudo apt install "
                                                          "pkexec）后重试",
                                                          result.error().one_line()));
    }
    if (!result->succeeded()) {
        base::log_warn(log_target, "set-up helper ended with {}: {}{}", result->status_text(), result->output, errors);
    }
    if (result->signal != 0) {
        return setup_failure("installFailed",
                             fmt::format("安装程序被信号 {} 终止。请重试；要看原因，可在终端运行 sudo {} setup",
                                         result->signal, helper.string()));
    }
    if (result->exit_code == 0) return {};
    return std::unexpected(elevated_step_error(result->exit_code, helper_reason(errors), helper));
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
    if (!claim.owned()) return setup_failure("installFailed", "另一个安装正在进行中，请等它结束");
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
