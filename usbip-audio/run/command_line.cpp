#include "usbip-audio/run/command_line.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <charconv>
#include <chrono>

#include "usbip-audio/service/service_main.hpp"

namespace vx::usbip {

namespace {

template <class T>
base::Result<T> parse_number(std::string_view text) {
    if (text.empty()) return base::fail("cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return base::fail("invalid digit found in string");
    for (char c : text)
        if (c < '0' || c > '9') return base::fail("invalid digit found in string");
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return base::fail("number too large to fit in target type");
    if (ec != std::errc{} || end != text.data() + text.size()) return base::fail("invalid digit found in string");
    return value;
}

// "guard-user" is left out of the usage text: the service runs it as each local user.
bool known(std::string_view command) {
    for (std::string_view c : {"serve", "service", "install", "uninstall", "status", "setup", "guard-user"})
        if (c == command) return true;
    return false;
}

}  // namespace

base::Result<CommandLine> parse_command_line(std::span<const std::string_view> args) {
    CommandLine line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--port" || arg == "--buffer-ms" || arg == "--installer") {
            if (i + 1 == args.size()) {  // a trailing option ends the scan
                if (arg == "--installer") line.installer.reset();
                break;
            }
            const std::string_view value = args[++i];
            if (arg == "--port") {
                auto n = parse_number<std::uint16_t>(value);
                if (!n) return base::fail(n.error());
                line.port = *n;
            } else if (arg == "--buffer-ms") {
                auto n = parse_number<std::uint32_t>(value);
                if (!n) return base::fail(n.error());
                line.buffer_ms = *n;
            } else {
                line.installer = std::filesystem::path(value);
            }
        } else if (arg == "--loopback") {
            line.loopback = true;
        } else if (!line.command) {
            line.command = std::string(arg);
        } else {
            return base::fail(fmt::format("unexpected argument {}", arg));
        }
    }
    if (!line.command || !known(*line.command)) return base::fail(std::string(usage_text));
    return line;
}

LineSink::LineSink(base::UniqueFd file, std::filesystem::path path, std::uint64_t max_bytes)
    : file_(std::move(file)), path_(std::move(path)), max_bytes_(max_bytes) {
    struct stat st {};
    if (file_.valid() && ::fstat(file_.get(), &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
}

bool LineSink::rotate() {
    std::filesystem::path kept = path_;
    kept += ".1";
    // Renaming an open file is fine: lines already written stay in the kept one.
    if (::rename(path_.c_str(), kept.c_str()) != 0 && errno != ENOENT) return false;
    auto fresh = open_log_file(path_);
    if (!fresh) return false;
    file_ = std::move(*fresh);
    size_ = 0;
    return true;
}

void LineSink::write(const base::Record& record) {
    if (record.level != base::Level::error && record.level != base::Level::warn && record.level != base::Level::info)
        return;
    const auto since = record.time.time_since_epoch();
    const long long seconds = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
    const std::string line = fmt::format("{} [{}] {}\n", seconds, base::level_name(record.level), record.message);
    std::lock_guard lock(mutex_);
    if (file_.valid() && max_bytes_ > 0 && size_ + line.size() > max_bytes_ && !rotate()) return;
    const int fd = file_.valid() ? file_.get() : STDERR_FILENO;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) break;  // a failed log write is dropped
        done += static_cast<std::size_t>(n);
    }
    size_ += done;
}

void init_logger(bool service_mode) {
    static std::once_flag once;
    std::call_once(once, [service_mode] {
        std::shared_ptr<LineSink> sink;
        if (service_mode) {
            if (auto opened = open_service_log()) {
                sink = std::make_shared<LineSink>(std::move(*opened), service_log_path(), service_log_limit);
            }
        }
        if (!sink) sink = std::make_shared<LineSink>();
        base::add_sink(std::move(sink));
        base::set_max_level(base::Level::info);
    });
}

}  // namespace vx::usbip
