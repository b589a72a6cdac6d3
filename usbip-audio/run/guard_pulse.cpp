// The guard's sound server over libpulse: a private main loop driven until each operation ends,
// each bounded in time.

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <chrono>

#include "usbip-audio/run/guard.hpp"

namespace vx::usbip {

namespace {

// The limit holds for connecting and for each request on its own, so default_device, which makes
// two requests, can take about 10 s.
constexpr auto op_timeout = std::chrono::seconds(5);

class PulseServer final : public GuardSoundServer {
public:
    PulseServer() : loop_(pa_mainloop_new()) {}
    // The context runs on the loop's API, so it must be released before the loop is freed. Either
    // pointer may still be null when connect() failed early.
    ~PulseServer() override {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Must succeed before the other methods are used, since they talk through context_.
    // connect_pulse hands the object out only after that.
    base::Status connect() {
        if (!loop_) return base::fail("connecting to PulseAudio: no main loop");
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "vexorandel-audio");
        // The null server name lets libpulse choose its default, and NOAUTOSPAWN keeps it from
        // starting a daemon when none is running.
        if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return base::fail(base::Error("connecting to PulseAudio", {context_error()}));
        const auto deadline = std::chrono::steady_clock::now() + op_timeout;
        for (;;) {
            const auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) return {};
            if (!PA_CONTEXT_IS_GOOD(state))
                return base::fail(base::Error("connecting to PulseAudio", {context_error()}));
            if (std::chrono::steady_clock::now() > deadline)
                return base::fail(base::Error("connecting to PulseAudio", {"timed out after 5 s"}));
            step();
        }
    }

    base::Result<std::optional<SoundDevice>> default_device(Direction direction) override {
        Call<std::string> call{direction};
        // The server info gives only the default's name, so a second request lists the devices to
        // find its description and monitor flag. A default that is not in that list comes back as
        // none.
        if (auto s = wait(pa_context_get_server_info(context_, &server_info_cb, &call), call); !s)
            return base::fail(s.error());
        if (call.value.empty()) return std::optional<SoundDevice>{};
        auto all = devices(direction, /*include_monitors=*/true);
        if (!all) return base::fail(all.error());
        for (auto& d : *all)
            if (d.identity.id == call.value) return std::optional<SoundDevice>(d);
        return std::optional<SoundDevice>{};
    }

    base::Result<std::vector<SoundDevice>> devices(Direction direction) override { return devices(direction, true); }

    base::Status set_default(Direction direction, const std::string& id) override {
        Call<bool> call{direction};
        auto cb = [](pa_context*, int success, void* user) {
            auto* c = static_cast<Call<bool>*>(user);
            c->value = success != 0;
            c->done = true;
        };
        pa_operation* op = direction == Direction::playback
                               ? pa_context_set_default_sink(context_, id.c_str(), cb, &call)
                               : pa_context_set_default_source(context_, id.c_str(), cb, &call);
        if (auto s = wait(op, call); !s) return s;
        if (!call.value)
            return base::fail(base::Error(fmt::format("setting the default device {}", id), {context_error()}));
        return {};
    }

private:
    // Carries the answer from a libpulse callback to the method that asked, through the user
    // pointer. It lives on that method's stack, so it has to outlast the operation. Only the
    // device listing fills list; done marks that the answer has come.
    template <class T>
    struct Call {
        explicit Call(Direction d) : direction(d) {}
        Direction direction;
        T value{};
        bool done = false;
        std::vector<SoundDevice> list;
    };

    static void server_info_cb(pa_context*, const pa_server_info* i, void* user) {
        auto* c = static_cast<Call<std::string>*>(user);
        // A null info leaves value empty, which default_device takes as no default. done is set
        // either way, so wait() ends.
        if (i) {
            const char* n = c->direction == Direction::playback ? i->default_sink_name : i->default_source_name;
            c->value = n ? n : "";
        }
        c->done = true;
    }

    base::Result<std::vector<SoundDevice>> devices(Direction direction, bool) {
        Call<int> call{direction};
        pa_operation* op = nullptr;
        if (direction == Direction::playback) {
            op = pa_context_get_sink_info_list(
                context_,
                [](pa_context*, const pa_sink_info* i, int eol, void* user) {
                    auto* c = static_cast<Call<int>*>(user);
                    // libpulse calls this once for each sink with eol 0, then a last time with eol
                    // set and no sink.
                    if (eol) {
                        c->done = true;
                        return;
                    }
                    if (i) c->list.push_back({{i->name ? i->name : "", i->description ? i->description : ""}, false});
                },
                &call);
        } else {
            op = pa_context_get_source_info_list(
                context_,
                [](pa_context*, const pa_source_info* i, int eol, void* user) {
                    auto* c = static_cast<Call<int>*>(user);
                    if (eol) {
                        c->done = true;
                        return;
                    }
                    // A source tied to a sink is its monitor; an ordinary input has
                    // PA_INVALID_INDEX there.
                    if (i)
                        c->list.push_back({{i->name ? i->name : "", i->description ? i->description : ""},
                                           i->monitor_of_sink != PA_INVALID_INDEX});
                },
                &call);
        }
        if (auto s = wait(op, call); !s) return base::fail(s.error());
        // Moved because list is a member of call, which a plain return would copy.
        return std::move(call.list);
    }

    // Drives the loop until the callback sets done, the operation stops running, a step fails or
    // the deadline passes. It takes over op and releases it on each path. A null op means the
    // request could not be made.
    template <class T>
    base::Status wait(pa_operation* op, Call<T>& call) {
        if (!op) return base::fail(base::Error("asking PulseAudio", {context_error()}));
        const auto deadline = std::chrono::steady_clock::now() + op_timeout;
        while (!call.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (std::chrono::steady_clock::now() > deadline) {
                // Cancelling keeps the callback from running later with a pointer to a Call that
                // is gone.
                pa_operation_cancel(op);
                pa_operation_unref(op);
                return base::fail(base::Error("asking PulseAudio", {"timed out after 5 s"}));
            }
            if (!step()) break;
        }
        pa_operation_unref(op);
        // An operation can end without its callback, for instance when the connection drops, so
        // done decides here and not the operation's state.
        if (!call.done) return base::fail(base::Error("asking PulseAudio", {context_error()}));
        return {};
    }

    // One turn of the loop that waits at most 100 ms, so deadlines are looked at.
    bool step() {
        // The timeout is in microseconds: 100'000 is 100 ms. The three calls must come in this
        // order, and the callbacks run inside the dispatch.
        if (pa_mainloop_prepare(loop_, 100'000) < 0) return false;
        if (pa_mainloop_poll(loop_) < 0) return false;
        return pa_mainloop_dispatch(loop_) >= 0;
    }

    std::string context_error() const { return context_ ? pa_strerror(pa_context_errno(context_)) : "out of memory"; }

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

}  // namespace

base::Result<std::unique_ptr<GuardSoundServer>> connect_pulse() {
    auto server = std::make_unique<PulseServer>();
    if (auto connected = server->connect(); !connected) return base::fail(connected.error());
    return std::unique_ptr<GuardSoundServer>(std::move(server));
}

}  // namespace vx::usbip
