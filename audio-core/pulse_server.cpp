/*
 * Opens PulseAudio record and playback streams and lists the server's sinks and sources.
 * Connection runs the loop thread and turns libpulse's asynchronous replies into waits with a
 * deadline: callbacks signal the loop, and the waiting thread tests its condition again.
 * PulseStream uses it to open a stream, then passes float samples between libpulse's buffers and
 * the given callbacks on the loop thread. Failures while opening are returned as results; later
 * ones go to the error callback, once at most. Teardown detaches callbacks before the objects they
 * point at go away.
 */
#include "audio-core/pulse_server.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace vx::audio {

namespace {

using Clock = std::chrono::steady_clock;

// libpulse keeps the last error on the context, so stream failures are read from here too.
std::string pulse_error(pa_context* ctx) { return pa_strerror(pa_context_errno(ctx)); }

// One main loop thread and one context. Every libpulse call on it is made with the loop locked.
class Connection {
public:
    Connection() = default;
    // The state callback holds this object's address, so it must not be copied.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ~Connection() {
        // connect can fail at any step, so only what exists is undone: a loop that never started
        // is freed without being locked or stopped.
        if (!loop_) return;
        if (started_) pa_threaded_mainloop_lock(loop_);
        if (ctx_) {
            // Cleared first, because the disconnect itself changes the state and would otherwise
            // look like a lost connection.
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (started_) {
            // Stopping waits for the loop thread, which needs the lock to finish, so the lock must
            // be given up first.
            pa_threaded_mainloop_unlock(loop_);
            pa_threaded_mainloop_stop(loop_);
        }
        pa_threaded_mainloop_free(loop_);
    }

    // Call once per object. The loop thread starts only after the context is set up, so the calls
    // before that need no lock.
    base::Result<void> connect(const PulseOptions& options, Clock::time_point deadline) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return base::fail("cannot create the sound server main loop");
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Vexorandel");
        if (!ctx_) return base::fail("cannot create a sound server context");
        pa_context_set_state_callback(ctx_, &Connection::on_context_state, this);
        const char* server = options.server ? options.server->c_str() : nullptr;
        // Without autospawn, a server that is not running is an error here instead of being
        // started by libpulse.
        if (pa_context_connect(ctx_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return base::fail(fmt::format("connecting to the sound server: {}", pulse_error(ctx_)));
        if (pa_threaded_mainloop_start(loop_) < 0) return base::fail("cannot start the sound server main loop");
        started_ = true;
        Lock lock(loop_);
        // A failed or terminated context ends the wait too, so a refusal is returned at once
        // rather than at the deadline. The state is checked again below to tell the two outcomes
        // apart.
        const auto done = wait_locked(deadline, [&] {
            auto s = pa_context_get_state(ctx_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (!done) return std::unexpected(done.error().context("connecting to the sound server"));
        if (!*done) return base::fail("connecting to the sound server: timed out");
        if (pa_context_get_state(ctx_) != PA_CONTEXT_READY)
            return base::fail(fmt::format("connecting to the sound server: {}", pulse_error(ctx_)));
        return {};
    }

    // With the loop locked: waits until `done()` or the deadline; returns done(). Fails when no
    // timer can be set, since waiting without one could last for ever.
    template <typename Pred>
    base::Result<bool> wait_locked(Clock::time_point deadline, Pred done) {
        // Tested before sleeping, since the state may have been reached, and its signal sent,
        // before the caller took the lock.
        if (done()) return true;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // Lives on this stack frame, and the timer's callback points at it. The wait below
        // releases the lock while asleep and wakes on any signal, so both the condition and
        // `expired` are tested each time.
        struct Timer {
            pa_threaded_mainloop* loop;
            bool expired = false;
        } timer{loop_};
        // The timer runs on libpulse's own clock, so the time left is added to that clock's now
        // instead of passing the steady_clock deadline.
        pa_time_event* ev = pa_context_rttime_new(
            ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(left.count()),
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
                auto* t = static_cast<Timer*>(u);
                t->expired = true;
                pa_threaded_mainloop_signal(t->loop, 0);
            },
            &timer);
        if (!ev)
            return base::fail(fmt::format("cannot set a timer on the sound server main loop: {}", pulse_error(ctx_)));
        while (!done() && !timer.expired) pa_threaded_mainloop_wait(loop_);
        // Freed with the lock still held, so the timer cannot fire later into a stack frame that
        // is gone.
        pa_threaded_mainloop_get_api(loop_)->time_free(ev);
        // Asks the condition rather than the timer: a reply that arrives together with the expiry
        // still counts as success.
        return done();
    }

    // For threads other than the loop thread, which already holds the lock while it runs
    // callbacks.
    struct Lock {
        explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return ctx_; }

    // Set while the connection is locked; called on the loop thread when a ready context fails.
    std::function<void(std::string_view)> on_lost;

private:
    // on_lost is empty until a stream sets it, so a failure during connect is seen only by the
    // waiting thread. The signal is sent on every change to wake that thread.
    static void on_context_state(pa_context* c, void* u) {
        auto* self = static_cast<Connection*>(u);
        auto s = pa_context_get_state(c);
        if (!PA_CONTEXT_IS_GOOD(s) && self->on_lost) self->on_lost(pulse_error(c));
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool started_ = false;
};

// Carries one direction: whether `input_` is set decides between recording and playback.
class PulseStream final : public SoundStream {
public:
    PulseStream(InputData input, OutputData output, StreamError error)
        : input_(std::move(input)), output_(std::move(output)), error_(std::move(error)) {}

    ~PulseStream() override {
        if (!stream_) return;
        // Callbacks run on the loop thread with the loop locked: once this holds the lock and has
        // cleared them, none is running or can start, so the members go unguarded afterwards.
        Connection::Lock lock(conn_.loop());
        conn_.on_lost = nullptr;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        // Comes after the callbacks are cleared, so this ending is not reported as a failure. The
        // lock is released at the end of the body, before conn_ is destroyed and takes it again.
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    base::Result<void> open(const PulseOptions& options, const std::string& id, StreamFormat format) {
        // One deadline covers both steps: with a 5000 ms timeout, a connect that takes 1200 ms
        // leaves 3800 ms for the stream.
        const auto deadline = Clock::now() + options.timeout;
        if (auto r = conn_.connect(options, deadline); !r) return r;
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format.rate, static_cast<std::uint8_t>(format.channels)};
        // The channel count is checked before narrowing counts for anything: 258 would become 2 in
        // the 8-bit field and pass as a valid spec.
        if (format.channels == 0 || format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
            return base::fail(
                fmt::format("unsupported stream format: {} Hz, {} channels", format.rate, format.channels));
        // Two channels of 4-byte floats make 8 bytes a frame. Set before the write callback is
        // installed, which divides by it.
        frame_bytes_ = pa_frame_size(&spec);

        Connection::Lock lock(conn_.loop());
        pa_context* ctx = conn_.context();
        stream_ = pa_stream_new(ctx, input_ ? "Vexorandel capture" : "Vexorandel playout", &spec, nullptr);
        if (!stream_) return base::fail(fmt::format("opening {}: {}", id, pulse_error(ctx)));
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        // A lost connection takes the same path as a failed stream; whichever is noticed first
        // supplies the text.
        conn_.on_lost = [this](std::string_view text) { report(text); };

        // The value -1 leaves a field to the server. Only the fields for the stream's direction
        // are replaced below.
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        // DONT_MOVE keeps the stream on the device it was opened for; ADJUST_LATENCY lets the
        // server tune the device's own latency to the sizes asked for.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
        int rc;
        if (input_) {
            // At 48000 Hz stereo, 20 ms is 960 frames of 8 bytes, so 7680 bytes. The callback is
            // installed before connecting so that the first block is not missed.
            attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(usec(options.capture_fragment), &spec));
            pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
            rc = pa_stream_connect_record(stream_, id.c_str(), &attr, flags);
        } else {
            // At 48000 Hz stereo, the 45 ms target is 17280 bytes and the 12 ms request 4608.
            attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(usec(options.playback_target), &spec));
            attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(usec(options.playback_request), &spec));
            pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
            rc = pa_stream_connect_playback(stream_, id.c_str(), &attr, flags, nullptr, nullptr);
        }
        if (rc < 0) return base::fail(fmt::format("opening {}: {}", id, pulse_error(ctx)));
        // The wait releases the lock, so the data callbacks can already run before open returns.
        const auto settled = conn_.wait_locked(deadline, [&] {
            auto s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        if (!settled) return std::unexpected(settled.error().context(fmt::format("opening {}", id)));
        if (!*settled) return base::fail(fmt::format("opening {}: timed out", id));
        if (pa_stream_get_state(stream_) != PA_STREAM_READY)
            return base::fail(fmt::format("opening {}: {}", id, pulse_error(ctx)));
        // From here on report passes failures to the error callback; until now they were returned
        // from this function.
        ready_ = true;
        return {};
    }

private:
    static pa_usec_t usec(std::chrono::milliseconds ms) { return static_cast<pa_usec_t>(ms.count()) * 1000; }

    // On the loop thread, lock held.
    void report(std::string_view text) {
        // A dying connection can fail both the context and the stream, so only the first text gets
        // through.
        if (!ready_ || reported_) return;
        reported_ = true;
        if (error_) error_(text);
    }

    // No exception may unwind into libpulse; a callback that throws counts as a failed stream.
    void deliver(std::span<const float> samples) {
        try {
            input_(samples);
        } catch (...) {
            report("the capture callback failed");
        }
    }
    void fill(std::span<float> samples) {
        try {
            output_(samples);
        } catch (...) {
            // The buffer is still written to the server after this, so whatever the callback left
            // half done is replaced by silence.
            std::fill(samples.begin(), samples.end(), 0.0f);
            report("the playout callback failed");
        }
    }

    // Signals on every change, good or bad, because open waits for either.
    static void on_state(pa_stream* s, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) self->report(pulse_error(pa_stream_get_context(s)));
        pa_threaded_mainloop_signal(self->conn_.loop(), 0);
    }

    static void on_read(pa_stream* s, std::size_t, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        // One call may cover several fragments, so it reads until none is left and ignores the
        // size passed in.
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t n = 0;
            // Zero bytes means the buffer is empty, and then there is nothing to drop.
            if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
            // A hole (data null) is audio the server lost; it is skipped, not made up.
            if (data) self->deliver(std::span<const float>(static_cast<const float*>(data), n / sizeof(float)));
            // Needed for holes as well: without it the next peek would return the same fragment
            // again.
            pa_stream_drop(s);
        }
    }

    static void on_write(pa_stream* s, std::size_t nbytes, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        // libpulse may offer less than was asked for. With 8-byte frames, a request for 4608 bytes
        // that is offered 4096 writes 512 frames, then goes round again for the other 512 bytes,
        // 64 frames.
        while (nbytes >= self->frame_bytes_) {
            void* data = nullptr;
            std::size_t n = nbytes;
            if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
            // Only whole frames may be written: 4100 bytes offered become 4096.
            n -= n % self->frame_bytes_;
            if (n == 0) {
                // A begun write must be either written or cancelled before the next one.
                pa_stream_cancel_write(s);
                return;
            }
            self->fill(std::span<float>(static_cast<float*>(data), n / sizeof(float)));
            if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            // The block may also be larger than the request; the test keeps the unsigned count
            // from wrapping.
            nbytes = n < nbytes ? nbytes - n : 0;
        }
    }

    // Declared first, so destroyed last: its loop thread still runs while the callbacks below are
    // destroyed, which is why the destructor detaches them beforehand.
    Connection conn_;
    pa_stream* stream_ = nullptr;
    std::size_t frame_bytes_ = 4;
    bool ready_ = false;
    bool reported_ = false;
    InputData input_;
    OutputData output_;
    StreamError error_;
};

// An entry without a name gives nothing, since the name is the id used to open it. An invalid spec
// leaves the rate and channels at Endpoint's defaults.
std::optional<Endpoint> endpoint(const char* name, const char* description, const pa_sample_spec& spec, bool monitor) {
    if (!name) return std::nullopt;
    Endpoint e;
    e.id = name;
    e.description = description ? description : name;
    if (pa_sample_spec_valid(&spec)) {
        e.rate = spec.rate;
        e.channels = spec.channels;
    }
    e.monitor = monitor;
    return e;
}

// Filled in by callbacks on the loop thread and read by snapshot with the loop locked.
struct SnapshotQuery {
    pa_threaded_mainloop* loop = nullptr;
    ServerSnapshot snap;
    // One for each query; a list query counts down once, at its end, not for each entry.
    int pending = 3;
    std::optional<std::string> error;

    void finish() {
        --pending;
        pa_threaded_mainloop_signal(loop, 0);
    }
};

}  // namespace

PulseSoundServer::PulseSoundServer(PulseOptions options) : options_(std::move(options)) {}

base::Result<ServerSnapshot> PulseSoundServer::snapshot() {
    const auto deadline = Clock::now() + options_.timeout;
    SnapshotQuery q;  // outlives the connection, whose callbacks point at it
    Connection conn;
    if (auto r = conn.connect(options_, deadline); !r) return std::unexpected(r.error());
    q.loop = conn.loop();
    Connection::Lock lock(conn.loop());
    pa_context* ctx = conn.context();
    // All three are sent before any is waited for. Their callbacks run once wait_locked releases
    // the lock.
    pa_operation* ops[3] = {
        pa_context_get_server_info(
            ctx,
            [](pa_context*, const pa_server_info* i, void* u) {
                auto* q = static_cast<SnapshotQuery*>(u);
                // A null or empty name leaves the default unset; finish runs either way, so the
                // count still reaches zero.
                if (i && i->default_sink_name && *i->default_sink_name) q->snap.default_sink = i->default_sink_name;
                if (i && i->default_source_name && *i->default_source_name)
                    q->snap.default_source = i->default_source_name;
                q->finish();
            },
            &q),
        pa_context_get_sink_info_list(
            ctx,
            [](pa_context* c, const pa_sink_info* i, int eol, void* u) {
                auto* q = static_cast<SnapshotQuery*>(u);
                // `eol` is 0 for an entry, positive at the end of the list and negative on
                // failure; the last two carry no entry.
                if (eol < 0) q->error = pulse_error(c);
                if (eol != 0) return q->finish();
                if (auto e = endpoint(i->name, i->description, i->sample_spec, false)) q->snap.sinks.push_back(*e);
            },
            &q),
        pa_context_get_source_info_list(
            ctx,
            [](pa_context* c, const pa_source_info* i, int eol, void* u) {
                auto* q = static_cast<SnapshotQuery*>(u);
                if (eol < 0) q->error = pulse_error(c);
                if (eol != 0) return q->finish();
                // A monitor source records what a sink plays; an ordinary source has no sink index
                // here.
                const bool monitor = i->monitor_of_sink != PA_INVALID_INDEX;
                if (auto e = endpoint(i->name, i->description, i->sample_spec, monitor)) q->snap.sources.push_back(*e);
            },
            &q),
    };
    bool issued = true;
    for (auto* op : ops) {
        if (op) {
            // Dropping the handle does not cancel the query. The loop goes through all three
            // before a failure is returned, so each handle is released.
            pa_operation_unref(op);
        } else {
            issued = false;
            q.finish();
        }
    }
    if (!issued) return base::fail(fmt::format("querying the sound server: {}", pulse_error(ctx)));
    // On either failure the callbacks still point at q; the connection's teardown below cancels them.
    const auto answered = conn.wait_locked(deadline, [&] { return q.pending <= 0; });
    if (!answered) return std::unexpected(answered.error().context("querying the sound server"));
    if (!*answered) return base::fail("querying the sound server: timed out");
    if (q.error) return base::fail(fmt::format("querying the sound server: {}", *q.error));
    // A member of a local is not moved implicitly, so without std::move the lists would be copied.
    return std::move(q.snap);
}

base::Result<std::unique_ptr<SoundStream>> PulseSoundServer::open_input(const std::string& id, StreamFormat format,
                                                                        InputData data, StreamError error) {
    // The empty output callback is never called, because a set `data` makes open choose recording.
    // If open fails, the stream's destructor undoes what was set up.
    auto stream = std::make_unique<PulseStream>(std::move(data), OutputData{}, std::move(error));
    if (auto r = stream->open(options_, id, format); !r) return std::unexpected(r.error());
    return std::unique_ptr<SoundStream>(std::move(stream));
}

base::Result<std::unique_ptr<SoundStream>> PulseSoundServer::open_output(const std::string& id, StreamFormat format,
                                                                         OutputData data, StreamError error) {
    // The empty input callback is what makes open choose playback.
    auto stream = std::make_unique<PulseStream>(InputData{}, std::move(data), std::move(error));
    if (auto r = stream->open(options_, id, format); !r) return std::unexpected(r.error());
    return std::unique_ptr<SoundStream>(std::move(stream));
}

std::shared_ptr<SoundServer> default_sound_server() {
    // Created on the first call and shared by later ones. It holds only options, as each snapshot
    // or stream makes its own connection.
    static const std::shared_ptr<SoundServer> server = std::make_shared<PulseSoundServer>();
    return server;
}

}  // namespace vx::audio
