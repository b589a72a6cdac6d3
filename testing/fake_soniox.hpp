#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vx::fake {

// A model name each service of the fake knows by default; tests that build their own configuration
// use these.
inline constexpr const char* known_stt_model = "stt-rt-v5";
inline constexpr const char* known_tts_model = "tts-rt-v2";

// A stand-in for the speech service on loopback: real WebSocket (plain or TLS), bearer authorisation,
// the recognition and synthesis protocols with deterministic output, a log of every frame, and faults
// on demand. It runs on its own thread; every method may be called from any thread.
//
// Recognition ("/transcribe-websocket"): the first frame must be the configuration. Each 16-bit PCM
// packet louder than the silence threshold gives a provisional token; speech followed by the configured
// endpoint delay of silence gives the final tokens "speech<n>" (original) and "translation<n>"
// (translation) and "<end>"; {"type":"finalize"} gives the pending finals and "<fin>"; the empty frame
// gives the pending finals, {"finished":true} and a close frame.
// Synthesis ("/tts-websocket"): per stream a 440 Hz pcm_f32le tone of 10 ms per received character
// (at least 50 ms) in base64 chunks of 100 ms after "text_end", then "terminated"; "cancel" gives only
// "terminated".
// The service's published limits hold as it answers them: a configuration with an unknown key, a
// value out of range, a model it does not know ("Invalid model specified.") or a context past 8,000
// tokens is refused (error 400, then a close); at most 5 synthesis streams at once per
// connection and `tts_concurrent_streams` across all connections (error 429), a speed from 0.7 to 1.3 (error 400), and
// a stream still open after `tts_stream_limit` is ended (error 400); a failed stream gets its error and then only
// "terminated".
class FakeSpeechServer {
public:
    struct Tls {
        std::string certificate_chain_pem;
        std::string private_key_pem;
    };

    struct Options {
        std::string key = "test-key";  // expected after "Bearer "
        std::optional<Tls> tls{};
        std::uint16_t port = 0;                                               // 0: any free port
        std::chrono::milliseconds tts_stream_limit{std::chrono::minutes(2)};  // the service's cap per stream
        // The models the service offers; a retired one is simply no longer here.
        std::set<std::string> stt_models{known_stt_model, "stt-rt-v6"};
        std::set<std::string> tts_models{known_tts_model};
        // How long after a stream's end of text its speech and its end come (the service takes a
        // while for a long text); meanwhile the stream counts as open, and more text for it is refused.
        std::chrono::milliseconds tts_answer_delay{0};
        // Synthesis streams open at once across all connections (the service's default per organisation);
        // one more is refused with error 429.
        std::size_t tts_concurrent_streams = 3;
        // Set: recognition audio that runs further ahead of real time than this (counted from its
        // first packet) is refused (error 400, then a close), as a live feed must keep real time.
        std::optional<std::chrono::milliseconds> realtime_lead{};
    };

    static constexpr std::size_t tts_streams_per_connection = 5;
    static constexpr std::size_t max_context_tokens = 8000;

    // Faults; each applies to connections upgraded after it was set unless noted.
    struct Faults {
        bool never_upgrade = false;                      // accept TCP, then read nothing and answer nothing
        bool stop_reading = false;                       // after the first frame read nothing more (so no pongs either)
        std::optional<std::size_t> drop_after_frames{};  // drop TCP without a close frame after N frames
        std::optional<std::pair<std::int64_t, std::string>> stt_error_after_config{};  // error reply, then close
        bool tts_bad_base64 = false;            // audio chunks lose their padding
        bool tts_reply_unknown_stream = false;  // also reply for "unknown-1" before each stream's audio
        std::optional<std::pair<std::int64_t, std::string>> tts_error{};  // each stream fails with this at its text end
        // A wrong key passes the upgrade and its first frame is answered as the service does, with error
        // 401 and a close (for synthesis an error of the whole connection, without a stream id).
        bool bad_key_after_upgrade = false;
        // That endpoint refuses every key, the right one too, in the form above (HTTP 401 at the upgrade,
        // or the error reply after it): a key pair whose key is good for one service and not the other.
        enum class Endpoint { recognition, synthesis };
        std::optional<Endpoint> refuse_key_on{};
        // Each recognition session this old (from its configuration) answers its next audio with error
        // 503 ("Cannot continue request") and a close, as the service does when it must give a session up.
        std::optional<std::chrono::milliseconds> stt_cannot_continue_after{};
        // The next this many synthesis connections (counted from this call) meet their first end of text
        // with an error 503 of the whole connection, then a close; that stream gets no audio.
        std::size_t tts_cannot_continue_connections = 0;
        // A stream whose text holds this is refused alone (error 400), as a text the service cannot speak.
        std::optional<std::string> tts_refuse_text{};
    };

    struct Frame {
        std::chrono::steady_clock::time_point at;
        bool text = true;
        std::string data;
    };

    struct Connection {
        std::string path;
        std::string authorization;  // the header's bytes exactly as received
        bool upgraded = false;
        bool close_frame_received = false;
        bool ended = false;                // the connection is gone, one way or another
        std::size_t most_tts_streams = 0;  // synthesis streams open at once, at most
        std::vector<Frame> frames;
        std::vector<Frame> sent;  // text frames this server wrote, timed when the write completed
    };

    explicit FakeSpeechServer(Options options);
    ~FakeSpeechServer();
    FakeSpeechServer(const FakeSpeechServer&) = delete;
    FakeSpeechServer& operator=(const FakeSpeechServer&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:<port>/transcribe-websocket" (or wss://localhost with TLS), and the synthesis one.
    std::string stt_url() const;
    std::string tts_url() const;

    void set_faults(const Faults& faults);

    // Sends a raw text frame on an upgraded connection (index in accept order).
    void inject(std::size_t connection, std::string text);
    // Drops that connection's TCP without a close frame, or closes it with a close frame.
    void drop(std::size_t connection);
    void close(std::size_t connection);

    std::size_t tcp_accepts() const;
    // Synthesis streams that were open at once across all connections, at most.
    std::size_t most_concurrent_tts_streams() const;
    // Frames received on that connection so far; cheap enough to poll.
    std::size_t frame_count(std::size_t connection) const;
    std::vector<Connection> connections() const;
    std::optional<Connection> connection(std::size_t index) const;

    // Waits until `done(connections())` holds; false on timeout.
    template <class Pred>
    bool wait_until(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (done(connections())) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            wait_change(until);
        }
    }

private:
    void wait_change(std::chrono::steady_clock::time_point until) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vx::fake
