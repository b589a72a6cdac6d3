#pragma once
// The desktop's end of the audio service's Unix-socket pipes. Every wait also watches the stop
// descriptor, so a silent or stalled service can never hold up a stop; sends never raise SIGPIPE.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/stop.hpp"

namespace vx::audio {

inline constexpr std::string_view mic_pipe_name = "vexorandel-audio-mic";
inline constexpr std::string_view speaker_pipe_name = "vexorandel-audio-speaker";

// The pipes' folder: `configured` when not empty, else $VEXORANDEL_RUNTIME_DIR when set and not
// empty, else /run/vexorandel.
std::filesystem::path pipe_runtime_dir(const std::filesystem::path& configured = {});

// One connected socket; closed when destroyed.
using PipeSocket = base::UniqueFd;

// Connects without blocking. A service that is not running gives the system's text
// ("No such file or directory" or "Connection refused").
base::Result<PipeSocket> connect_pipe(const std::filesystem::path& path);

// Connects, and after each failure logs at Debug "<which> pipe unavailable: <system text>" and
// waits `retry`; gives nothing once the stop fires (a wait is cut short by it).
std::optional<PipeSocket> connect_until_stopped(const std::filesystem::path& path, std::string_view which,
                                                std::chrono::milliseconds retry, const base::StopToken& stop);

enum class PipeIo {
    done,     // the read got bytes, or the write sent them all
    stopped,  // the stop fired first
    closed,   // the service closed its end
    failed,   // any other socket error
};

// Waits for data or the stop; on `done`, `got` holds the count read (at least 1).
PipeIo read_some(const PipeSocket& socket, std::span<std::uint8_t> buffer, const base::StopToken& stop,
                 std::size_t& got);

// Sends all of `bytes` unless the stop comes first or the service goes away.
PipeIo write_all(const PipeSocket& socket, std::span<const std::uint8_t> bytes, const base::StopToken& stop);

}  // namespace vx::audio
