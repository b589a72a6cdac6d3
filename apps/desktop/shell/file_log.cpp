#include "apps/desktop/shell/file_log.hpp"

#include "apps/desktop/shell/paths.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx::desktop {

namespace {

constexpr std::string_view own_prefix = "vexorandel";

std::string errno_text(int error) { return std::strerror(error); }

// Opens (and creates) the log file for appending, never through a link; a file that is not a
// regular one is refused.
base::Result<int> open_log_file(const std::filesystem::path& path, bool truncate) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    if (truncate) flags |= O_TRUNC;
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return base::fail(fmt::format("cannot open the log file {}: {}", path.string(), errno_text(errno)));
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return base::fail(fmt::format("the log file {} is not a regular file", path.string()));
    }
    // An older file may have been readable by others; the log is the user's alone.
    if ((opened.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    // Opened non-blocking only so that a planted FIFO cannot hang the start.
    (void)::fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

}  // namespace

bool file_log_enabled(base::Level level, std::string_view target) {
    const bool own_target = target.size() >= own_prefix.size() && target.starts_with(own_prefix);
    const bool kept_level = level == base::Level::error || level == base::Level::warn || level == base::Level::info;
    return own_target && kept_level;
}

std::string format_log_line(const base::Record& record) {
    using namespace std::chrono;
    const auto since_epoch = record.time.time_since_epoch();
    double seconds = 0.0;
    if (since_epoch.count() > 0) {
        const auto whole = duration_cast<std::chrono::seconds>(since_epoch);
        const auto nanos = duration_cast<nanoseconds>(since_epoch - whole);
        seconds = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1'000'000'000.0;
    }
    return fmt::format("{:.3f} {} {}: {}\n", seconds, base::level_name(record.level), record.target, record.message);
}

base::Result<std::shared_ptr<FileLogger>> FileLogger::open(const std::filesystem::path& folder, std::uintmax_t bound) {
    // A folder that cannot be made shows up as the open's error below, which names the file.
    (void)create_private_folders(folder);
    const std::filesystem::path path = folder / log_file_name;

    struct stat before {};
    const bool truncate = ::lstat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode) &&
                          static_cast<std::uintmax_t>(before.st_size) > bound;
    auto fd = open_log_file(path, truncate);
    if (!fd) return std::unexpected(std::move(fd.error()));
    struct stat opened {};
    const std::uintmax_t size = ::fstat(*fd, &opened) == 0 ? static_cast<std::uintmax_t>(opened.st_size) : 0;
    return std::shared_ptr<FileLogger>(new FileLogger(*fd, folder, size, bound));
}

FileLogger::~FileLogger() { ::close(fd_); }

void FileLogger::rotate() {
    const std::filesystem::path path = folder_ / log_file_name;
    const std::filesystem::path earlier = folder_ / rotated_log_file_name;
    if (::rename(path.c_str(), earlier.c_str()) == 0) {
        if (auto fresh = open_log_file(path, false)) {
            ::close(fd_);
            fd_ = *fresh;
            size_ = 0;
            return;
        }
    }
    // Without a second file the open one starts over, so the bound holds all the same.
    if (::ftruncate(fd_, 0) == 0) size_ = 0;
}

void FileLogger::write(const base::Record& record) {
    if (!file_log_enabled(record.level, record.target)) return;
    const std::string line = format_log_line(record);
    std::lock_guard lock(mutex_);
    // Past its bound, as at the start: a file of exactly the bound is still appended to.
    if (size_ > bound_) rotate();
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the rest of the line is lost; the log stays
        done += static_cast<std::size_t>(n);
    }
    size_ += done;
}

base::Status init_file_log(const std::filesystem::path& folder) {
    static std::atomic<bool> installed{false};
    if (installed.load()) return base::fail("a log file is already installed");
    auto logger = FileLogger::open(folder);
    if (!logger) return std::unexpected(std::move(logger.error()));
    if (installed.exchange(true)) return base::fail("a log file is already installed");
    base::add_sink(std::move(*logger));
    base::set_max_level(base::Level::info);
    return {};
}

}  // namespace vx::desktop
