#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/doorbell.hpp"
#include "base/error.hpp"
#include "base/queue.hpp"
#include "base/secret.hpp"
#include "soniox/replies.hpp"
#include "soniox/stt_config.hpp"
#include "soniox/ws.hpp"

namespace vx::soniox {

inline constexpr const char* stt_default_url = "wss://stt-rt.soniox.com/transcribe-websocket";
inline constexpr const char* stt_url_variable = "VEXORANDEL_STT_URL";
inline constexpr std::size_t stt_input_capacity = 20;
inline constexpr std::size_t stt_response_capacity = 256;

// One item for the sender task.
struct SttInput {
    enum class Kind { audio, finalize, end };
    Kind kind = Kind::audio;
    std::vector<std::uint8_t> bytes;  // audio only: one packet of 16 kHz mono s16le PCM, sent unchanged

    static SttInput audio(std::vector<std::uint8_t> pcm) { return {Kind::audio, std::move(pcm)}; }
    static SttInput finalize() { return {Kind::finalize, {}}; }
    static SttInput end() { return {Kind::end, {}}; }
};

// A reply, or the session's one and last error ("STT connection error: ...", "bad STT message: ...",
// "Soniox STT error <code>: <message>").
using SttItem = base::Result<SttResponse>;

// The input handle: copies are further senders; the queue stays open while any exists.
using SttInputHandle = base::Sender<SttInput>;

// The audio of a session kept for the next one, when the service cannot continue this one (503): the
// last `stt_kept_audio_bytes` it sent, and its input queue with what it has not sent yet. Once its
// reader has ended the session sends nothing more, so that the queue can go on in a new session with
// nothing lost and nothing out of order. Shared by the session's two tasks and its owner.
inline constexpr std::size_t stt_kept_audio_bytes = 5 * 32000;  // 5 s of 16 kHz 16-bit mono
struct SttCarryOver {
    std::mutex mutex;
    std::deque<std::vector<std::uint8_t>> sent;  // oldest first
    std::size_t kept_bytes = 0;                  // in `sent`
    std::uint64_t sent_bytes = 0;                // all the audio the session took, kept or not
    std::optional<base::Receiver<SttInput>> input;
    bool reader_ended = false;
    std::shared_ptr<base::Doorbell> sender_bell = std::make_shared<base::Doorbell>();
};

struct SttSession {
    SttInputHandle input;
    base::Receiver<SttItem> responses;
    std::shared_ptr<SttCarryOver> carry{};
};

// What a session left when it ended: the audio it sent from a given time on, as far as it kept it, and
// its input queue.
struct SttLeftover {
    std::vector<std::vector<std::uint8_t>> resend;  // oldest first
    base::Receiver<SttInput> unsent;
};

// Once the session's reader has ended: the audio it took from `from_ms` (counted in its own audio, as
// the service's replies count it) on, and its input queue. Nothing while the session runs or once taken.
std::optional<SttLeftover> take_stt_leftover(SttSession& session, std::int64_t from_ms);

struct SttTiming {
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds keepalive_after{5000};  // without audio or keep-alive
};

struct SttConnectOptions {
    WsOptions ws{};
    SttTiming timing;
};

// The address: $VEXORANDEL_STT_URL when set, valid UTF-8 and not empty, else the built-in one.
std::string stt_url();

// Connects to stt_url(), sends the configuration as the first frame and starts the sender and reader
// tasks (detached, on the connection's strand). Errors: those of connect_websocket, or the send failure.
boost::asio::awaitable<base::Result<SttSession>> connect_stt(base::Secret key, SttConfig config,
                                                             SttConnectOptions options = {});
boost::asio::awaitable<base::Result<SttSession>> connect_stt_to(std::string url, base::Secret key, SttConfig config,
                                                                SttConnectOptions options = {});
// A new session (at stt_url()) that goes on where an ended one stopped: it sends `leftover.resend`, then
// what the queue holds and gets; `input` is a sender of that queue. Errors: those of connect_stt.
boost::asio::awaitable<base::Result<SttSession>> resume_stt(base::Secret key, SttConfig config, SttLeftover leftover,
                                                            SttInputHandle input, SttConnectOptions options = {});
boost::asio::awaitable<base::Result<SttSession>> resume_stt_to(std::string url, base::Secret key, SttConfig config,
                                                               SttLeftover leftover, SttInputHandle input,
                                                               SttConnectOptions options = {});

// Waits for room. Error "STT session closed" once the sender task has ended.
boost::asio::awaitable<base::Status> send_audio(SttInputHandle& input, std::vector<std::uint8_t> bytes);
boost::asio::awaitable<base::Status> send_finalize(SttInputHandle& input);
boost::asio::awaitable<base::Status> send_end(SttInputHandle& input);

enum class TrySend { queued, full, closed };
// Never waits and takes no lock of its own: for the capture thread. The buffer is dropped unless queued;
// `closed` means "STT session closed".
TrySend try_send_audio(SttInputHandle& input, std::vector<std::uint8_t> bytes);

// The next reply or the final error; nothing once the reader has ended and everything was taken.
boost::asio::awaitable<std::optional<SttItem>> recv(SttSession& session);

base::Error stt_session_closed();

// The two tasks of a session, for callers that set a session up themselves.
// Sender: audio as binary frames, {"type":"finalize"}, {"type":"keepalive"} after `keepalive_after`
// without audio or keep-alive (checked every tick); on End or when every input handle is gone it sends
// the empty text frame and ends. A failed send ends it at once.
boost::asio::awaitable<void> stt_sender_task(WsSender ws, base::Receiver<SttInput> input, SttTiming timing = {});
// The same, taking its input from `carry` and keeping what it sends there; it sends `first` before the
// queue, and stops as soon as the session's reader has ended.
boost::asio::awaitable<void> stt_sender_task(WsSender ws, std::shared_ptr<SttCarryOver> carry, SttTiming timing,
                                             std::vector<std::vector<std::uint8_t>> first);
// Reader: forwards replies in order, waiting for room (back-pressure); ends after `finished`, after its
// one error, on a close frame, or when the responses' receiver is gone. With `carry`, it marks there that
// it ended before its last item goes out.
boost::asio::awaitable<void> stt_reader_task(WsReceiver ws, base::Sender<SttItem> responses,
                                             std::shared_ptr<SttCarryOver> carry = nullptr);

}  // namespace vx::soniox
