#include "usbip-audio/usb/pacing.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/log.hpp"

namespace vx::usbip {

PacingClock::time_point PacingGrid::next_due(PacingClock::time_point now, std::uint32_t packets) {
    const auto delay = std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(packets), max_delay);
    if (!end_ || now - *end_ > restart_after_) {
        if (end_) ++restarts_;
        end_ = now + delay;
    } else {
        *end_ += delay;
    }
    return *end_;
}

bool raise_to_realtime(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    const int error = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
    if (error == 0) return true;
    // Without real-time scheduling the wake-ups are at least not rounded up by the default
    // 50 µs timer slack.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        base::log_warn("vexorandel_audio::usbip",
                       "isochronous pacing runs at normal priority: real-time scheduling was refused ({}); "
                       "the service unit allows it, or raise the RTPRIO limit of a console run",
                       std::strerror(error));
    }
    return false;
}

bool raise_reader_weight() {
    // A thread's nice value is its own on Linux: it is set by thread id.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), reader_nice) == 0;
}

}  // namespace vx::usbip
