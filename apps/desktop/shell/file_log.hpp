#pragma once

#include "base/error.hpp"
#include "base/log.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vx::desktop {

inline constexpr std::string_view log_file_name = "vexorandel.log";
inline constexpr std::uintmax_t log_truncate_above = 5u * 1024 * 1024;
// The earlier file, kept once while the program runs and the log reaches its bound.
inline constexpr std::string_view rotated_log_file_name = "vexorandel.log.1";

// The program's own records only: Error, Warn and Info of targets that begin with the 10 bytes
// "vexorandel" (case-sensitive). Library records and Debug/Trace never reach the file.
bool file_log_enabled(base::Level level, std::string_view target);

// "<seconds since 1970 with three decimals> LEVEL target: message\n". A clock before 1970 gives 0.000.
std::string format_log_line(const base::Record& record);

// The sink behind the log file "vexorandel.log". Each line is formatted outside the lock and handed
// to the system in one write under it, so lines of different threads never interleave and nothing
// is buffered in the program. Write errors lose that line only. Any thread.
class FileLogger : public base::Sink {
public:
    // Creates the folder (0700, parents too), then opens "vexorandel.log" there (0600, appending,
    // never through a symbolic link). A file longer than `bound` is emptied first. While the program
    // runs, a line written once the file has grown past `bound` first moves it to "vexorandel.log.1"
    // (replacing the one before) and starts a new file, so each stays within `bound` plus one line.
    static base::Result<std::shared_ptr<FileLogger>> open(const std::filesystem::path& folder,
                                                          std::uintmax_t bound = log_truncate_above);

    ~FileLogger() override;
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    void write(const base::Record& record) override;

private:
    FileLogger(int fd, std::filesystem::path folder, std::uintmax_t size, std::uintmax_t bound)
        : fd_(fd), folder_(std::move(folder)), size_(size), bound_(bound) {}
    // Moves the full file aside and opens a new one; the mutex is held.
    void rotate();

    std::mutex mutex_;
    int fd_;
    const std::filesystem::path folder_;
    std::uintmax_t size_;  // of the open file, as far as this program wrote it
    const std::uintmax_t bound_;
};

// Opens the log in `folder` and installs it as the program's file sink, once per process; sets the
// log level to Info. An error (folder or file unusable, a file sink already installed) leaves the
// program without a log file; callers go on.
base::Status init_file_log(const std::filesystem::path& folder);

}  // namespace vx::desktop
