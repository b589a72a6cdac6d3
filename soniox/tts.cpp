#include "soniox/tts.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/doorbell.hpp"
#include "base/json.hpp"
#include "base/wait.hpp"
#include "soniox/base64.hpp"
#include "soniox/replies.hpp"
#include "soniox/ws_url.hpp"

namespace vx::soniox {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

void append_json_string(std::string& out, std::string_view text) {
    // Text from the service has passed a UTF-8 check already; anything else is replaced, never refused.
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_key(std::string& out, std::string_view key) {
    out += out.size() == 1 ? "\"" : ",\"";
    out += key;
    out += "\":";
}

}  // namespace

base::Error tts_connection_closed() { return base::Error("TTS connection closed"); }

bool TtsStreamBudget::try_take(const std::shared_ptr<base::Doorbell>& waiter) {
    std::lock_guard lock(mutex_);
    if (used_ < limit_) {
        ++used_;
        most_ = std::max(most_, used_);
        return true;
    }
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
    const bool known = std::any_of(waiters_.begin(), waiters_.end(), [&](const auto& w) { return w.lock() == waiter; });
    if (!known) waiters_.push_back(waiter);
    return false;
}

void TtsStreamBudget::give_back(std::size_t places) {
    std::vector<std::shared_ptr<base::Doorbell>> ring;
    {
        std::lock_guard lock(mutex_);
        used_ -= std::min(places, used_);
        for (const auto& w : waiters_) {
            if (auto bell = w.lock()) ring.push_back(std::move(bell));
        }
        waiters_.clear();
    }
    // Rung outside the lock: a woken writer may take a place at once.
    for (const auto& bell : ring) bell->ring();
}

std::size_t TtsStreamBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::size_t TtsStreamBudget::most_in_use() const {
    std::lock_guard lock(mutex_);
    return most_;
}

std::chrono::milliseconds tts_busy_retry_delay(const TtsLimits& limits, unsigned refusals) {
    auto delay = limits.busy_retry_after;
    for (unsigned i = 1; i < refusals && delay < limits.busy_retry_most; ++i) delay *= 2;
    return std::min(delay, std::max(limits.busy_retry_most, limits.busy_retry_after));
}

std::string tts_url() { return service_url(tts_url_variable, tts_default_url); }

TtsConfig default_tts_config(std::string model, std::string language, std::string voice) {
    return TtsConfig{std::move(model), std::move(language), std::move(voice), "pcm_f32le", 48000,
                     std::nullopt,     std::nullopt};
}

std::string tts_start_message(std::string_view stream_id, const TtsConfig& c) {
    std::string out = "{";
    append_key(out, "stream_id");
    append_json_string(out, stream_id);
    append_key(out, "model");
    append_json_string(out, c.model);
    append_key(out, "language");
    append_json_string(out, c.language);
    append_key(out, "voice");
    append_json_string(out, c.voice);
    append_key(out, "audio_format");
    append_json_string(out, c.audio_format);
    append_key(out, "sample_rate");
    out += std::to_string(c.sample_rate);
    if (c.speed && !std::isnan(*c.speed)) {
        append_key(out, "speed");
        out += base::float_text(std::clamp(*c.speed, 0.7F, 1.3F), true);
    }
    if (c.reduce_silence) {
        append_key(out, "reduce_silence");
        out += *c.reduce_silence ? "true" : "false";
    }
    out += "}";
    return out;
}

std::string tts_text_message(std::string_view stream_id, std::string_view text, bool text_end) {
    std::string out = "{";
    append_key(out, "stream_id");
    append_json_string(out, stream_id);
    append_key(out, "text");
    append_json_string(out, text);
    append_key(out, "text_end");
    out += text_end ? "true" : "false";
    out += "}";
    return out;
}

std::string tts_cancel_message(std::string_view stream_id) {
    std::string out = "{";
    append_key(out, "stream_id");
    append_json_string(out, stream_id);
    append_key(out, "cancel");
    out += "true}";
    return out;
}

asio::awaitable<base::Result<TtsConnection>> connect_tts(base::Secret key, TtsConnectOptions options) {
    co_return co_await connect_tts_to(tts_url(), std::move(key), options);
}

asio::awaitable<base::Result<TtsConnection>> connect_tts_to(std::string url, base::Secret key,
                                                            TtsConnectOptions options) {
    // Made apart from the co_await: g++ 12 mishandles arguments built inside a co_await expression.
    auto connecting = connect_websocket(std::move(url), std::move(key), options.ws);
    auto connection = co_await std::move(connecting);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    co_return start_tts_connection(std::move(*connection), options.keepalive_period, options.limits);
}

TtsConnection start_tts_connection(WsConnection connection, std::chrono::milliseconds keepalive_period,
                                   TtsLimits limits) {
    const auto executor = connection.executor();
    auto [ws_sender, ws_receiver] = std::move(connection).split();
    auto [writer, queue] = base::make_queue<TtsRequest>();
    auto shared = std::make_shared<TtsShared>();
    asio::co_spawn(executor,
                   tts_keepalive_task(std::move(ws_sender), std::move(queue), shared, keepalive_period, limits),
                   asio::detached);
    asio::co_spawn(executor, tts_reader_task(std::move(ws_receiver), shared), asio::detached);
    return TtsConnection{std::move(writer), std::move(shared)};
}

base::Result<TtsStream> start_tts_stream(TtsConnection& connection, const TtsConfig& config) {
    auto& shared = *connection.shared;
    auto [events_in, events] = base::make_queue<TtsEvent>();
    std::uint64_t n = 0;
    std::string id;
    {
        // The check and the registration under one lock with the final drain: a stream registered after
        // it would never hear that the connection is gone.
        std::lock_guard lock(shared.mutex);
        if (!shared.open.load()) {
            return std::unexpected(shared.failure ? shared.failure->context(tts_connection_closed().text())
                                                  : tts_connection_closed());
        }
        n = shared.next_id.fetch_add(1);
        id = fmt::format("vx-{}", n);
        // Registered before the start message can reach the service, so no reply for it is missed.
        shared.streams.insert_or_assign(id, std::move(events_in));
    }
    if (connection.writer.try_push(TtsRequest{n, config, {}, false}) != base::PushResult::ok) {
        return std::unexpected(tts_connection_closed());
    }
    return TtsStream{std::move(id), connection.writer, std::move(events), n};
}

base::Status send_tts_text(TtsStream& stream, std::string_view text, bool text_end) {
    if (stream.writer.try_push(TtsRequest{stream.number, std::nullopt, std::string(text), text_end}) !=
        base::PushResult::ok) {
        return std::unexpected(tts_connection_closed());
    }
    return {};
}

void cancel_tts_stream(TtsStream& stream) {
    if (std::exchange(stream.cancelled, true)) return;
    TtsRequest request;
    request.stream = stream.number;
    request.cancel = true;
    (void)stream.writer.try_push(std::move(request));
}

bool tts_connection_open(const TtsConnection& connection) { return connection.shared->open.load(); }

bool tts_connection_interrupted(const TtsConnection& connection, std::optional<base::Error>* why) {
    auto& shared = *connection.shared;
    if (!shared.interrupted.load()) return false;
    if (why) {
        std::lock_guard lock(shared.mutex);
        *why = shared.interruption;
    }
    return true;
}

asio::awaitable<base::Result<WsConnection>> connect_tts_socket(base::Secret key, WsOptions options) {
    // Made apart from the co_await: g++ 12 mishandles arguments built inside a co_await expression.
    auto connecting = connect_websocket(tts_url(), std::move(key), std::move(options));
    co_return co_await std::move(connecting);
}

void resume_tts_connection(TtsConnection& connection, WsConnection socket) {
    auto& shared = *connection.shared;
    {
        std::lock_guard lock(shared.mutex);
        if (!shared.open.load()) return;  // the socket closes as it goes
        shared.replacement.emplace(std::move(socket));
    }
    shared.writer_bell->ring();
}

void abandon_tts_connection(TtsConnection& connection) {
    auto& shared = *connection.shared;
    {
        std::lock_guard lock(shared.mutex);
        shared.abandoned = true;
    }
    shared.writer_bell->ring();
}

std::optional<base::Error> tts_connection_failure(const TtsConnection& connection) {
    std::lock_guard lock(connection.shared->mutex);
    return connection.shared->failure;
}

namespace {

// The writer's view of the caller's streams: which service stream carries each, and what waits for
// one. Only the writer task touches it; what the reader needs is in TtsShared. Every step costs in
// proportion to the streams under way, never to all the streams that wait.
class StreamPlan {
public:
    StreamPlan(WsSender& ws, TtsShared& shared, TtsLimits limits) : ws_(ws), shared_(shared), limits_(limits) {}

    // Each returns false when a send failed, which ends the writer.
    asio::awaitable<bool> take(TtsRequest request) {
        if (request.start) {
            Planned p;
            p.config = std::move(*request.start);
            planned_.emplace(request.stream, std::move(p));
            waiting_.insert(request.stream);
            co_return true;
        }
        const auto it = planned_.find(request.stream);
        if (it == planned_.end()) co_return true;  // the service has ended that stream
        Planned& p = it->second;
        if (request.cancel) co_return co_await cancel(it);
        if (p.text_ended || p.failed) co_return true;  // nothing follows an end of text or a failure
        if (p.wire && !p.wire_ending && Clock::now() - p.wire_started >= limits_.stream_time) {
            const bool ended = co_await end_wire(it->first, p);
            if (!ended) co_return false;
        }
        if (p.wire && !p.wire_ending) {
            if (request.text_end) ended_text(request.stream, p);
            p.sent.push_back(Piece{request.text, request.text_end});
            std::string message = tts_text_message(*p.wire, request.text, request.text_end);
            const bool sent = co_await send(std::move(message));
            co_return sent;
        }
        p.held_text = p.held_text || !request.text.empty();
        p.held.push_back(Piece{std::move(request.text), request.text_end});
        settle(it);
        co_return true;
    }

    void take_ended_wires() {
        std::vector<TtsWire> ended;
        std::vector<std::uint64_t> failed;
        {
            std::lock_guard lock(shared_.mutex);
            ended.swap(shared_.ended_wires);
            failed.swap(shared_.failed_streams);
        }
        for (const auto n : failed) {
            if (const auto it = planned_.find(n); it != planned_.end()) it->second.failed = true;
        }
        for (const auto& wire : ended) {
            --active_;
            if (limits_.budget) limits_.budget->give_back();
            on_wire_.erase(wire.stream);
            const auto it = planned_.find(wire.stream);
            if (it == planned_.end()) continue;
            if (!wire.continued && !wire.restart) {
                planned_.erase(it);  // the reader has delivered its end
                continue;
            }
            Planned& p = it->second;
            if (wire.restart && (p.cancelled || p.failed)) {
                // Its speech is no longer wanted, or its caller heard its error: it ends here.
                end_caller_stream(it->first);
                planned_.erase(it);
                continue;
            }
            if (wire.restart) {
                // Everything that went to that service stream goes again, first, in the next one.
                p.held.insert(p.held.begin(), p.sent.begin(), p.sent.end());
                p.held_text = std::any_of(p.held.begin(), p.held.end(), [](const Piece& x) { return !x.text.empty(); });
                p.text_ended = false;
                const auto now = Clock::now();
                if (wire.busy) {
                    if (p.busy_refusals++ == 0) p.first_refused_at = now;
                    p.retry_at = now + tts_busy_retry_delay(limits_, p.busy_refusals);
                } else if (!wire.lost_with_socket) {
                    ++p.stopped_restarts;
                    p.retry_at = now + limits_.busy_retry_after;
                }
            }
            p.sent.clear();
            p.wire.reset();
            p.wire_ending = false;
            settle(it);
        }
    }

    // The places this connection's service streams still hold, when the connection ends.
    void give_back_places() {
        take_ended_wires();
        if (limits_.budget && active_ > 0) limits_.budget->give_back(active_);
        active_ = 0;
    }

    // Ends the service streams that reached the time limit and opens service streams for what waits,
    // the oldest caller's stream first, while there is room.
    asio::awaitable<bool> run_due() {
        const auto now = Clock::now();
        const std::vector<std::uint64_t> on_wire(on_wire_.begin(), on_wire_.end());
        for (const auto n : on_wire) {
            Planned& p = planned_.at(n);
            if (now - p.wire_started < limits_.stream_time) continue;
            const bool ended = co_await end_wire(n, p);
            if (!ended) co_return false;
        }
        for (auto it = delayed_.begin(); it != delayed_.end();) {
            if (planned_.at(*it).retry_at > now) {
                ++it;
                continue;
            }
            waiting_.insert(*it);
            it = delayed_.erase(it);
        }
        while (active_ < limits_.streams_per_connection && !waiting_.empty()) {
            if (limits_.budget && !limits_.budget->try_take(shared_.writer_bell)) break;
            const auto n = *waiting_.begin();
            waiting_.erase(waiting_.begin());
            const bool opened = co_await open_wire(n, planned_.at(n));
            if (!opened) co_return false;
        }
        co_return true;
    }

    // When the next service stream reaches the time limit.
    std::optional<Clock::time_point> next_due() const {
        std::optional<Clock::time_point> due;
        for (const auto n : on_wire_) {
            const auto at = planned_.at(n).wire_started + limits_.stream_time;
            if (!due || at < *due) due = at;
        }
        for (const auto n : delayed_) {
            const auto at = planned_.at(n).retry_at;
            if (!due || at < *due) due = at;
        }
        return due;
    }

private:
    struct Piece {
        std::string text;
        bool text_end = false;
    };
    struct Planned {
        TtsConfig config;
        std::deque<Piece> held;  // waiting for a service stream
        bool held_text = false;  // some held piece is not empty
        std::optional<std::string> wire;
        Clock::time_point wire_started{};
        bool wire_ending = false;      // text_end sent at the time limit, terminated not yet seen
        bool text_ended = false;       // the caller's own end of text went out: the service ends the stream
        std::deque<Piece> sent;        // what went to the current service stream, to go again if it is refused
        Clock::time_point retry_at{};  // a refused stream starts again no sooner
        unsigned busy_refusals = 0;
        Clock::time_point first_refused_at{};
        unsigned stopped_restarts = 0;
        bool failed = false;     // the service said this stream failed: it gets no more text
        bool cancelled = false;  // its speech is no longer wanted
        bool begun = false;
        unsigned wires_used = 0;
    };

    // The text is owned here: g++ 12 mishandles temporaries inside a co_await expression.
    asio::awaitable<bool> send(std::string text) {
        const auto sent = co_await ws_.send_text(text);
        co_return sent.has_value();
    }

    asio::awaitable<bool> open_wire(std::uint64_t n, Planned& p) {
        std::string wire = p.wires_used == 0 ? fmt::format("vx-{}", n) : fmt::format("vx-{}.{}", n, p.wires_used + 1);
        ++p.wires_used;
        ++active_;
        on_wire_.insert(n);
        p.begun = true;
        p.wire = wire;
        p.wire_started = Clock::now();
        p.wire_ending = false;
        {
            std::lock_guard lock(shared_.mutex);
            TtsWire record{n};
            record.may_retry_busy = p.busy_refusals == 0 ? limits_.busy_retry_for.count() > 0
                                                         : Clock::now() - p.first_refused_at < limits_.busy_retry_for;
            record.may_retry_stopped = p.stopped_restarts < limits_.stopped_restarts;
            if (shared_.interrupted.load()) {
                // The reader has already handed over the streams of the lost socket: this one goes with them.
                record.restart = true;
                record.lost_with_socket = true;
                shared_.ended_wires.push_back(record);
            } else {
                shared_.wires.insert_or_assign(wire, record);
            }
        }
        auto held = std::move(p.held);
        p.held.clear();
        p.held_text = false;
        if (!held.empty() && held.back().text_end) ended_text(n, p);
        p.sent.assign(held.begin(), held.end());
        std::string start = tts_start_message(wire, p.config);
        bool sent = co_await send(std::move(start));
        for (const auto& piece : held) {
            if (!sent) break;
            std::string message = tts_text_message(wire, piece.text, piece.text_end);
            sent = co_await send(std::move(message));
        }
        co_return sent;
    }

    // A stream under way is cancelled with the service, which ends it; one waiting for a service stream
    // ends here at once, unsent.
    asio::awaitable<bool> cancel(std::map<std::uint64_t, Planned>::iterator it) {
        Planned& p = it->second;
        const std::uint64_t n = it->first;
        if (p.cancelled) co_return true;
        p.cancelled = true;
        p.held.clear();
        p.held_text = false;
        p.sent.clear();
        waiting_.erase(n);
        delayed_.erase(n);
        if (p.wire) {
            on_wire_.erase(n);
            p.text_ended = true;  // nothing more goes to it
            {
                std::lock_guard lock(shared_.mutex);
                // A stream ended at the time limit: its caller's stream ends with this one.
                if (const auto w = shared_.wires.find(*p.wire); w != shared_.wires.end()) w->second.continued = false;
            }
            std::string message = tts_cancel_message(*p.wire);
            const bool sent = co_await send(std::move(message));
            co_return sent;
        }
        end_caller_stream(n);
        planned_.erase(it);
        co_return true;
    }

    // The caller's stream `n` ends, when it has not yet.
    void end_caller_stream(std::uint64_t n) {
        std::lock_guard lock(shared_.mutex);
        if (const auto s = shared_.streams.find(fmt::format("vx-{}", n)); s != shared_.streams.end()) {
            s->second.try_push(TtsEnd{});
            shared_.streams.erase(s);
        }
    }

    // The caller's end of text is on its way: the service ends this stream when it has spoken it, so
    // the time limit no longer applies (a second end of text would leave the caller's stream open for
    // good once the service's end came, taken for the end of a part).
    void ended_text(std::uint64_t n, Planned& p) {
        p.text_ended = true;
        on_wire_.erase(n);
    }

    asio::awaitable<bool> end_wire(std::uint64_t n, Planned& p) {
        p.wire_ending = true;
        on_wire_.erase(n);
        {
            std::lock_guard lock(shared_.mutex);
            const auto it = shared_.wires.find(*p.wire);
            if (it == shared_.wires.end()) co_return true;  // already terminated; its end is on its way here
            it->second.continued = true;
        }
        std::string message = tts_text_message(*p.wire, "", true);
        const bool sent = co_await send(std::move(message));
        co_return sent;
    }

    // A stream between service streams: it waits for one when it has text to say, and ends at once
    // when its text ended with nothing more to say.
    void settle(std::map<std::uint64_t, Planned>::iterator it) {
        const Planned& p = it->second;
        if (p.wire || !p.begun) return;
        if (p.held_text) {
            if (p.retry_at > Clock::now()) {
                delayed_.insert(it->first);
            } else {
                waiting_.insert(it->first);
            }
            return;
        }
        if (p.held.empty() || !p.held.back().text_end) return;
        end_caller_stream(it->first);
        planned_.erase(it);
    }

    WsSender& ws_;
    TtsShared& shared_;
    TtsLimits limits_;
    std::map<std::uint64_t, Planned> planned_;  // by number
    std::set<std::uint64_t> waiting_;           // want a service stream; the oldest first
    std::set<std::uint64_t> delayed_;           // refused as too many at once: wait for their retry time
    std::set<std::uint64_t> on_wire_;           // carried by a service stream not yet ending
    std::size_t active_ = 0;                    // service streams started and not yet terminated
};

}  // namespace

namespace {

// The replacement socket for an interrupted connection, when one came; nothing when there is none yet
// or the connection was abandoned (`abandoned` then true).
std::optional<WsConnection> take_replacement(TtsShared& shared, bool& abandoned) {
    std::lock_guard lock(shared.mutex);
    abandoned = shared.abandoned;
    if (abandoned) return std::nullopt;
    auto socket = std::move(shared.replacement);
    shared.replacement.reset();
    return socket;
}

bool cannot_continue(std::int64_t code) { return code == 503; }

}  // namespace

asio::awaitable<void> tts_keepalive_task(WsSender ws, base::Receiver<TtsRequest> queue,
                                         std::shared_ptr<TtsShared> shared, std::chrono::milliseconds period,
                                         TtsLimits limits) {
    auto bell = shared->writer_bell;
    queue.attach(bell);
    const auto executor = co_await asio::this_coro::executor;
    base::BellTimer ticker(executor, bell);
    StreamPlan plan(ws, *shared, limits);
    // The tick due at the start is consumed: the first keep-alive goes out one period later.
    auto next_tick = Clock::now() + period;
    auto armed = next_tick;
    ticker.ring_at(armed);
    // A send failed: the reader tells, when the socket ends, whether the connection is interrupted or over.
    bool send_failed = false;
    bool aborted = false;
    for (;;) {
        plan.take_ended_wires();
        if (shared->interrupted.load()) {
            // The service has left the socket: no close handshake. Nothing is sent until a new one comes.
            if (!std::exchange(aborted, true)) ws.abort();
            bool abandoned = false;
            if (auto socket = take_replacement(*shared, abandoned)) {
                const auto socket_executor = socket->executor();
                auto halves = std::move(*socket).split();
                ws = std::move(halves.sender);
                {
                    std::lock_guard lock(shared->mutex);
                    shared->interrupted.store(false);
                }
                asio::co_spawn(socket_executor, tts_reader_task(std::move(halves.receiver), shared), asio::detached);
                aborted = false;
                send_failed = false;
                next_tick = Clock::now() + period;
                continue;
            }
            if (abandoned) break;
            if (auto request = queue.try_pop()) {
                // Every stream waits for a service stream now: this only plans, and sends nothing that counts.
                (void)co_await plan.take(std::move(*request));
                continue;
            }
            if (queue.ended()) break;
            co_await bell->wait();
            continue;
        }
        if (send_failed) {
            if (!shared->open.load() || queue.ended()) break;
            co_await bell->wait();
            continue;
        }
        const bool due_done = co_await plan.run_due();
        if (!due_done) {
            send_failed = true;
            continue;
        }
        if (auto request = queue.try_pop()) {
            const bool taken = co_await plan.take(std::move(*request));
            if (!taken) {
                send_failed = true;
                continue;
            }
            // A request held back sends nothing and so never suspends: give the reader its turn, or a
            // quick caller could keep it from ever seeing the connection end.
            co_await asio::post(executor, asio::use_awaitable);
            continue;
        }
        if (queue.ended()) break;
        const auto now = Clock::now();
        if (now >= next_tick) {
            while (next_tick <= now) next_tick += period;
            const auto sent = co_await ws.send_text(tts_keepalive_message);
            if (!sent) send_failed = true;
            continue;
        }
        const auto due = std::min(next_tick, plan.next_due().value_or(next_tick));
        if (due != armed) {
            armed = due;
            ticker.ring_at(armed);
        }
        co_await bell->wait();
    }
    // With no reader left (an interrupted connection), the streams hear the end from here.
    std::map<std::string, base::Sender<TtsEvent>> left;
    bool interrupted = false;
    std::optional<WsConnection> unused;
    {
        std::lock_guard lock(shared->mutex);
        shared->open.store(false);
        interrupted = shared->interrupted.load();
        if (interrupted) {
            left.swap(shared->streams);
            shared->wires.clear();
        }
        unused = std::move(shared->replacement);
        shared->replacement.reset();
    }
    plan.give_back_places();
    for (auto& [id, events_in] : left) events_in.try_push(tts_connection_closed());
    if (!interrupted) co_await ws.close();
}

asio::awaitable<void> tts_reader_task(WsReceiver ws, std::shared_ptr<TtsShared> shared) {
    std::vector<TtsEvent> events;
    // The latest error of a stream with nothing but stream ends after it: when the service then closes
    // the connection, that error (an exhausted balance, say) is why.
    std::optional<base::Error> last_word;
    bool last_word_stops = false;  // that error says the service cannot continue
    bool closed_by_service = false;
    // The service's error of the whole connection saying that it cannot continue it.
    std::optional<base::Error> interruption;
    for (;;) {
        auto message = co_await ws.read();
        if (!message || !*message) {
            closed_by_service = message.has_value();
            break;
        }
        if ((*message)->kind != WsMessageKind::text) continue;
        auto reply = parse_tts_response((*message)->data);
        if (!reply) continue;

        events.clear();
        if (reply->error_code) {
            events.emplace_back(base::Error(
                fmt::format("Soniox TTS error {}: {}", *reply->error_code, reply->error_message.value_or(""))));
            last_word = std::get<base::Error>(events.front());
            last_word_stops = cannot_continue(*reply->error_code);
        } else if (reply->audio || !reply->terminated) {
            last_word.reset();
        }
        if (!reply->stream_id || reply->stream_id->empty()) {
            if (events.empty()) continue;
            if (cannot_continue(*reply->error_code)) {
                // The service drops this socket: its streams go on with a new one, nothing is lost.
                interruption = std::get<base::Error>(events.front());
                break;
            }
            // An error of the whole connection (a refused key, for one) concerns every stream on it. The
            // connection counts as closed before any stream hears of it, so a caller that sees the error
            // and asks whether the connection is still open never races the close that follows.
            std::lock_guard lock(shared->mutex);
            shared->open.store(false);
            if (!shared->failure) shared->failure = std::get<base::Error>(events.front());
            for (auto& [id, events_in] : shared->streams) events_in.try_push(events.front());
            continue;
        }
        if (reply->audio) {
            auto bytes = decode_base64(*reply->audio);
            if (bytes) {
                events.emplace_back(TtsAudio{std::move(*bytes)});
            } else {
                events.emplace_back(std::move(bytes.error()).context("bad TTS audio"));
            }
        }

        bool wire_ended = false;
        {
            std::lock_guard lock(shared->mutex);
            const auto wire = shared->wires.find(*reply->stream_id);
            if (wire == shared->wires.end()) continue;
            TtsWire& record = wire->second;
            if (reply->audio) record.spoke = true;
            const bool busy = reply->error_code == 429 && !record.spoke;
            const bool stopped = reply->error_code && cannot_continue(*reply->error_code);
            if (((busy && record.may_retry_busy) || (stopped && record.may_retry_stopped)) && !record.continued) {
                // Too many streams at once, said before any audio, or a stream the service could not
                // continue: the writer starts it again later, so its caller hears neither this error nor
                // this stream's end. The service that closes the connection after "cannot continue" has
                // interrupted the whole connection.
                record.restart = true;
                record.busy = busy;
                events.clear();
                if (busy) last_word.reset();
            }
            if (reply->error_code && !record.restart) {
                shared->failed_streams.push_back(record.stream);
                wire_ended = true;  // the writer hears of it at once
            }
            const auto it = shared->streams.find(fmt::format("vx-{}", record.stream));
            if (it != shared->streams.end()) {
                for (auto& event : events) it->second.try_push(std::move(event));
            }
            if (reply->terminated) {
                // A stream the writer ended at the time limit goes on in another, as does one to be started
                // again: its caller sees no end.
                if (!record.continued && !record.restart && it != shared->streams.end()) {
                    it->second.try_push(TtsEnd{});
                    shared->streams.erase(it);
                }
                shared->ended_wires.push_back(wire->second);
                shared->wires.erase(wire);
                wire_ended = true;
            }
        }
        if (wire_ended) shared->writer_bell->ring();
    }
    if (!interruption && closed_by_service && last_word && last_word_stops) interruption = std::move(last_word);
    std::map<std::string, base::Sender<TtsEvent>> left;
    {
        std::lock_guard lock(shared->mutex);
        if (interruption && shared->open.load() && !shared->abandoned) {
            // The service's streams under way start again on the replacement socket, at once.
            for (auto& [id, record] : shared->wires) {
                record.restart = true;
                record.lost_with_socket = true;
                shared->ended_wires.push_back(record);
            }
            shared->wires.clear();
            shared->interruption = std::move(interruption);
            shared->interrupted.store(true);
        } else {
            shared->open.store(false);
            if (closed_by_service && !shared->failure) shared->failure = std::move(last_word);
            left.swap(shared->streams);
            shared->wires.clear();
        }
    }
    // The writer waits for this verdict after a failed send.
    shared->writer_bell->ring();
    for (auto& [id, events_in] : left) events_in.try_push(tts_connection_closed());
}

}  // namespace vx::soniox
