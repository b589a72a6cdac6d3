#include "apps/desktop/core/xdg_autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account/billing_client.hpp"
#include "base/atomic_file.hpp"
#include "base/fd.hpp"

namespace vx::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view entry_name = "app.vexorandel.desktop.desktop";

base::Error system_error(int code) { return base::Error(std::system_category().message(code)); }

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The whole entry when it is a regular file of sane size; nullopt when it cannot be read.
std::optional<std::string> read_entry(const fs::path& path) {
    constexpr std::size_t limit = 64 * 1024;
    // O_NONBLOCK: a FIFO planted at the path must not hang the caller.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > limit) return std::nullopt;
    }
}

}  // namespace

std::string quote_exec_argument(std::string_view argument) {
    std::string out = "\"";
    for (const char c : argument) {
        switch (c) {
            // Inside quotes these four take a backslash; the string-value rule then doubles every
            // backslash, so a literal backslash ends up as four.
            case '"': out += "\\\\\""; break;
            case '`': out += "\\\\`"; break;
            case '$': out += "\\\\$"; break;
            case '\\': out += "\\\\\\\\"; break;
            case '%': out += "%%"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

base::Result<std::string> autostart_entry_text(const fs::path& program) {
    const std::string path = program.string();
    if (account::lossy_utf8(path) != path) return base::fail("the program's path is not valid UTF-8");
    for (const unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) return base::fail("the program's path holds a control character");
    }
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.4\n";
    text += "Name=Vexorandel\n";
    text += "Comment=Live two-way spoken interpretation for voice and video calls\n";
    text += "Comment[zh_CN]=语音和视频通话的实时双向口译\n";
    text += "Exec=" + quote_exec_argument(path) + " --minimized\n";
    text += "Icon=vexorandel\n";
    text += "Terminal=false\n";
    text += "Categories=AudioVideo;Audio;\n";
    return text;
}

bool XdgAutostart::is_enabled() {
    auto text = read_entry(entry_);
    if (!text) return false;
    bool in_main_group = false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = trim_blanks(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with('[')) {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!in_main_group || equals == std::string_view::npos) continue;
        // The desktop switches an entry off with either key; both mean it will not start.
        const std::string_view key = trim_blanks(line.substr(0, equals));
        const std::string_view value = trim_blanks(line.substr(equals + 1));
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return false;
        }
    }
    return true;
}

base::Status XdgAutostart::enable() {
    auto text = autostart_entry_text(program_);
    if (!text) return std::unexpected(std::move(text.error()));
    std::error_code error;
    fs::create_directories(entry_.parent_path(), error);
    if (error)
        return base::fail(base::Error(error.message()).context("cannot create " + entry_.parent_path().string()));
    auto written = base::write_file_atomically(entry_, *text);
    if (!written) return base::fail(std::move(written.error()).context("cannot write " + entry_.string()));
    return {};
}

base::Status XdgAutostart::disable() {
    if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) {
        return base::fail(system_error(errno).context("cannot remove " + entry_.string()));
    }
    return {};
}

fs::path default_autostart_entry() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Relative values are invalid by the base-directory rules and ignored.
    fs::path base = config != nullptr && config[0] == '/' ? fs::path(config) : fs::path();
    if (base.empty()) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') {
            const passwd* user = ::getpwuid(::getuid());
            home = user != nullptr ? user->pw_dir : "/";
        }
        base = fs::path(home) / ".config";
    }
    return base / "autostart" / entry_name;
}

fs::path running_program_path() {
    std::error_code error;
    std::string path = fs::read_symlink("/proc/self/exe", error).string();
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

}  // namespace vx::desktop
