#include "audio-core/supervisor.hpp"

#include <future>
#include <system_error>

#include "base/log.hpp"

namespace vx::audio {

namespace {

constexpr const char* log_target = "vexorandel_audio_core::io";

using StartReply = std::promise<base::Result<std::uint32_t>>;

void supervise(const StreamOpener& open, StartReply& reply, const base::StopToken& stop, const std::string& label,
               const SharedFlag& ok, SupervisorTiming timing) {
    auto first = open();
    if (!first) {
        reply.set_value(std::unexpected(first.error()));
        return;
    }
    OpenStream current = std::move(*first);
    ok->store(true, std::memory_order_relaxed);
    reply.set_value(current.rate);

    for (;;) {
        if (stop.wait_for(timing.watch)) return;
        if (!current.error->load(std::memory_order_relaxed)) continue;

        ok->store(false, std::memory_order_relaxed);
        current.stream.reset();
        base::log_warn(log_target, "{}: device lost, waiting for it to come back", label);
        for (;;) {
            if (stop.wait_for(timing.retry)) return;
            auto again = open();
            if (!again) continue;
            current = std::move(*again);
            break;
        }
        ok->store(true, std::memory_order_relaxed);
        base::log_info(log_target, "{}: device back", label);
    }
}

}  // namespace

base::Result<SupervisedThread> start_supervisor(const std::string& os_name, const std::string& label, StreamOpener open,
                                                base::StopToken stop, SharedFlag ok, SupervisorTiming timing) {
    // Shared because the thread body must be copyable; only the thread sets it.
    auto reply = std::make_shared<StartReply>();
    auto answer = reply->get_future();
    SupervisedThread out;
    try {
        out.thread = base::NamedThread(os_name, [label, open = std::move(open), stop, ok, timing, reply]() mutable {
            try {
                supervise(open, *reply, stop, label, ok, timing);
            } catch (...) {
                // An exception must not end the process; an opener still waiting sees "thread exited".
            }
            // Dropping the promise here (not at the end of the thread) lets the opener see the exit.
            reply.reset();
        });
    } catch (const std::system_error& e) {
        return base::fail(e.what());
    }
    reply.reset();
    base::Result<std::uint32_t> rate = base::fail(label + " thread exited");
    try {
        rate = answer.get();
    } catch (const std::future_error&) {
        // The thread ended without replying: `rate` keeps the "thread exited" error.
    }
    if (!rate) {
        out.thread.join();
        return std::unexpected(rate.error());
    }
    out.rate = *rate;
    return out;
}

}  // namespace vx::audio
