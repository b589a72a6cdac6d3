#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"

namespace vx::usbip {

struct CommandLine {
    std::optional<std::string> command;
    std::uint16_t port = 3241;
    std::uint32_t buffer_ms = 40;
    bool loopback = false;
    std::optional<std::filesystem::path> installer;
};

inline constexpr std::string_view usage_text =
    "usage: vexorandel-audio serve|service|install|uninstall|status|setup [--port N] [--buffer-ms N] [--loopback]";

// The arguments after the program name; the usage error for a missing or unknown subcommand.
base::Result<CommandLine> parse_command_line(std::span<const std::string_view> args);

// Writes "<unix seconds> [LEVEL] message" lines (Error, Warn, Info) to a file or standard error.
class LineSink final : public base::Sink {
public:
    // Standard error.
    LineSink() = default;
    // The open log file at `path`. A line that would take it past `max_bytes` first moves it to
    // `path` + ".1" (replacing an older one) and starts a new file at `path`.
    LineSink(base::UniqueFd file, std::filesystem::path path, std::uint64_t max_bytes);
    void write(const base::Record& record) override;

private:
    // Under the mutex. False when no new file could be opened; the line is then dropped.
    bool rotate();

    base::UniqueFd file_;
    std::filesystem::path path_;
    std::uint64_t max_bytes_ = 0;
    std::uint64_t size_ = 0;
    std::mutex mutex_;
};

// Installs the process's one sink; later calls leave the first in place. In service mode the
// service log file is used when it can be opened.
void init_logger(bool service_mode);

}  // namespace vx::usbip
