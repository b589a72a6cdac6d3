#include "pipeline/direction_task.hpp"

#include "audio-core/pcm.hpp"
#include "base/doorbell.hpp"
#include "base/interval.hpp"
#include "base/log.hpp"
#include "base/wait.hpp"
#include "pipeline/pending.hpp"
#include "pipeline/reconnect.hpp"
#include "pipeline/segment.hpp"
#include "pipeline/status.hpp"
#include "pipeline/transcript.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>
#include <variant>

namespace vx::pipeline {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "vexorandel_pipeline::direction";

using SttItem = soniox::SttItem;
using Executor = asio::any_io_executor;

// What a direction waits for while one operation of a phase runs (keys, connecting) or while it
// waits to reconnect: the stop signal, the awaited outcome, the status tick.
enum class PhaseEvent { stop, outcome, tick };
constexpr std::size_t phase_event_count = 3;

// What a connected direction waits for.
enum class ServeEvent {
    stop,
    keys_published,  // the key hand-off has a new pair (or closed)
    renewal_ready,   // the sessions with the renewed keys are connected (or failed)
    retiring_reply,  // the replaced recognition session answered
    current_reply,   // the current recognition session answered
    stream_event,    // the oldest synthesis stream has audio, an end or an error
    socket_ready,    // the new socket for an interrupted synthesis connection is there (or failed)
    recovered,       // the new recognition session after one the service could not continue (or its failure)
    tick,            // status, switch-over and pruning
};
constexpr std::size_t serve_event_count = 9;

// Which connection of a direction failed: each has its own back-off, reset only by its own success.
enum class Link { recognition, synthesis };

template <class T>
bool has_item(const base::Receiver<T>& r) {
    return r.size() > 0 || r.ended();
}

audio::PacketSender packet_sender(soniox::SttInputHandle input) {
    return [input = std::move(input)](std::vector<std::uint8_t> packet) mutable {
        switch (soniox::try_send_audio(input, std::move(packet))) {
            case soniox::TrySend::queued: return audio::SendOutcome::queued;
            case soniox::TrySend::full: return audio::SendOutcome::full;
            case soniox::TrySend::closed: break;
        }
        return audio::SendOutcome::closed;
    };
}

// The synthesis side of one connection as the token processing sees it.
class ConnectionSpeech final : public SpeechRequests {
public:
    ConnectionSpeech(soniox::TtsConnection& connection, const soniox::TtsConfig& settings,
                     std::deque<soniox::TtsStream>& pending, std::shared_ptr<base::Doorbell> bell)
        : connection_(connection), settings_(settings), pending_(pending), bell_(std::move(bell)) {}

    base::Status open_stream() override {
        auto stream = soniox::start_tts_stream(connection_, settings_);
        if (!stream) return std::unexpected(std::move(stream.error()));
        stream->events.attach(bell_);
        pending_.push_back(std::move(*stream));
        return {};
    }
    bool has_pending_streams() const override { return !pending_.empty(); }
    base::Status send_to_newest(std::string_view text, bool text_end) override {
        return soniox::send_tts_text(pending_.back(), text, text_end);
    }

private:
    soniox::TtsConnection& connection_;
    const soniox::TtsConfig& settings_;
    std::deque<soniox::TtsStream>& pending_;
    std::shared_ptr<base::Doorbell> bell_;
};

// What ended a phase: the stop signal, or a failure to report before reconnecting.
struct Stopped {};
struct Failure {
    base::Error error;
    Link link = Link::recognition;
};
using Outcome = std::variant<Stopped, Failure>;

class DirectionTask {
public:
    explicit DirectionTask(DirectionTaskContext context) : ctx_(std::move(context)) {
        tracker_.side = ctx_.config.side;
        tracker_.half_duplex = ctx_.config.half_duplex;
        tracker_.start = ctx_.start;
        ctx_.stop.attach(bell_);
    }

    asio::awaitable<void> run() {
        executor_ = co_await asio::this_coro::executor;
        for (;;) {
            auto outcome = co_await connect_and_serve();
            if (std::holds_alternative<Stopped>(outcome)) break;
            const auto& failure = std::get<Failure>(outcome);
            // A request refused as it stands fails the same way every time: retrying only burns the
            // organisation's request budget. The direction waits, stopped, for the user.
            if (soniox::is_refused_request(failure.error)) {
                co_await stay_stopped(failure.error);
                break;
            }
            if (!co_await fail_and_wait(failure)) break;
        }
        set_connected(false);
        if (ctx_.config.side == Side::theirs) ctx_.switches.echo_guard->store(false);
    }

private:
    struct Connection {
        soniox::SttSession current;
        soniox::TtsConnection tts;
        soniox::TtsConfig settings;
        OpenSegment segment;
        std::deque<soniox::TtsStream> pending{};
        bool front_spoke = false;  // the oldest stream has given audio
        SharedKeyPair keys_in_use;
        KeyReceiver key_watch;
        bool watching = true;
        std::optional<Pending<base::Result<SessionPair>>> renewal{};
        std::optional<SessionPair> ready{};
        Clock::time_point ready_at{};
        std::optional<base::Receiver<SttItem>> retiring{};
        std::deque<soniox::SttResponse> held{};
        std::deque<RetiredConnection<soniox::TtsConnection>> retired{};
        // The synthesis connection the service could not continue gets a new socket of its own while
        // recognition goes on: the attempt under way, when the next one is due, when the last one came.
        std::optional<Pending<base::Result<soniox::WsConnection>>> socket{};
        std::optional<Clock::time_point> socket_due{};
        std::optional<Clock::time_point> resumed_at{};
        bool socket_failure_shown = false;
        // Recognition the service could not continue goes on in a new session at once, with the audio it
        // had not finalised and everything the microphone gave meanwhile (the same input queue).
        std::optional<Pending<base::Result<soniox::SttSession>>> recovery{};
        Clock::time_point session_start{};  // of the current recognition session
        bool replied = false;               // it has answered
        std::int64_t finalised_ms = 0;      // its audio the service has finalised
        std::optional<soniox::SttLeftover> leftover{};
    };

    const char* side_text() const { return ctx_.config.side == Side::mine ? "Mine" : "Theirs"; }

    soniox::SttConfig stt_config() const {
        return soniox::apply_stt_options(
            soniox::default_stt_config(ctx_.config.stt_model, ctx_.config.source_language, ctx_.config.target_language),
            ctx_.config.stt_options);
    }

    soniox::TtsLimits tts_limits() const {
        soniox::TtsLimits limits;
        limits.budget = ctx_.synthesis_budget;
        return limits;
    }

    // Fetching keys, connecting, then serving the connection; every way out is a stop or a failure.
    asio::awaitable<Outcome> connect_and_serve() {
        // Keys.
        SharedKeyPair keys;
        {
            auto receiver = std::make_unique<KeyReceiver>(ctx_.keys);
            auto op = Pending<base::Result<SharedKeyPair>>::spawn(
                executor_, fetch_keys(std::move(receiver), ctx_.timings), bell_, true);
            auto result = co_await wait_in_phase(op);
            if (!result) co_return Stopped{};
            if (!*result) co_return Failure{std::move(result->error())};
            keys = std::move(**result);
        }
        // Connect.
        std::optional<SessionPair> sessions;
        {
            auto op = Pending<base::Result<SessionPair>>::spawn(
                executor_, connect_sessions(stt_config(), keys, tts_limits()), bell_, false);
            auto result = co_await wait_in_phase(op);
            if (!result) co_return Stopped{};
            if (!*result) co_return Failure{std::move(result->error())};
            sessions.emplace(std::move(**result));
        }
        // Connected.
        put_sender(packet_sender(sessions->stt.input));
        set_connected(true);
        connected_at_ = Clock::now();
        send_event(ctx_.events, ConnectionEvent{ctx_.config.side, true});
        auto settings =
            soniox::default_tts_config(ctx_.config.tts_model, ctx_.config.target_language, ctx_.config.voice);
        settings.speed = std::clamp(ctx_.config.speed, 0.7f, 1.3f);
        settings.reduce_silence = true;
        sessions->stt.responses.attach(bell_);
        Connection c{.current = std::move(sessions->stt),
                     .tts = std::move(sessions->tts),
                     .settings = std::move(settings),
                     .segment = new_segment(counter_),
                     .keys_in_use = std::move(keys),
                     .key_watch = ctx_.keys};
        c.key_watch.attach(bell_);
        c.session_start = connected_at_;
        replace_backoff_.succeeded();
        co_return co_await serve(c);
    }

    static asio::awaitable<base::Result<SharedKeyPair>> fetch_keys(std::unique_ptr<KeyReceiver> receiver,
                                                                   Timings timings) {
        co_return co_await fresh_keys(*receiver, timings);
    }

    // Waits for `op` while the stop signal and the status ticks are served; nothing on stop.
    template <class T>
    asio::awaitable<std::optional<T>> wait_in_phase(Pending<T>& op) {
        base::IntervalGrid ticks(Clock::now(), ctx_.timings.tick);
        auto next_tick = ticks.advance();
        for (;;) {
            const auto event = phase_pick_.pick([&](PhaseEvent e) {
                switch (e) {
                    case PhaseEvent::stop: return ctx_.stop.stop_requested();
                    case PhaseEvent::outcome: return op.ready();
                    case PhaseEvent::tick: return Clock::now() >= next_tick;
                }
                return false;
            });
            if (!event) {
                co_await base::sleep_on_bell(bell_, next_tick);
                continue;
            }
            switch (*event) {
                case PhaseEvent::stop: co_return std::nullopt;
                case PhaseEvent::outcome: co_return op.take();
                case PhaseEvent::tick:
                    update_status_idle();
                    next_tick = ticks.advance();
                    break;
            }
        }
    }

    // After a failure: report it, then wait before the next attempt. False when stopped meanwhile.
    asio::awaitable<bool> fail_and_wait(const Failure& failure) {
        put_sender(nullptr);
        set_connected(false);
        const std::string message = failure.error.one_line();
        const auto kind = classify_error(message);
        send_event(ctx_.events, ConnectionEvent{ctx_.config.side, false});
        send_event(ctx_.events, ErrorEvent{ctx_.config.side, kind, message});
        auto& backoff = failure.link == Link::synthesis ? synthesis_backoff_ : recognition_backoff_;
        const auto delay = backoff.next_delay(kind == ErrorKind::auth);
        base::log_warn(log_target, "{} direction failed, reconnecting: {} (next attempt in {} ms)", side_text(),
                       message, delay.count());
        co_return co_await wait_idle_until(Clock::now() + delay);
    }

    // After a refused request: tell the user what to do, then serve only the status until the stop.
    asio::awaitable<void> stay_stopped(const base::Error& error) {
        put_sender(nullptr);
        set_connected(false);
        {
            // Marked before the user hears of it: whoever reads the event finds the direction stopped.
            std::lock_guard lock(ctx_.status->mutex);
            ctx_.status->stopped = true;
        }
        const std::string message = refused_request_text(error);
        send_event(ctx_.events, ConnectionEvent{ctx_.config.side, false});
        send_event(ctx_.events, ErrorEvent{ctx_.config.side, ErrorKind::other, message});
        base::log_warn(log_target, "{} direction stopped, its request was refused: {}", side_text(), error.one_line());
        co_await wait_idle_until(Clock::time_point::max());
    }

    // Serves the stop signal and the status ticks until `until`. False when stopped meanwhile.
    asio::awaitable<bool> wait_idle_until(Clock::time_point until) {
        base::IntervalGrid ticks(Clock::now(), ctx_.timings.tick);
        auto next_tick = ticks.advance();
        for (;;) {
            const auto now = Clock::now();
            const auto event = phase_pick_.pick([&](PhaseEvent e) {
                switch (e) {
                    case PhaseEvent::stop: return ctx_.stop.stop_requested();
                    case PhaseEvent::outcome: return now >= until;
                    case PhaseEvent::tick: return now >= next_tick;
                }
                return false;
            });
            if (!event) {
                co_await base::sleep_on_bell(bell_, std::min(until, next_tick));
                continue;
            }
            switch (*event) {
                case PhaseEvent::stop: co_return false;
                case PhaseEvent::outcome: co_return !ctx_.stop.stop_requested();
                case PhaseEvent::tick:
                    update_status_idle();
                    next_tick = ticks.advance();
                    break;
            }
        }
    }

    // The event loop of a connected direction.
    asio::awaitable<Outcome> serve(Connection& c) {
        base::IntervalGrid ticks(Clock::now(), ctx_.timings.tick);
        auto next_tick = ticks.advance();
        for (;;) {
            const auto event = serve_pick_.pick([&](ServeEvent e) { return ready(e, c, next_tick); });
            if (!event) {
                co_await base::sleep_on_bell(bell_, next_tick);
                continue;
            }
            std::optional<Failure> failure;
            switch (*event) {
                case ServeEvent::stop: cancel_pending_speech(c); co_return Stopped{};
                case ServeEvent::keys_published: on_key_watch(c); break;
                case ServeEvent::renewal_ready: on_renewal_done(c); break;
                case ServeEvent::retiring_reply: failure = on_retiring_reply(c); break;
                case ServeEvent::current_reply: failure = on_current_reply(c); break;
                case ServeEvent::stream_event: failure = on_stream_event(c); break;
                case ServeEvent::socket_ready: failure = on_socket_ready(c); break;
                case ServeEvent::recovered: failure = on_recovered(c); break;
                case ServeEvent::tick: {
                    next_tick = ticks.advance();
                    auto outcome = co_await on_tick(c);
                    if (outcome) co_return std::move(*outcome);
                    break;
                }
            }
            if (failure) co_return std::move(*failure);
        }
    }

    bool ready(ServeEvent event, Connection& c, Clock::time_point next_tick) const {
        switch (event) {
            case ServeEvent::stop: return ctx_.stop.stop_requested();
            case ServeEvent::keys_published:
                // One renewal at a time, and none while renewed sessions wait for their switch-over.
                return !c.renewal && !c.ready && c.watching && c.key_watch.can_request() &&
                       (c.key_watch.has_unseen() || c.key_watch.closed());
            case ServeEvent::renewal_ready: return c.renewal && c.renewal->ready();
            case ServeEvent::retiring_reply: return c.retiring && has_item(*c.retiring);
            case ServeEvent::current_reply: return !c.recovery && has_item(c.current.responses);
            case ServeEvent::stream_event: return !c.pending.empty() && has_item(c.pending.front().events);
            case ServeEvent::socket_ready: return c.socket && c.socket->ready();
            case ServeEvent::recovered: return c.recovery && c.recovery->ready();
            case ServeEvent::tick: return Clock::now() >= next_tick;
        }
        return false;
    }

    void on_key_watch(Connection& c) {
        if (!c.key_watch.has_unseen()) {
            // The billing end is gone: nothing will be published any more, so stop looking.
            c.watching = false;
            return;
        }
        auto pair = c.key_watch.take_current();
        if (!pair || pair == c.keys_in_use) return;
        c.keys_in_use = pair;
        c.renewal.emplace(Pending<base::Result<SessionPair>>::spawn(
            executor_, connect_sessions(stt_config(), pair, tts_limits()), bell_, false));
    }

    void on_renewal_done(Connection& c) {
        auto result = std::move(*c.renewal->take());
        c.renewal.reset();
        if (!result) {
            base::log_warn(log_target, "{}: connecting with renewed keys failed: {}", side_text(),
                           result.error().one_line());
            return;
        }
        c.ready.reset();
        result->stt.responses.attach(bell_);
        c.ready.emplace(std::move(*result));
        c.ready_at = Clock::now();
    }

    // What goes wrong here is the synthesis side's: recognition only hands it the text to speak.
    std::optional<Failure> process(Connection& c, const soniox::SttResponse& reply) {
        ConnectionSpeech speech(c.tts, c.settings, c.pending, bell_);
        auto status = process_stt_tokens(ctx_.events, ctx_.config.side, reply.tokens, c.segment, counter_, speech);
        if (!status) return Failure{std::move(status.error()), Link::synthesis};
        return std::nullopt;
    }

    std::optional<Failure> end_retiring(Connection& c) {
        c.retiring.reset();
        auto held = std::move(c.held);
        c.held.clear();
        for (const auto& reply : held) {
            if (auto failure = process(c, reply)) return failure;
        }
        return std::nullopt;
    }

    std::optional<Failure> on_retiring_reply(Connection& c) {
        auto item = c.retiring->try_pop();
        if (item && item->has_value()) {
            if (auto failure = process(c, **item)) return failure;
            if (!(*item)->finished) return std::nullopt;
        }
        // Finished, failed (dropped unreported) or ended: the held replies of the new session follow.
        return end_retiring(c);
    }

    std::optional<Failure> on_current_reply(Connection& c) {
        auto item = c.current.responses.try_pop();
        if (!item) return Failure{base::Error("speech recognition connection closed")};
        if (!item->has_value()) {
            // The service asks for a new request when it cannot continue one that was working (it answered,
            // or it lasted longer than the ordinary wait before a new attempt); one given up at once takes
            // the ordinary way, with its back-off.
            const bool worked = c.replied || Clock::now() - c.session_start >= ctx_.timings.reconnect_delay;
            if (worked && soniox::is_cannot_continue(item->error())) {
                restart_recognition(c, item->error());
                return std::nullopt;
            }
            return Failure{std::move(item->error())};
        }
        recognition_backoff_.succeeded();  // the service took the request and answers it
        c.replied = true;
        if ((*item)->final_audio_proc_ms) c.finalised_ms = *(*item)->final_audio_proc_ms;
        if (c.retiring) {
            c.held.push_back(std::move(**item));
            return std::nullopt;
        }
        return process(c, **item);
    }

    // A new recognition session on the same input queue: the microphone's sender stays as it is, and
    // the audio the service had not finalised goes again first. Synthesis is left alone.
    void restart_recognition(Connection& c, const base::Error& why) {
        base::log_warn(log_target,
                       "{}: the speech service could not continue recognition ({}); a new session at once, "
                       "synthesis goes on",
                       side_text(), why.one_line());
        c.leftover = soniox::take_stt_leftover(c.current, c.finalised_ms);
        if (!c.leftover) {
            // Not handed over (it always is once the session's reader has ended): start on a new queue.
            auto [input, unsent] = base::make_queue<soniox::SttInput>(soniox::stt_input_capacity);
            put_sender(packet_sender(input));
            c.current.input = std::move(input);
            c.leftover.emplace(soniox::SttLeftover{{}, std::move(unsent)});
        }
        c.replied = false;
        c.finalised_ms = 0;
        c.recovery.emplace(Pending<base::Result<soniox::SttSession>>::spawn(
            executor_, soniox::resume_stt(c.keys_in_use->stt, stt_config(), std::move(*c.leftover), c.current.input),
            bell_, false));
        c.leftover.reset();
    }

    std::optional<Failure> on_recovered(Connection& c) {
        auto result = std::move(*c.recovery->take());
        c.recovery.reset();
        if (!result) return Failure{std::move(result.error())};
        result->responses.attach(bell_);
        c.current = std::move(*result);
        c.session_start = Clock::now();
        base::log_info(log_target, "{}: recognition goes on in a new session", side_text());
        return std::nullopt;
    }

    std::optional<Failure> on_stream_event(Connection& c) {
        auto event = c.pending.front().events.try_pop();
        if (!event) {
            c.pending.pop_front();
            c.front_spoke = false;
            return std::nullopt;
        }
        if (auto* audio = std::get_if<soniox::TtsAudio>(&*event)) {
            c.front_spoke = true;
            synthesis_backoff_.succeeded();  // the service speaks with this key
            if (!ctx_.switches.paused->load()) {
                const auto samples = audio::pcm_bytes_to_samples(audio->bytes);
                ctx_.synthesis.producer.push(samples);
            }
            return std::nullopt;
        }
        c.pending.pop_front();
        const bool spoke = std::exchange(c.front_spoke, false);
        if (auto* error = std::get_if<base::Error>(&*event)) {
            // A stream refused at its start for its model, voice or key fails the same way for every
            // sentence: the direction stops instead of showing that error once a sentence. Any other
            // refusal (of that sentence's text, say) costs that sentence alone.
            if (!spoke && soniox::refuses_every_stream(*error)) return Failure{*error, Link::synthesis};
            const std::string text = error->one_line();
            base::log_warn(log_target, "{}: speech synthesis failed: {}", side_text(), text);
            send_event(ctx_.events, ErrorEvent{ctx_.config.side, classify_error(text), text});
            if (!soniox::tts_connection_open(c.tts)) return Failure{synthesis_closed(c, error), Link::synthesis};
        }
        return std::nullopt;
    }

    // The failure of a synthesis connection that is gone. Why it went (a refused key, an exhausted
    // balance) stays its cause, so that the failure is classed and shown as that and not as a lost
    // connection: what the service said about the connection, else the stream's own error.
    static base::Error synthesis_closed(const Connection& c, const base::Error* stream_error) {
        constexpr const char* text = "speech synthesis connection closed";
        if (auto failure = soniox::tts_connection_failure(c.tts)) return failure->context(text);
        if (stream_error && *stream_error != soniox::tts_connection_closed()) return stream_error->context(text);
        return base::Error(text);
    }

    // A synthesis connection that the service ended while no stream was under way (its error about
    // the whole connection, say a refused key, came unasked) is noticed here, not at the next speech.
    static std::optional<Failure> synthesis_gone_idle(const Connection& c) {
        if (!c.pending.empty() || soniox::tts_connection_open(c.tts)) return std::nullopt;
        return Failure{synthesis_closed(c, nullptr), Link::synthesis};
    }

    // A synthesis connection the service could not continue (503) keeps its streams and their text:
    // it gets a new socket at once, later ones after growing delays, and recognition is left alone.
    // Retired connections are not worth one: their streams end.
    void replace_interrupted_synthesis(Connection& c, Clock::time_point now) {
        for (auto& r : c.retired) {
            if (soniox::tts_connection_interrupted(r.connection)) soniox::abandon_tts_connection(r.connection);
        }
        std::optional<base::Error> why;
        if (!soniox::tts_connection_interrupted(c.tts, &why)) {
            if (c.resumed_at && now - *c.resumed_at >= ctx_.timings.stable_connection) {
                replace_backoff_.succeeded();
                c.resumed_at.reset();
            }
            return;
        }
        if (c.socket) return;
        if (!c.socket_due) {
            const auto delay = replace_backoff_.next_delay();
            base::log_warn(log_target,
                           "{}: the speech service could not continue the synthesis connection ({}); "
                           "a new one in {} ms, recognition goes on",
                           side_text(), why ? why->one_line() : std::string("no reason given"), delay.count());
            c.socket_due = now + delay;
        }
        if (now < *c.socket_due) return;
        c.socket_due.reset();
        c.socket.emplace(Pending<base::Result<soniox::WsConnection>>::spawn(
            executor_, soniox::connect_tts_socket(c.keys_in_use->tts), bell_, false));
    }

    std::optional<Failure> on_socket_ready(Connection& c) {
        auto result = std::move(*c.socket->take());
        c.socket.reset();
        if (result) {
            soniox::resume_tts_connection(c.tts, std::move(*result));
            c.resumed_at = Clock::now();
            base::log_info(log_target, "{}: the synthesis connection goes on on a new socket", side_text());
            // The page drops a connection problem it showed once it hears the direction is connected.
            if (std::exchange(c.socket_failure_shown, false)) {
                send_event(ctx_.events, ConnectionEvent{ctx_.config.side, true});
            }
            return std::nullopt;
        }
        const std::string text = result.error().one_line();
        const auto kind = classify_error(text);
        // A key or a request the service refuses will not do better on the next socket: the direction
        // fails as a whole, and reconnects with fresh keys or stops.
        if (kind == ErrorKind::auth || soniox::is_refused_request(result.error())) {
            return Failure{result.error().context("speech synthesis connection closed"), Link::synthesis};
        }
        const auto delay = replace_backoff_.next_delay();
        base::log_warn(log_target, "{}: a new synthesis connection failed: {} (next attempt in {} ms)", side_text(),
                       text, delay.count());
        send_event(ctx_.events, ErrorEvent{ctx_.config.side, kind, text});
        c.socket_failure_shown = true;
        c.socket_due = Clock::now() + delay;
        return std::nullopt;
    }

    static void cancel_pending_speech(Connection& c) {
        for (auto& stream : c.pending) soniox::cancel_tts_stream(stream);
    }

    // The switch-over check; an outcome only when the task must leave the loop.
    asio::awaitable<std::optional<Outcome>> on_tick(Connection& c) {
        const auto now = Clock::now();
        if (now - connected_at_ >= ctx_.timings.stable_connection) recognition_backoff_.succeeded();
        // Paused speech is discarded as it comes: the service need not go on making it.
        if (ctx_.switches.paused->load()) cancel_pending_speech(c);
        update_status(c.segment, !c.pending.empty());
        prune_retired_sessions(c.retired, now, ctx_.timings.retired_kept_for);
        if (auto failure = synthesis_gone_idle(c)) co_return Outcome{std::move(*failure)};
        replace_interrupted_synthesis(c, now);

        if (c.ready && !c.recovery && (c.segment.quiet() || now - c.ready_at > ctx_.timings.switch_after_ready)) {
            auto ready = std::move(*c.ready);
            c.ready.reset();
            put_sender(packet_sender(ready.stt.input));
            auto old_input = std::move(c.current.input);
            if (!co_await retire_stt_input(old_input, ctx_.stop, bell_, ctx_.timings.retire_send_limit)) {
                co_return Outcome{Stopped{}};
            }
            old_input.close();
            if (!c.retiring) c.retiring.emplace(std::move(c.current.responses));
            // With a session already retiring, the one being replaced now is dropped unheard.
            c.current = std::move(ready.stt);
            c.session_start = Clock::now();
            c.replied = false;
            c.finalised_ms = 0;
            // An interrupted synthesis connection keeps its streams: its next socket takes the renewed key.
            if (!soniox::tts_connection_interrupted(c.tts)) {
                c.retired.push_back({std::move(c.tts), Clock::now()});
                c.tts = std::move(ready.tts);
            }
            base::log_info(log_target, "{}: switched to renewed keys", side_text());
        }

        if (c.retiring && !c.retired.empty() &&
            Clock::now() - c.retired.back().retired_at > ctx_.timings.retiring_for) {
            if (auto failure = end_retiring(c)) co_return Outcome{std::move(*failure)};
        }
        co_return std::nullopt;
    }

    void put_sender(audio::PacketSender sender) {
        audio::PacketSender old;
        {
            std::lock_guard lock(ctx_.recognition->mutex);
            old = std::move(ctx_.recognition->sender);
            ctx_.recognition->sender = std::move(sender);
        }
    }

    void set_connected(bool connected) {
        std::lock_guard lock(ctx_.status->mutex);
        ctx_.status->status.connected = connected;
    }

    void update_status_idle() { update_status(OpenSegment{}, false); }

    void update_status(const OpenSegment& segment, bool streams_pending) {
        StatusReadings r;
        r.input_level = ctx_.input_level->load(std::memory_order_relaxed);
        r.speech_buffered_ms = audio::speech_buffered_ms(ctx_.synthesis);
        r.input_ok = ctx_.input_ok->load(std::memory_order_relaxed);
        r.output_ok = ctx_.output_ok->load(std::memory_order_relaxed);
        r.output_level = ctx_.output_level->load(std::memory_order_relaxed);
        r.muted = ctx_.switches.muted->load();
        r.paused = ctx_.switches.paused->load();
        r.bypass = ctx_.switches.bypass->load();
        r.echo_guard = ctx_.switches.echo_guard->load();
        r.sent_packets = ctx_.stats->sent_packets.load();
        r.gated_packets = ctx_.stats->gated_packets.load();
        r.dropped_packets = ctx_.stats->dropped_packets.load();
        r.last_speech_ms = ctx_.stats->last_speech_ms.load();
        auto out = evaluate_status(tracker_, segment, streams_pending, r, Clock::now(), ctx_.timings);
        if (out.echo_guard) ctx_.switches.echo_guard->store(*out.echo_guard);
        {
            std::lock_guard lock(ctx_.status->mutex);
            const bool connected = ctx_.status->status.connected;
            ctx_.status->status = out.status;
            ctx_.status->status.connected = connected;
        }
        if (out.device_event) send_event(ctx_.events, std::move(*out.device_event));
    }

    DirectionTaskContext ctx_;
    Executor executor_;
    std::shared_ptr<base::Doorbell> bell_ = std::make_shared<base::Doorbell>();
    base::FairPick<PhaseEvent, phase_event_count> phase_pick_;
    base::FairPick<ServeEvent, serve_event_count> serve_pick_;
    StatusTracker tracker_;
    std::uint64_t counter_ = 1;
    ReconnectBackoff recognition_backoff_{ctx_.timings};
    ReconnectBackoff synthesis_backoff_{ctx_.timings};
    ReplaceBackoff replace_backoff_{ctx_.timings};
    Clock::time_point connected_at_{};
};

}  // namespace

asio::awaitable<base::Result<SessionPair>> connect_sessions(soniox::SttConfig config, SharedKeyPair keys,
                                                            soniox::TtsLimits limits) {
    const auto ex = co_await asio::this_coro::executor;
    auto bell = std::make_shared<base::Doorbell>();
    auto stt = Pending<base::Result<soniox::SttSession>>::spawn(ex, soniox::connect_stt(keys->stt, std::move(config)),
                                                                bell, false);
    auto tts = Pending<base::Result<soniox::TtsConnection>>::spawn(
        ex, soniox::connect_tts(keys->tts, {.limits = limits}), bell, false);
    std::optional<base::Result<soniox::SttSession>> stt_result;
    std::optional<base::Result<soniox::TtsConnection>> tts_result;
    // Neither outcome always wins a tie: a failure of either ends the attempt at once.
    enum class Attempt { recognition, synthesis };
    base::FairPick<Attempt, 2> pick;
    for (;;) {
        const auto done = pick.pick([&](Attempt a) {
            return a == Attempt::recognition ? !stt_result && stt.ready() : !tts_result && tts.ready();
        });
        if (!done) {
            if (stt_result && tts_result) co_return SessionPair{std::move(**stt_result), std::move(**tts_result)};
            co_await bell->wait();
            continue;
        }
        switch (*done) {
            case Attempt::recognition:
                stt_result = stt.take();
                if (!*stt_result) co_return std::unexpected(std::move(stt_result->error()));
                break;
            case Attempt::synthesis:
                tts_result = tts.take();
                if (!*tts_result) co_return std::unexpected(std::move(tts_result->error()));
                break;
        }
    }
}

asio::awaitable<bool> retire_stt_input(soniox::SttInputHandle& input, const base::StopToken& stop,
                                       const std::shared_ptr<base::Doorbell>& bell, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (const auto kind : {soniox::SttInput::Kind::finalize, soniox::SttInput::Kind::end}) {
        for (;;) {
            if (stop.stop_requested()) co_return false;
            const auto r = input.try_push(soniox::SttInput{kind, {}});
            if (r == base::PushResult::ok) break;
            if (r == base::PushResult::receiver_gone || Clock::now() >= deadline) co_return true;
            // A full queue rings nobody when room appears: look again shortly.
            co_await base::sleep_on_bell(bell, std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
        }
    }
    co_return true;
}

asio::awaitable<void> run_direction(DirectionTaskContext context) {
    DirectionTask task(std::move(context));
    co_await task.run();
}

}  // namespace vx::pipeline
