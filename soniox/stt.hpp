#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

struct SttSession {
    SttInputHandle input;
    base::Receiver<SttItem> responses;
};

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
// Reader: forwards replies in order, waiting for room (back-pressure); ends after `finished`, after its
// one error, on a close frame, or when the responses' receiver is gone.
boost::asio::awaitable<void> stt_reader_task(WsReceiver ws, base::Sender<SttItem> responses);

}  // namespace vx::soniox
