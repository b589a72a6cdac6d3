#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/doorbell.hpp"
#include "base/error.hpp"
#include "base/queue.hpp"
#include "base/secret.hpp"
#include "soniox/ws.hpp"

namespace vx::soniox {

inline constexpr const char* tts_default_url = "wss://tts-rt.soniox.com/tts-websocket";
inline constexpr const char* tts_url_variable = "VEXORANDEL_TTS_URL";

// What one stream is synthesised with.
struct TtsConfig {
    std::string model;
    std::string language;
    std::string voice;
    std::string audio_format;
    std::uint32_t sample_rate = 48000;
    std::optional<float> speed;
    std::optional<bool> reduce_silence;
};

// The given model (from data, as for recognition), pcm_f32le at 48 kHz, no speed, no silence reduction.
TtsConfig default_tts_config(std::string model, std::string language, std::string voice);

struct TtsAudio {
    std::vector<std::uint8_t> bytes;  // 32-bit float little-endian PCM, possibly none
};
struct TtsEnd {};
// One event of a stream: audio, the service's end of the stream, or an error ("Soniox TTS error <code>:
// <message>", "bad TTS audio: ...", and last "TTS connection closed").
using TtsEvent = std::variant<TtsAudio, TtsEnd, base::Error>;

// The streams one account may have open at once with the service, across every connection that shares
// it (both directions of a run, and the connections a key renewal replaced while they finish). A
// connection's writer takes a place for each service stream it starts and gives it back at the stream's
// end; without a place a stream waits, unsent, and the writer is woken when one frees. Any thread.
class TtsStreamBudget {
public:
    explicit TtsStreamBudget(std::size_t limit) : limit_(limit) {}
    TtsStreamBudget(const TtsStreamBudget&) = delete;
    TtsStreamBudget& operator=(const TtsStreamBudget&) = delete;

    // A place, or false; then `waiter` rings when one is given back.
    bool try_take(const std::shared_ptr<base::Doorbell>& waiter);
    void give_back(std::size_t places = 1);
    std::size_t in_use() const;
    std::size_t limit() const { return limit_; }
    std::size_t most_in_use() const;

private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::size_t most_ = 0;
    std::vector<std::weak_ptr<base::Doorbell>> waiters_;
};

// The service's limits on synthesis streams and how this client keeps within them: a stream beyond
// `streams_per_connection`, or beyond the places of a shared `budget`, waits, unsent, until an earlier
// one has ended; a stream still open after `stream_time` is ended and its later text goes on in a new
// stream of the service ("vx-<n>.2", ...), whose audio follows on the same event queue. The service
// ends streams at 2 minutes; ending ours earlier leaves time for the last text's audio. A stream the
// service refuses as too many at once (429, before any audio) is started again, with all its text, in a
// new service stream once a place is free and its delay has passed: `busy_retry_after` the first time,
// doubled after each refusal up to `busy_retry_most`. The account's other streams end in a while, so it
// keeps trying while the sentence is still worth saying: for `busy_retry_for` from its first refusal;
// only then does its caller see the error. A stream the service says it cannot continue (503) is started
// again the same way after `busy_retry_after`, up to `stopped_restarts` times.
struct TtsLimits {
    std::size_t streams_per_connection = 5;
    std::chrono::milliseconds stream_time{std::chrono::seconds(100)};
    std::shared_ptr<TtsStreamBudget> budget{};
    std::chrono::milliseconds busy_retry_after{std::chrono::milliseconds(500)};
    std::chrono::milliseconds busy_retry_most{std::chrono::seconds(2)};
    std::chrono::milliseconds busy_retry_for{std::chrono::seconds(10)};
    unsigned stopped_restarts = 3;
};

// The wait before a refused stream's next attempt, after `refusals` refusals (1 or more).
std::chrono::milliseconds tts_busy_retry_delay(const TtsLimits& limits, unsigned refusals);

// One request to the writer task: a new stream (with its configuration) or a text piece of one.
struct TtsRequest {
    std::uint64_t stream = 0;  // the n of "vx-<n>"
    std::optional<TtsConfig> start;
    std::string text;
    bool text_end = false;
    bool cancel = false;  // its speech is no longer wanted
};

// A stream of the service under way, and which of the caller's streams it carries.
struct TtsWire {
    std::uint64_t stream = 0;
    bool continued = false;  // ended by the writer at the time limit: the caller's stream goes on
    bool spoke = false;      // some audio came
    // To be started again with its text: refused as too many at once before any audio, or the service
    // could not continue it (503).
    bool restart = false;
    bool may_retry_busy = false;     // a refusal as too many at once may still be retried
    bool may_retry_stopped = false;  // so may a stream the service could not continue
    bool busy = false;               // it is to start again after a refusal as too many at once
    // Lost with the connection's socket: started again on its replacement at once, not counted as a refusal.
    bool lost_with_socket = false;
};

// What the connection record, the stream handles and the two tasks share. Everything but the atomics
// is under `mutex`, which is never held while waiting.
struct TtsShared {
    std::mutex mutex;
    std::map<std::string, base::Sender<TtsEvent>> streams;  // the caller's streams, by id
    std::map<std::string, TtsWire> wires;                   // the service's streams, by their own id
    std::vector<TtsWire> ended_wires;                       // terminated, for the writer to free
    std::vector<std::uint64_t> failed_streams;              // the service failed them: send them nothing more
    // Written under `mutex`, so that no stream is registered after the final drain.
    std::atomic<bool> open{true};  // false for good once a task ended or the service failed the connection
    // Why the service ended the connection: its first error of the whole connection, else a stream's
    // error that was its last word before it closed the connection.
    std::optional<base::Error> failure;
    // The service could not continue the connection (503): its socket is gone, the caller's streams wait,
    // with their text, for a replacement socket (`replacement`) or for `abandoned`.
    std::atomic<bool> interrupted{false};
    std::optional<base::Error> interruption;  // the service's words
    std::optional<WsConnection> replacement;
    bool abandoned = false;
    std::atomic<std::uint64_t> next_id{1};
    std::shared_ptr<base::Doorbell> writer_bell = std::make_shared<base::Doorbell>();
};

// One synthesis connection; streams are multiplexed on it. Dropping it and every stream handle ends
// the writer task, which closes the socket.
struct TtsConnection {
    base::Sender<TtsRequest> writer;
    std::shared_ptr<TtsShared> shared;
};

struct TtsStream {
    std::string id;  // "vx-<n>", n from 1 on each connection
    base::Sender<TtsRequest> writer;
    base::Receiver<TtsEvent> events;  // ends after End or after the connection's final error
    std::uint64_t number = 0;         // n
    bool cancelled = false;           // cancel_tts_stream was called
};

struct TtsConnectOptions {
    WsOptions ws{};
    std::chrono::milliseconds keepalive_period{std::chrono::seconds(25)};
    TtsLimits limits{};
};

// $VEXORANDEL_TTS_URL when set, valid UTF-8 and not empty, else the built-in address.
std::string tts_url();

// Connects to tts_url() and starts the writer and reader tasks (detached). Errors: those of
// connect_websocket, unchanged.
boost::asio::awaitable<base::Result<TtsConnection>> connect_tts(base::Secret key, TtsConnectOptions options = {});
boost::asio::awaitable<base::Result<TtsConnection>> connect_tts_to(std::string url, base::Secret key,
                                                                   TtsConnectOptions options = {});
// Sets a synthesis connection up on an open socket: split, queues, both tasks.
TtsConnection start_tts_connection(WsConnection connection,
                                   std::chrono::milliseconds keepalive_period = std::chrono::seconds(25),
                                   TtsLimits limits = {});

// Registers a new stream and queues its start message; "TTS connection closed" when the connection
// is no longer open, with tts_connection_failure as cause when the service said why. Never waits.
base::Result<TtsStream> start_tts_stream(TtsConnection& connection, const TtsConfig& config);
// Queues one text piece; the last one has `text_end`. "TTS connection closed" once the writer is gone.
base::Status send_tts_text(TtsStream& stream, std::string_view text, bool text_end);
// Its speech is no longer wanted (a pause, a stop): the service is asked to cancel the stream, which it
// ends without further audio; text still waiting for it is dropped, later text too. Its queue then ends
// with TtsEnd. Harmless when the stream has ended or the connection is gone.
void cancel_tts_stream(TtsStream& stream);
bool tts_connection_open(const TtsConnection& connection);
// The service could not continue the connection (error 503, of the whole connection or of a stream
// followed by its close): the connection is still open to its caller, its streams keep their text and
// wait, and new ones are taken, until a new socket resumes it. What the service said is `*why`.
bool tts_connection_interrupted(const TtsConnection& connection, std::optional<base::Error>* why = nullptr);
// A new socket to the synthesis service for an interrupted connection (tts_url(), that key).
boost::asio::awaitable<base::Result<WsConnection>> connect_tts_socket(base::Secret key, WsOptions options = {});
// Goes on on `socket`: every stream that was under way starts again there with all its text, then the
// streams that waited. Dropped when the connection has ended meanwhile.
void resume_tts_connection(TtsConnection& connection, WsConnection socket);
// Nobody will resume it: its streams end with "TTS connection closed" and the connection closes.
void abandon_tts_connection(TtsConnection& connection);
// Why the service ended the connection, when it said so: its error of the whole connection (a refused
// key), or a stream's error (an exhausted balance) after which it closed the connection.
std::optional<base::Error> tts_connection_failure(const TtsConnection& connection);

// The message texts, for tests and for callers that build their own connection. A speed is sent
// within the service's 0.7 to 1.3, and not at all when it is not a number.
std::string tts_start_message(std::string_view stream_id, const TtsConfig& config);
std::string tts_text_message(std::string_view stream_id, std::string_view text, bool text_end);
std::string tts_cancel_message(std::string_view stream_id);
inline constexpr std::string_view tts_keepalive_message = R"({"keep_alive":true})";

// Writer: turns the queued requests into messages within `limits` (see TtsLimits) and sends a
// keep-alive every `period` (the first one period after the start, not moved by other traffic). When the
// reader finds the connection interrupted it sends nothing, keeps taking requests and waits for a
// replacement socket, on which it starts its own reader. It ends when the queue ends, the connection is
// abandoned or a send fails on a connection that is not interrupted, then marks the connection closed
// and sends a close frame.
boost::asio::awaitable<void> tts_keepalive_task(WsSender ws, base::Receiver<TtsRequest> queue,
                                                std::shared_ptr<TtsShared> shared,
                                                std::chrono::milliseconds period = std::chrono::seconds(25),
                                                TtsLimits limits = {});
// Reader: routes each reply to its stream (error, audio, end in that order); an error without a
// stream id (or with an empty one, as the service's own libraries send it) concerns the whole connection: the service
// closes it after such an error, so it marks the connection no longer open before it goes to every open stream, and is
// kept as the connection's failure (the first one); so is a stream's error that the service's close frame follows with
// nothing but stream ends between. Drops unparseable replies, other replies without a stream and replies for unknown
// streams. When the socket ends every open stream gets "TTS connection closed" and its queue ends; but when the
// service said it cannot continue (503, of the whole connection, or of a stream followed by the close), the
// connection is interrupted instead: the service's streams under way are handed to the writer to be started again.
boost::asio::awaitable<void> tts_reader_task(WsReceiver ws, std::shared_ptr<TtsShared> shared);

base::Error tts_connection_closed();

}  // namespace vx::soniox
