#pragma once
// The thread that keeps one device stream open: opens it, looks at its error flag every watch
// period, and after a loss re-opens it every retry period until it is back or stopped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio-core/shared_values.hpp"
#include "audio-core/sound_server.hpp"
#include "base/error.hpp"
#include "base/stop.hpp"
#include "base/thread.hpp"

namespace vx::audio {

struct SupervisorTiming {
    std::chrono::milliseconds watch{250};
    std::chrono::milliseconds retry{1000};
};

// A built, running stream with the flag its error callback sets.
struct OpenStream {
    std::unique_ptr<SoundStream> stream;
    std::uint32_t rate = 0;
    SharedFlag error;
};

using StreamOpener = std::function<base::Result<OpenStream>()>;

struct SupervisedThread {
    base::NamedThread thread;
    std::uint32_t rate = 0;  // of the first stream
};

// Starts the thread `os_name` and returns once its first open has succeeded (ok is then true) or
// failed (the thread has ended and its error is returned). `label` prefixes the log lines.
base::Result<SupervisedThread> start_supervisor(const std::string& os_name, const std::string& label, StreamOpener open,
                                                base::StopToken stop, SharedFlag ok, SupervisorTiming timing);

}  // namespace vx::audio
