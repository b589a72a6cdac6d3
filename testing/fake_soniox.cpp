// The fake speech service. Beast lives here and in the client's connection file only.
#include "testing/fake_soniox.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

namespace vx::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

// With this token a co_await yields the error code as part of a tuple instead of throwing, which
// is why the coroutines below unpack an ec and decide for themselves how to go on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view stt_path = "/transcribe-websocket";
constexpr std::string_view tts_path = "/tts-websocket";

// Standard base64 with padding: each three bytes form a 24-bit number that is cut into four 6-bit
// indexes into the alphabet. Empty input gives an empty string.
std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
    }
    // One or two bytes are left over and get padded to four characters. The single byte 0xFF makes
    // v = 0xFF0000, whose top indexes are 63 and 48, so the result is "/w==".
    if (const std::size_t rest = bytes.size() - i; rest) {
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out += {abc[v >> 18], abc[(v >> 12) & 63], rest == 2 ? abc[(v >> 6) & 63] : '=', '='};
    }
    return out;
}

// One item of a session's send queue. Only a text item uses its data. A close item performs the
// WebSocket closing handshake, while a drop item shuts the socket without one.
struct Outgoing {
    enum Kind { text, close, drop } kind = text;
    std::string data;
};

// What a connection's protocol produces for each frame it receives.
class Protocol {
public:
    virtual ~Protocol() = default;
    // Replies are appended to out in the order they must leave; serve() pushes them to the
    // session's queue in that same order.
    virtual void on_frame(bool text, const std::string& data, std::vector<Outgoing>& out) = 0;
    // Called every few milliseconds, for limits that expire without traffic.
    virtual void on_tick(std::chrono::steady_clock::time_point /*now*/, std::vector<Outgoing>& /*out*/) {}
    // The connection is ending (either side closed or dropped it): nothing more is taken on it.
    virtual void on_end() {}
};

// The form of an error that concerns a whole connection. Errors of a single synthesis stream are
// built in TtsProtocol instead, because they must also carry the stream id.
std::string error_reply(std::int64_t code, std::string_view message) {
    return Json{{"error_code", code}, {"error_message", message}}.dump();
}

// The service's count of a context, as this stand-in reckons it: a character one token, a character
// outside ASCII two, and the separators of each term and pair.
std::size_t text_tokens(const std::string& text) {
    // Counts UTF-8 lead bytes and skips continuation bytes (10xxxxxx), so the width of a character
    // does not matter: "a" is 1, a two-byte "é" is 2 and a three-byte "你" is also 2.
    std::size_t n = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            n += 1;
        } else if ((byte & 0xC0) != 0x80) {
            n += 2;
        }
    }
    return n;
}

// Call this only once configure() has checked the terms and pairs, since the lookups and
// conversions here assume their types. The term "abc" costs 3 + 1 = 4, and the pair "hi" / "你好"
// costs 2 + 4 + 2 = 8. A "general" entry adds nothing.
std::size_t context_tokens(const Json& context) {
    std::size_t n = 0;
    if (const auto terms = context.find("terms"); terms != context.end()) {
        for (const auto& term : *terms) n += text_tokens(term.get<std::string>()) + 1;
    }
    if (const auto pairs = context.find("translation_terms"); pairs != context.end()) {
        for (const auto& pair : *pairs) {
            n += text_tokens(pair["source"].get<std::string>()) + text_tokens(pair["target"].get<std::string>()) + 2;
        }
    }
    if (const auto text = context.find("text"); text != context.end() && text->is_string()) {
        n += text_tokens(text->get<std::string>());
    }
    return n;
}

// Recognition for one connection, as a small state machine. The first frame must be the
// configuration; after it, binary frames are audio, an empty text frame ends the audio and other
// text frames are control messages. Speech is not recognised but detected by loudness, and
// numbered texts such as "speech1" stand for the results.
class SttProtocol final : public Protocol {
public:
    SttProtocol(FakeSpeechServer::Faults faults, bool key_refused, std::set<std::string> models,
                std::optional<std::chrono::milliseconds> realtime_lead)
        : faults_(std::move(faults)),
          key_refused_(key_refused),
          models_(std::move(models)),
          realtime_lead_(realtime_lead) {}

    void on_frame(bool text, const std::string& data, std::vector<Outgoing>& out) override {
        // Once done_ is set a close is already queued, so late frames from the peer must not
        // produce replies behind it.
        if (done_) return;
        if (!configured_) {
            // serve() lets a refused key get this far only when the fault asks for a refusal after
            // the upgrade; otherwise the connection has already ended with an HTTP 401.
            if (key_refused_) return fail(401, "Invalid API key.", out);
            if (auto why = configure(text, data)) return fail(400, *why, out);
            configured_ = true;
            configured_at_ = std::chrono::steady_clock::now();
            if (faults_.stt_error_after_config) {
                return fail(faults_.stt_error_after_config->first, faults_.stt_error_after_config->second, out);
            }
            return;
        }
        if (!text) {
            // Samples are 16 bits wide, hence the halving. The check comes before audio(), so a
            // refused frame changes neither the audio position nor the utterance.
            if (ahead_of_real_time(data.size() / 2)) return fail(400, "Audio is sent faster than real time.", out);
            audio(data, out);
            // This limit is looked at only when an audio frame arrives, and after that frame has
            // been processed, so its reply goes out ahead of the 503. A connection that sends no
            // audio does not run into it here.
            if (faults_.stt_cannot_continue_after &&
                std::chrono::steady_clock::now() - configured_at_ >= *faults_.stt_cannot_continue_after) {
                fail(503, "Cannot continue request (code 1). Please restart the request.", out);
            }
            return;
        }
        if (data.empty()) {
            // The end of the audio also ends an open utterance. Its final tokens must come before
            // the "finished" message, because the close follows directly; no marker is added, as
            // neither an endpoint nor a finalize request caused it.
            if (in_speech_) out.push_back({Outgoing::text, final_reply(std::nullopt)});
            Json reply{{"tokens", Json::array()},
                       {"final_audio_proc_ms", audio_ms_},
                       {"total_audio_proc_ms", audio_ms_},
                       {"finished", true}};
            out.push_back({Outgoing::text, reply.dump()});
            out.push_back({Outgoing::close, {}});
            done_ = true;
            return;
        }
        Json msg;
        // Bad JSON becomes an ordinary 400 reply. Left uncaught, the exception would leave
        // on_frame() and unwind the serve() coroutine.
        try {
            msg = Json::parse(data);
        } catch (const Json::exception&) {
            return fail(400, "malformed control message", out);
        }
        // A message that is no object, or whose type is absent or not a string, is reduced to an
        // empty type and so falls through to the "unknown control message" refusal.
        const std::string type =
            msg.is_object() && msg.contains("type") && msg["type"].is_string() ? msg["type"].get<std::string>() : "";
        if (type == "keepalive") return;
        if (type == "finalize") {
            // A finalize request is answered even when nobody is speaking: with no open utterance
            // the reply holds the marker alone, so a client waiting for "<fin>" is not left
            // hanging.
            out.push_back({Outgoing::text, in_speech_ ? final_reply("<fin>") : marker_reply("<fin>")});
            return;
        }
        fail(400, "unknown control message", out);
    }

private:
    // Refuses what the service refuses: unknown keys, wrong types and values out of range.
    std::optional<std::string> configure(bool text, const std::string& data) {
        // Returns the reason for a refusal, or nullopt when the configuration is accepted.
        // Accepted values are stored in members along the way, before later fields have been
        // checked; that does no harm because the caller ends the connection on any refusal.
        if (!text) return "the first frame must be the configuration";
        Json c;
        try {
            c = Json::parse(data);
        } catch (const Json::exception&) {
            return "the configuration is not JSON";
        }
        if (!c.is_object()) return "the configuration is not an object";
        static const std::set<std::string> known{"model",
                                                 "audio_format",
                                                 "sample_rate",
                                                 "num_channels",
                                                 "language_hints",
                                                 "language_hints_strict",
                                                 "context",
                                                 "enable_endpoint_detection",
                                                 "max_endpoint_delay_ms",
                                                 "endpoint_sensitivity",
                                                 "translation",
                                                 "enable_speaker_diarization",
                                                 "enable_language_identification",
                                                 "client_reference_id"};
        for (const auto& [key, value] : c.items()) {
            if (!known.contains(key)) return "unknown field: " + key;
        }
        // The contains() test has to come first: operator[] on a non-const JSON object would
        // insert a null under a missing key.
        auto is = [&](const char* k, Json::value_t t) { return c.contains(k) && c[k].type() == t; };
        auto is_texts = [](const Json& v) {
            return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
        };
        if (!is("model", Json::value_t::string)) return "model is missing";
        if (!models_.contains(c["model"].get<std::string>())) return "Invalid model specified.";
        // Comparing against a literal covers the type as well, since a JSON value of an unrelated
        // type, such as a string where a number belongs, simply compares unequal.
        if (!c.contains("audio_format") || c["audio_format"] != "pcm_s16le") return "audio_format must be pcm_s16le";
        if (!c.contains("sample_rate") || c["sample_rate"] != 16000) return "sample_rate must be 16000";
        if (!c.contains("num_channels") || c["num_channels"] != 1) return "num_channels must be 1";
        if (!is("enable_endpoint_detection", Json::value_t::boolean)) return "enable_endpoint_detection is missing";
        if (c.contains("language_hints_strict") && !c["language_hints_strict"].is_boolean()) {
            return "language_hints_strict must be a boolean";
        }
        if (c.contains("max_endpoint_delay_ms")) {
            const auto& d = c["max_endpoint_delay_ms"];
            // The integer test guards the conversions after it. Both bounds are allowed, so 500
            // and 3000 pass while 499 and 3001 are refused. Without this field the default
            // endpoint_ms_ stays in force.
            if (!d.is_number_integer() || d.get<std::int64_t>() < 500 || d.get<std::int64_t>() > 3000) {
                return "max_endpoint_delay_ms must be an integer from 500 to 3000";
            }
            endpoint_ms_ = d.get<std::int64_t>();
        }
        if (c.contains("endpoint_sensitivity")) {
            const auto& e = c["endpoint_sensitivity"];
            if (!e.is_number() || e.get<double>() < -1.0 || e.get<double>() > 1.0) {
                return "endpoint_sensitivity must be a number from -1 to 1";
            }
        }
        if (c.contains("language_hints")) {
            if (!is_texts(c["language_hints"])) return "language_hints must be a list of language codes";
            // The first hint becomes the language reported for every original token. An absent or
            // empty list keeps the default.
            if (!c["language_hints"].empty()) source_ = c["language_hints"][0].get<std::string>();
        }
        if (c.contains("context")) {
            const auto& ctx = c["context"];
            if (!ctx.is_object()) return "context must be an object";
            for (const auto& [key, value] : ctx.items()) {
                if (key == "terms") {
                    if (!is_texts(value)) return "context.terms must be a list of texts";
                } else if (key == "translation_terms") {
                    if (!value.is_array()) return "context.translation_terms must be a list";
                    for (const auto& pair : value) {
                        // A size of exactly two together with both required keys rules out any
                        // extra key in the pair.
                        if (!pair.is_object() || pair.size() != 2 || !pair.contains("source") ||
                            !pair["source"].is_string() || !pair.contains("target") || !pair["target"].is_string()) {
                            return "context.translation_terms holds a bad pair";
                        }
                    }
                } else if (key != "general" && key != "text") {
                    return "unknown field: context." + key;
                }
            }
            // This has to follow the loop above, because context_tokens() relies on the types the
            // loop has established. Exactly the maximum is still accepted.
            if (context_tokens(ctx) > FakeSpeechServer::max_context_tokens) {
                return "Context is too long (at most 8000 tokens).";
            }
        }
        if (c.contains("translation")) {
            const auto& t = c["translation"];
            if (!t.is_object() || !t.contains("type")) return "translation needs a type";
            // The size comparisons refuse unknown keys, as the named keys already account for the
            // whole object. Only a one-way translation changes target_; a two-way one is accepted
            // but leaves the default target in the replies.
            if (t["type"] == "one_way" && t.size() == 2 && t.contains("target_language") &&
                t["target_language"].is_string()) {
                target_ = t["target_language"].get<std::string>();
            } else if (!(t["type"] == "two_way" && t.size() == 3 && t.contains("language_a") &&
                         t["language_a"].is_string() && t.contains("language_b") && t["language_b"].is_string())) {
                return "unknown or incomplete translation";
            }
        }
        return std::nullopt;
    }

    // Adds the samples to what was fed so far and compares that with the time since the first
    // audio frame plus the permitted lead. With a lead of 500 ms and 100 ms frames sent all at
    // once, the fifth reaches 500 and passes, and the sixth makes 600 > 500 and is refused.
    // Without a lead nothing is counted.
    bool ahead_of_real_time(std::size_t samples) {
        if (!realtime_lead_) return false;
        const auto now = std::chrono::steady_clock::now();
        if (!first_audio_at_) first_audio_at_ = now;
        fed_ms_ += std::int64_t(samples) / 16;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *first_audio_at_);
        return fed_ms_ > elapsed.count() + realtime_lead_->count();
    }

    // Treats each frame as a whole as either loud or quiet. A loud frame opens or extends the
    // utterance and yields a provisional token; quiet frames add up until they reach the endpoint
    // delay, which makes the utterance final. Quiet frames outside an utterance only move the
    // audio position.
    void audio(const std::string& data, std::vector<Outgoing>& out) {
        const std::size_t samples = data.size() / 2;
        double sum = 0;
        for (std::size_t i = 0; i < samples; ++i) {
            std::int16_t s;
            // The bytes sit in a char buffer without any promise of alignment, so each sample is
            // copied out instead of read through a cast pointer.
            std::memcpy(&s, data.data() + 2 * i, 2);
            sum += double(s) * s;
        }
        // The level is scaled to 0..1, and a frame without samples counts as silence instead of
        // dividing by zero. A steady amplitude of 328 gives about 0.01001, just over the threshold
        // below, while 327 gives about 0.00998 and stays quiet.
        const double rms = samples ? std::sqrt(sum / double(samples)) / 32768.0 : 0.0;
        const std::int64_t begin = audio_ms_;
        // At 16000 samples a second, 16 samples make a millisecond: a frame of 1600 samples moves
        // the position by 100 ms.
        audio_ms_ += std::int64_t(samples) / 16;
        if (rms > 0.01) {
            // The number goes up when an utterance opens, not when it ends, so the provisional
            // tokens and the final reply of one utterance share the same text. It starts where
            // this frame began, not where it ended.
            if (!in_speech_) {
                in_speech_ = true;
                ++utterance_;
                speech_start_ms_ = begin;
            }
            // Any loud frame starts the silence count afresh, so only an unbroken pause can end
            // the utterance. The end of speech moves along with it and therefore excludes the
            // trailing silence.
            silence_ms_ = 0;
            speech_end_ms_ = audio_ms_;
            Json token{{"text", "speech" + std::to_string(utterance_)},
                       {"start_ms", speech_start_ms_},
                       {"end_ms", audio_ms_},
                       {"is_final", false},
                       {"translation_status", "original"},
                       {"language", source_}};
            // The token is still provisional, so the final position keeps the value of the last
            // final reply while the total position runs ahead of it.
            Json reply{{"tokens", Json::array({token})},
                       {"final_audio_proc_ms", final_ms_},
                       {"total_audio_proc_ms", audio_ms_}};
            out.push_back({Outgoing::text, reply.dump()});
        } else if (in_speech_) {
            silence_ms_ += audio_ms_ - begin;
            // With the default delay of 800 ms and frames of 100 ms, the eighth quiet frame in a
            // row ends the utterance.
            if (silence_ms_ >= endpoint_ms_) out.push_back({Outgoing::text, final_reply("<end>")});
        }
    }

    // Builds the final reply and closes the utterance in the same step, so each utterance is made
    // final once. Callers must have an utterance open; each of them tests in_speech_ first. The
    // next loud frame then starts a new number.
    std::string final_reply(std::optional<std::string> marker) {
        final_ms_ = audio_ms_;
        Json tokens = Json::array();
        tokens.push_back({{"text", "speech" + std::to_string(utterance_)},
                          {"start_ms", speech_start_ms_},
                          {"end_ms", speech_end_ms_},
                          {"confidence", 0.97},
                          {"is_final", true},
                          {"translation_status", "original"},
                          {"language", source_}});
        // Translated tokens carry no timing, as the service sends them.
        tokens.push_back({{"text", "translation" + std::to_string(utterance_)},
                          {"is_final", true},
                          {"translation_status", "translation"},
                          {"language", target_},
                          {"source_language", source_}});
        // The marker is a token of its own and comes last, after the text it concludes.
        if (marker) tokens.push_back({{"text", *marker}, {"is_final", true}});
        in_speech_ = false;
        silence_ms_ = 0;
        return Json{{"tokens", tokens}, {"final_audio_proc_ms", final_ms_}, {"total_audio_proc_ms", audio_ms_}}.dump();
    }

    // For a finalize request between utterances: there are no words to report, so the utterance
    // state is left as it is.
    std::string marker_reply(const std::string& marker) {
        Json tokens = Json::array({Json{{"text", marker}, {"is_final", true}}});
        return Json{{"tokens", tokens}, {"final_audio_proc_ms", audio_ms_}, {"total_audio_proc_ms", audio_ms_}}.dump();
    }

    // Queues the error ahead of the close so that the peer can read the reason first, then sets
    // done_ so that on_frame() ignores whatever still arrives.
    void fail(std::int64_t code, std::string_view why, std::vector<Outgoing>& out) {
        out.push_back({Outgoing::text, error_reply(code, why)});
        out.push_back({Outgoing::close, {}});
        done_ = true;
    }

    FakeSpeechServer::Faults faults_;
    bool key_refused_ = false;
    std::set<std::string> models_;
    std::optional<std::chrono::milliseconds> realtime_lead_;
    std::optional<std::chrono::steady_clock::time_point> first_audio_at_;
    // Kept apart from audio_ms_: this counts only while a real-time lead is set, and it includes
    // the frame that gets refused.
    std::int64_t fed_ms_ = 0;
    bool configured_ = false;
    std::chrono::steady_clock::time_point configured_at_{};
    bool done_ = false;
    std::int64_t endpoint_ms_ = 800;
    std::string source_ = "en";
    std::string target_ = "zh";
    std::int64_t audio_ms_ = 0;
    // The audio position at the last reply from final_reply(); provisional replies repeat it
    // unchanged.
    std::int64_t final_ms_ = 0;
    bool in_speech_ = false;
    int utterance_ = 0;
    std::int64_t speech_start_ms_ = 0;
    std::int64_t speech_end_ms_ = 0;
    std::int64_t silence_ms_ = 0;
};

// The synthesis streams open at once across every connection of the fake: the service's limit is per
// organisation, not per connection. Touched on the server's thread only, read by tests through atomics.
struct OrgStreams {
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> most{0};
    // The separate compare and store suffice because one thread does all the writing. The atomics
    // are there for tests that read from other threads.
    void opened() {
        const auto now = ++open;
        if (now > most) most = now;
    }
    // Capped at the number open, as an unsigned count taken below zero would wrap to a huge value
    // and block every later stream.
    void closed(std::size_t n = 1) { open -= std::min<std::size_t>(n, open); }
};

// Synthesis for one connection that carries several streams, told apart by their stream id. A
// message with a "model" opens a stream; later messages bring text until "text_end", which
// produces the audio at once or, with an answer delay, from on_tick(). Each entry in streams_ is
// matched by one count in the shared OrgStreams, and the two must change together.
class TtsProtocol final : public Protocol {
public:
    TtsProtocol(FakeSpeechServer::Faults faults, bool key_refused, std::chrono::milliseconds stream_limit,
                std::set<std::string> models, std::chrono::milliseconds answer_delay, std::shared_ptr<OrgStreams> org,
                std::size_t org_limit, bool cannot_continue)
        : faults_(std::move(faults)),
          cannot_continue_(cannot_continue),
          key_refused_(key_refused),
          stream_limit_(stream_limit),
          models_(std::move(models)),
          answer_delay_(answer_delay),
          org_(std::move(org)),
          org_limit_(org_limit) {}
    // Covers a session destroyed without a regular end, for example with the io_context. After an
    // earlier on_end() the map is empty, so the second call gives nothing back twice. The shared
    // pointer keeps the counter alive, even though the server's own reference goes before its
    // io_context does.
    ~TtsProtocol() override { on_end(); }

    // The service forgets a connection's streams as it ends it: they no longer count against the
    // organisation's limit, whenever the session itself is torn down.
    void on_end() override {
        // Frames are ignored from here on. Otherwise one still in flight could open a stream after
        // the count had been given back.
        ended_ = true;
        org_->closed(streams_.size());
        streams_.clear();
    }

    void on_frame(bool text, const std::string& data, std::vector<Outgoing>& out) override {
        if (refused_ || ended_) return;
        if (key_refused_) {
            // An error of the whole connection: no stream id.
            refused_ = true;
            out.push_back({Outgoing::text, error_reply(401, "Invalid API key.")});
            out.push_back({Outgoing::close, {}});
            return;
        }
        // Unlike recognition, a malformed message here costs only an error reply: the connection
        // and its other streams carry on.
        if (!text) return out.push_back({Outgoing::text, error_reply(400, "binary frames are not accepted")});
        Json m;
        try {
            m = Json::parse(data);
        } catch (const Json::exception&) {
            return out.push_back({Outgoing::text, error_reply(400, "malformed message")});
        }
        if (!m.is_object()) return out.push_back({Outgoing::text, error_reply(400, "message is not an object")});
        // Tested before the stream id is demanded, so a keep-alive message may come without one.
        if (m.contains("keep_alive")) return;
        if (!m.contains("stream_id") || !m["stream_id"].is_string()) {
            return out.push_back({Outgoing::text, error_reply(400, "stream_id is missing")});
        }
        const std::string id = m["stream_id"];
        // A failed stream gets the error and then only its end, as the service does.
        auto stream_error = [&](std::int64_t code, std::string_view why) {
            out.push_back(
                {Outgoing::text, Json{{"stream_id", id}, {"error_code", code}, {"error_message", why}}.dump()});
            out.push_back({Outgoing::text, Json{{"stream_id", id}, {"terminated", true}}.dump()});
            // Forgetting an id that was never opened does nothing, which lets the same lambda
            // serve refused openings and failures of running streams.
            forget(id);
        };
        if (m.contains("model")) {
            // Since stream_error() forgets by id, reusing the id of an open stream also ends that
            // stream.
            if (streams_.contains(id)) return stream_error(400, "stream already exists");
            for (const char* k : {"model", "language", "voice"}) {
                if (!m.contains(k) || !m[k].is_string()) return stream_error(400, std::string(k) + " is missing");
            }
            if (!models_.contains(m["model"].get<std::string>())) return stream_error(400, "Invalid model specified.");
            if (!m.contains("audio_format") || m["audio_format"] != "pcm_f32le")
                return stream_error(400, "audio_format must be pcm_f32le");
            if (!m.contains("sample_rate") || !m["sample_rate"].is_number_unsigned())
                return stream_error(400, "sample_rate is missing");
            if (m.contains("speed") &&
                (!m["speed"].is_number() || m["speed"].get<double>() < 0.7 || m["speed"].get<double>() > 1.3)) {
                return stream_error(400, "speed must be a number from 0.7 to 1.3");
            }
            if (m.contains("reduce_silence") && !m["reduce_silence"].is_boolean())
                return stream_error(400, "reduce_silence must be a boolean");
            // The limits come after the field checks, so a malformed opening gets its 400 even
            // when no slot is free, and a refused one takes no slot. The connection's own limit is
            // tested before the organisation's.
            if (streams_.size() >= FakeSpeechServer::tts_streams_per_connection) {
                return stream_error(429, "too many concurrent streams on this connection (at most 5)");
            }
            if (org_->open >= org_limit_) {
                return stream_error(429, "too many concurrent streams for this organisation (at most " +
                                             std::to_string(org_limit_) + ")");
            }
            // The start time is taken at the opening, and on_tick() measures the stream's duration
            // limit from here, not from the latest text.
            streams_[id] = Stream{m["sample_rate"].get<std::uint32_t>(), 0, std::chrono::steady_clock::now()};
            org_->opened();
            most_streams_ = std::max(most_streams_, streams_.size());
            return;
        }
        const auto it = streams_.find(id);
        if (it == streams_.end()) return stream_error(400, "unknown stream");
        // This stands before the end-of-text check, so a stream whose delayed answer is still
        // pending can be cancelled too.
        if (m.contains("cancel") && m["cancel"] == true) {
            // Ended at once, without further audio.
            out.push_back({Outgoing::text, Json{{"stream_id", id}, {"terminated", true}}.dump()});
            forget(it);
            return;
        }
        // answer_at is set only while a delayed answer is pending. Without a delay the stream is
        // gone by now, and further text ends as "unknown stream" above.
        if (it->second.answer_at) return stream_error(400, "text after the end of text");
        if (!m.contains("text") || !m["text"].is_string()) return stream_error(400, "text is missing");
        // The search covers a single message, so a phrase split over two messages does not trigger
        // the fault.
        if (faults_.tts_refuse_text &&
            m["text"].get<std::string>().find(*faults_.tts_refuse_text) != std::string::npos) {
            return stream_error(400, "Text could not be synthesized.");
        }
        // This counts bytes, not characters: a three-byte UTF-8 character adds 3 and so makes the
        // spoken answer 30 ms longer.
        it->second.characters += m["text"].get<std::string>().size();
        if (m.contains("text_end") && m["text_end"] == true) {
            // The exchange lets this fire once per connection. The error names no stream because
            // it ends the whole connection; the open streams are given back when the writer
            // reaches the close item and calls on_end().
            if (std::exchange(cannot_continue_, false)) {
                refused_ = true;
                out.push_back({Outgoing::text,
                               error_reply(503, "Cannot continue request (code 1). Please restart the request.")});
                out.push_back({Outgoing::close, {}});
                return;
            }
            // With a delay the stream stays open and goes on counting against both limits until
            // on_tick() answers it. Without one it is answered here, and speak() must come before
            // forget() because it reads the entry that forget() erases.
            if (answer_delay_.count() > 0) {
                it->second.answer_at = std::chrono::steady_clock::now() + answer_delay_;
                return;
            }
            speak(id, it->second, out);
            forget(it);
        }
    }

    // Goes over the open streams, answers those that are due and ends those that have run too
    // long. Since forget() erases entries during the walk, the loop continues from the iterator it
    // returns and steps forward itself only for streams it keeps.
    void on_tick(std::chrono::steady_clock::time_point now, std::vector<Outgoing>& out) override {
        for (auto it = streams_.begin(); it != streams_.end();) {
            // A due answer is looked at before the duration limit, so a stream that meets both on
            // the same tick still gets its audio.
            if (it->second.answer_at && now >= *it->second.answer_at) {
                speak(it->first, it->second, out);
                it = forget(it);
                continue;
            }
            if (now - it->second.started < stream_limit_) {
                ++it;
                continue;
            }
            out.push_back(
                {Outgoing::text,
                 Json{{"stream_id", it->first}, {"error_code", 400}, {"error_message", "stream duration limit reached"}}
                     .dump()});
            out.push_back({Outgoing::text, Json{{"stream_id", it->first}, {"terminated", true}}.dump()});
            it = forget(it);
        }
    }

    // The highest number of streams open together on this connection; serve() copies it into the
    // connection's record after each frame.
    std::size_t most_streams() const { return most_streams_; }

private:
    struct Stream {
        std::uint32_t sample_rate = 48000;
        std::size_t characters = 0;
        std::chrono::steady_clock::time_point started;
        std::optional<std::chrono::steady_clock::time_point> answer_at{};  // its text has ended
    };

    void forget(const std::string& id) {
        if (const auto it = streams_.find(id); it != streams_.end()) forget(it);
    }
    // The single-stream way out of the map, which lowers the organisation's count in the same
    // step. Returns the entry after the erased one, so on_tick() can go on from there.
    std::map<std::string, Stream>::iterator forget(std::map<std::string, Stream>::iterator it) {
        org_->closed();
        return streams_.erase(it);
    }

    // Answers with a 440 Hz tone at half of full scale, as base64 of 32-bit floats in pieces of
    // 100 ms, and then the terminated message. Removing the stream is left to the caller.
    void speak(const std::string& id, const Stream& s, std::vector<Outgoing>& out) {
        // The stray message is an addition: the real stream's own reply follows it as usual.
        if (faults_.tts_reply_unknown_stream) {
            out.push_back({Outgoing::text, Json{{"stream_id", "unknown-1"}, {"audio", "AAAA"}}.dump()});
        }
        if (faults_.tts_error) {
            out.push_back({Outgoing::text, Json{{"stream_id", id},
                                                {"error_code", faults_.tts_error->first},
                                                {"error_message", faults_.tts_error->second}}
                                               .dump()});
            out.push_back({Outgoing::text, Json{{"stream_id", id}, {"terminated", true}}.dump()});
            return;
        }
        // The text sets the length, at 10 ms a byte and no less than 50 ms. Twelve bytes at 48000
        // Hz give 120 ms or 5760 samples, sent as one piece of 4800 and a last one of 960.
        const std::size_t ms = std::max<std::size_t>(50, 10 * s.characters);
        const std::size_t total = ms * s.sample_rate / 1000;
        const std::size_t chunk = s.sample_rate / 10;
        for (std::size_t start = 0; start < total; start += chunk) {
            const std::size_t n = std::min(chunk, total - start);
            std::vector<std::uint8_t> bytes(n * 4);
            for (std::size_t i = 0; i < n; ++i) {
                // The phase comes from the position in the whole answer, not in the piece, so the
                // tone runs on without a jump where two pieces meet.
                const float v =
                    0.5F * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(start + i) / s.sample_rate));
                std::memcpy(bytes.data() + 4 * i, &v, 4);
            }
            std::string audio = base64(bytes);
            // Removing one character leaves a length that is no multiple of four, which padded
            // base64 cannot have. There is something to remove, as each piece holds at least one
            // sample.
            if (faults_.tts_bad_base64) audio.pop_back();
            Json reply{{"stream_id", id}, {"audio", audio}};
            // The flag travels with the last piece of audio; the terminated message is separate
            // and comes after it.
            if (start + n >= total) reply["audio_end"] = true;
            out.push_back({Outgoing::text, reply.dump()});
        }
        out.push_back({Outgoing::text, Json{{"stream_id", id}, {"terminated", true}}.dump()});
    }

    FakeSpeechServer::Faults faults_;
    bool cannot_continue_ = false;  // this connection ends at its first end of text
    bool key_refused_ = false;
    bool refused_ = false;
    bool ended_ = false;
    std::chrono::milliseconds stream_limit_;
    std::set<std::string> models_;
    std::chrono::milliseconds answer_delay_;
    std::shared_ptr<OrgStreams> org_;
    std::size_t org_limit_;
    std::map<std::string, Stream> streams_;
    std::size_t most_streams_ = 0;
};

// The value of a header line exactly as sent: everything after the colon and one blank up to CR LF.
std::string raw_header(std::string_view head, std::string_view name) {
    // Starting at the first CR LF skips the request line. The first matching header wins, names
    // are compared without regard to case, and a missing header gives the same empty result as an
    // empty value.
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t stop = head.find("\r\n", start);
        const std::string_view line = head.substr(start, stop - start);
        // The length test comes first because it makes both the index of the colon and the
        // comparison over the full name stay within the line.
        if (line.size() > name.size() && line[name.size()] == ':' &&
            std::equal(name.begin(), name.end(), line.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            std::string_view value = line.substr(name.size() + 1);
            if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        at = stop;
    }
    return {};
}

class SessionBase {
public:
    // Hides the stream type, so that one map can hold plain and TLS sessions alike and the server
    // can push to either.
    virtual ~SessionBase() = default;
    virtual void push(Outgoing item) = 0;
};

}  // namespace

// Owned by the server object; every coroutine and handler on `io` refers to it by plain pointer, since
// it outlives the thread that runs them.
struct FakeSpeechServer::Impl {
    asio::io_context io;  // first: destroyed last, after the coroutines it owns
    Options options;
    // Left empty for a plain server; accept_loop() and the URL functions choose the kind of
    // connection by it.
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{io};
    std::thread thread;

    // Guards the faults, the interruption count, the accept count and the connection records,
    // which are shared between the io thread and the test's threads.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Faults faults;
    // Shared by all connections, unlike the faults that each one copies: set_faults() loads it and
    // every synthesis request takes one until it is used up.
    std::size_t tts_interruptions_left = 0;
    std::size_t accepts = 0;
    // Records are added but not removed, so a connection's index stays valid as its number after
    // it has ended.
    std::vector<Connection> conns;

    // Weak pointers, so that an entry does not keep a finished session alive; whoever looks one up
    // must lock it and accept that it may be gone.
    std::map<std::size_t, std::weak_ptr<SessionBase>> sessions;  // io thread only
    std::shared_ptr<OrgStreams> org_streams = std::make_shared<OrgStreams>();

    // The one way to change the guarded state: f runs under the lock and the waiters are woken
    // after it is released, so they need not block on it again. The mutex is not recursive, so f
    // must not call update() itself.
    template <class F>
    void update(F&& f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        changed.notify_all();
    }

    asio::awaitable<void> accept_loop();
    template <class Next>
    asio::awaitable<void> serve(Next next, std::size_t index, Faults faults);
};

namespace {

// The sending side of an upgraded connection. The queue has no lock because it is touched on the
// io thread only; write_loop() empties it, and the wake timer serves as the signal that something
// has changed.
template <class Next>
class Session final : public SessionBase {
public:
    Session(Next&& next, asio::any_io_executor ex) : ws(std::move(next)), wake(ex) {}

    void push(Outgoing item) override {
        queue.push_back(std::move(item));
        // Cancelling ends the writer's wait early. If the writer is busy sending instead, this has
        // no effect, and it finds the new item when it next checks the queue.
        wake.cancel();
    }

    // Asks the writer to finish, not to abort: it still works through what is queued and then
    // returns.
    void stop_writer() {
        finished = true;
        wake.cancel();
    }

    websocket::stream<Next> ws;
    asio::steady_timer wake;
    std::function<void(std::string)> on_sent;
    std::function<void()> on_end;  // the server ends the connection
    std::deque<Outgoing> queue;
    bool finished = false;
};

// Sends what the protocol and the test queue, in order. Holds the session until it ends.
template <class Next>
asio::awaitable<void> write_loop(std::shared_ptr<Session<Next>> s) {
    for (;;) {
        // There is no suspension between this check and the start of the wait, so on the single io
        // thread no push can slip in between. The result of the wait is ignored, since being
        // cancelled is the normal way to wake.
        while (s->queue.empty() && !s->finished) {
            s->wake.expires_at(asio::steady_timer::time_point::max());
            co_await s->wake.async_wait(use_tuple);
        }
        // An empty queue here means that finished is set. Testing the queue and not the flag lets
        // items pushed just before the end, such as a drop, still take effect.
        if (s->queue.empty()) co_return;
        Outgoing item = std::move(s->queue.front());
        s->queue.pop_front();
        // Before the peer can hear of the end, which it may answer with a new connection at once.
        if (item.kind != Outgoing::text && s->on_end) s->on_end();
        if (item.kind == Outgoing::close) {
            // Nothing queued behind a close is sent, because the writer ends with it.
            co_await s->ws.async_close(websocket::close_code::normal, use_tuple);
            co_return;
        }
        if (item.kind == Outgoing::drop) {
            beast::error_code ignored;
            beast::get_lowest_layer(s->ws).socket().close(ignored);
            co_return;
        }
        s->ws.text(true);
        // One writer that awaits each write keeps the messages in order and meets Beast's rule of
        // a single outstanding write per stream. The item must stay alive meanwhile, as the buffer
        // only points at its data.
        auto [ec, n] = co_await s->ws.async_write(asio::buffer(item.data), use_tuple);
        if (ec) co_return;
        // Reported after a successful write, so the connection's record holds no message whose
        // write failed. Only now may the data be moved away.
        if (s->on_sent) s->on_sent(std::move(item.data));
    }
}

// Gives the protocol its ticks until the session ends.
template <class Next>
asio::awaitable<void> tick_loop(std::shared_ptr<Session<Next>> s, std::shared_ptr<Protocol> protocol,
                                std::chrono::milliseconds period) {
    // A timer of its own, because the session's wake timer belongs to the writer and is cancelled
    // on every push.
    asio::steady_timer timer(s->wake.get_executor());
    while (!s->finished) {
        timer.expires_after(period);
        co_await timer.async_wait(use_tuple);
        // The session may have ended during the wait, so the flag is tested again before the
        // protocol is given a tick.
        if (s->finished) co_return;
        std::vector<Outgoing> out;
        protocol->on_tick(std::chrono::steady_clock::now(), out);
        for (auto& item : out) s->push(std::move(item));
    }
}

}  // namespace

// Takes one connection from accept to its end: TLS handshake, request head, key check, choice of
// protocol, upgrade and then the read loop. It works on its own copy of the faults. The early
// exits call end(), so that a test waiting for the connection to end also sees those that were
// never upgraded.
template <class Next>
asio::awaitable<void> FakeSpeechServer::Impl::serve(Next next, std::size_t index, Faults faults) {
    auto end = [&] { update([&] { conns[index].ended = true; }); };
    auto& socket = beast::get_lowest_layer(next).socket();
    // Reads and discards without answering, so the client's handshake hangs while the fake still
    // notices when the client gives up. With TLS even the TLS handshake goes unanswered.
    if (faults.never_upgrade) {
        char sink[512];
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
            if (ec) break;
        }
        co_return end();
    }
    // Decided at compile time, as the plain stream type has no handshake function and the call
    // would not compile for it.
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
        auto [ec] = co_await next.async_handshake(ssl::stream_base::server, use_tuple);
        if (ec) co_return end();
    }
    // The request head is read raw so that the authorisation is recorded byte for byte (a parser would
    // trim the blank after an empty key's "Bearer").
    std::string head;
    auto [rec, head_size] =
        co_await asio::async_read_until(next, asio::dynamic_buffer(head, 64 * 1024), "\r\n\r\n", use_tuple);
    if (rec) co_return end();
    http::request_parser<http::string_body> parser;
    beast::error_code pec;
    parser.put(asio::buffer(head.data(), head_size), pec);
    if (pec || !parser.is_header_done()) co_return end();
    http::request<http::string_body> request = parser.release();
    const std::string path(request.target());
    const std::string authorization = raw_header(head.substr(0, head_size), "authorization");
    // Recorded before the key and the path are judged, so tests can also inspect what a refused
    // client sent.
    update([&] {
        conns[index].path = path;
        conns[index].authorization = authorization;
    });
    // Captures the stream by reference, so it must be awaited here, before the stream moves into
    // the session. The body is set before prepare_payload(), which derives the length header from
    // it.
    auto refuse = [&](http::status status, std::string body) -> asio::awaitable<void> {
        http::response<http::string_body> res{status, request.version()};
        res.set(http::field::content_type, "text/plain");
        res.keep_alive(false);
        res.body() = std::move(body);
        res.prepare_payload();
        co_await http::async_write(next, res, use_tuple);
    };
    // Lets one endpoint refuse the key while the other accepts the very same one.
    const bool refused_here = (faults.refuse_key_on == Faults::Endpoint::recognition && path == stt_path) ||
                              (faults.refuse_key_on == Faults::Endpoint::synthesis && path == tts_path);
    const bool key_refused = authorization != "Bearer " + options.key || refused_here;
    // By default a bad key is refused over HTTP. With the fault set, the upgrade goes ahead and
    // the protocol reports the error in reply to the first frame.
    if (key_refused && !faults.bad_key_after_upgrade) {
        co_await refuse(http::status::unauthorized, "invalid API key\n");
        co_return end();
    }
    std::shared_ptr<Protocol> protocol;
    std::shared_ptr<TtsProtocol> synthesis;
    if (path == stt_path)
        protocol = std::make_shared<SttProtocol>(faults, key_refused, options.stt_models, options.realtime_lead);
    if (path == tts_path) {
        bool cannot_continue = false;
        // Reading and lowering the count happen under one lock. With a count of 2, the next two
        // synthesis requests get the interruption and the third runs normally.
        update([&] {
            if (tts_interruptions_left == 0) return;
            --tts_interruptions_left;
            cannot_continue = true;
        });
        // The second pointer keeps the concrete type at hand for most_streams(); it stays null for
        // recognition and so also tells the two kinds apart below.
        protocol = synthesis = std::make_shared<TtsProtocol>(faults, key_refused, options.tts_stream_limit,
                                                             options.tts_models, options.tts_answer_delay, org_streams,
                                                             options.tts_concurrent_streams, cannot_continue);
    }
    // An unknown path has left the protocol null, so it gets the same 404 as a request that is no
    // WebSocket upgrade.
    if (!protocol || !websocket::is_upgrade(request)) {
        co_await refuse(http::status::not_found, "no such endpoint\n");
        co_return end();
    }

    auto session = std::make_shared<Session<Next>>(std::move(next), io.get_executor());
    // Registered before the upgrade is complete: anything a test pushes in the meantime waits in
    // the queue, as the writer starts only after the accept.
    sessions[index] = session;
    // The callbacks capture the server and the protocol but not the session, which stores them; a
    // shared pointer to itself would keep it alive for good.
    session->on_sent = [this, index](std::string data) {
        update([&] { conns[index].sent.push_back({std::chrono::steady_clock::now(), true, std::move(data)}); });
    };
    session->on_end = [protocol] { protocol->on_end(); };
    auto& ws = session->ws;
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto [aec] = co_await ws.async_accept(request, use_tuple);
    if (aec) co_return end();
    update([&] { conns[index].upgraded = true; });
    asio::co_spawn(io, write_loop(session), asio::detached);
    if (synthesis) {
        // Ticks run at a fraction of the shortest time to be kept, within 5 ms and 1 s. A limit of
        // 60 s alone gives 3 s, cut to 1 s; with an answer delay of 200 ms it becomes 50 ms.
        auto tick = options.tts_stream_limit / 20;
        if (options.tts_answer_delay.count() > 0) tick = std::min(tick, options.tts_answer_delay / 4);
        tick =
            std::clamp<std::chrono::milliseconds>(tick, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
        asio::co_spawn(io, tick_loop(session, protocol, tick), asio::detached);
    }

    std::size_t frames = 0;
    for (;;) {
        beast::flat_buffer frame;
        auto [ec, n] = co_await ws.async_read(frame, use_tuple);
        if (ec) {
            // Tells an orderly end, with a close frame, from a connection that just broke off.
            if (ec == websocket::error::closed) update([&] { conns[index].close_frame_received = true; });
            break;
        }
        std::string data = beast::buffers_to_string(frame.data());
        const bool text = ws.got_text();
        update([&] { conns[index].frames.push_back({std::chrono::steady_clock::now(), text, data}); });
        ++frames;
        // The frame that reaches the count is recorded but not given to the protocol, so it gets
        // no reply. The drop goes through the queue, behind replies still waiting there.
        if (faults.drop_after_frames && frames >= *faults.drop_after_frames) {
            session->push({Outgoing::drop, {}});
            break;
        }
        std::vector<Outgoing> out;
        protocol->on_frame(text, data, out);
        for (auto& item : out) session->push(std::move(item));
        if (synthesis) update([&] { conns[index].most_tts_streams = synthesis->most_streams(); });
        // After the first frame the connection stays open but is no longer read, so the client's
        // sends pile up in the network buffers. The writer keeps running, so injected messages
        // still go out.
        if (faults.stop_reading) {
            asio::steady_timer forever(io, asio::steady_timer::time_point::max());
            co_await forever.async_wait(use_tuple);
            break;
        }
    }
    // The writer may already have called on_end(), and a repeated call changes nothing. Calling it
    // here gives the streams back even when the peer ended the connection; only then is the writer
    // released and the record marked as ended.
    protocol->on_end();
    session->stop_writer();
    end();
}

asio::awaitable<void> FakeSpeechServer::Impl::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) {
            // A closed acceptor ends the loop, while any other error concerns a single attempt and
            // the next connection is awaited.
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            continue;
        }
        // Without Nagle's delay the fake's replies leave at once, so latency figures are the client's own.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::size_t index = 0;
        Faults snapshot;
        // The index and the copy of the faults are taken under one lock, so a connection sees
        // either the old or the new set in full, and set_faults() leaves the copies of accepted
        // connections alone.
        update([&] {
            ++accepts;
            index = conns.size();
            conns.emplace_back();
            snapshot = faults;
        });
        if (tls) {
            beast::ssl_stream<beast::tcp_stream> next(beast::tcp_stream(std::move(socket)), *tls);
            asio::co_spawn(io, serve(std::move(next), index, snapshot), asio::detached);
        } else {
            asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket)), index, snapshot), asio::detached);
        }
    }
}

// Everything that can fail in the set-up, such as a bad certificate or a port in use, throws
// before the thread is started. The socket is already listening when the constructor returns, so a
// client may connect at once.
FakeSpeechServer::FakeSpeechServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    if (impl_->options.tls) {
        impl_->tls.emplace(ssl::context::tls_server);
        const auto& pem = *impl_->options.tls;
        impl_->tls->use_certificate_chain(asio::buffer(pem.certificate_chain_pem));
        impl_->tls->use_private_key(asio::buffer(pem.private_key_pem), ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl_->options.port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // The accept loop is queued before the thread starts, because run() returns as soon as it has
    // no work left.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeSpeechServer::~FakeSpeechServer() {
    // Stopping makes run() return without waiting for open connections. After the join no handler
    // runs any more, and coroutines still suspended are destroyed together with the io_context.
    impl_->io.stop();
    impl_->thread.join();
}

// Asks the socket and not the options, so it gives the real port even when port 0 let the system
// choose one.
std::uint16_t FakeSpeechServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeSpeechServer::stt_url() const {
    return (impl_->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port()) + std::string(stt_path);
}

std::string FakeSpeechServer::tts_url() const {
    return (impl_->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port()) + std::string(tts_path);
}

void FakeSpeechServer::set_faults(const Faults& faults) {
    // Both change under one lock, so a connection cannot see the new faults with the old count.
    // Setting faults again refills the count, even if the earlier one was not used up.
    impl_->update([&] {
        impl_->faults = faults;
        impl_->tts_interruptions_left = faults.tts_cannot_continue_connections;
    });
}

// Sessions belong to the io thread, so the work is posted there and this returns before anything
// is sent. An index that is unknown, not yet upgraded to a session or already gone is silently
// ignored.
void FakeSpeechServer::inject(std::size_t connection, std::string text) {
    asio::post(impl_->io, [impl = impl_.get(), connection, text = std::move(text)]() mutable {
        if (auto it = impl->sessions.find(connection); it != impl->sessions.end()) {
            if (auto s = it->second.lock()) s->push({Outgoing::text, std::move(text)});
        }
    });
}

// The drop waits its turn in the queue, so texts injected earlier are sent before the socket is
// closed.
void FakeSpeechServer::drop(std::size_t connection) {
    asio::post(impl_->io, [impl = impl_.get(), connection] {
        if (auto it = impl->sessions.find(connection); it != impl->sessions.end()) {
            if (auto s = it->second.lock()) s->push({Outgoing::drop, {}});
        }
    });
}

// Like drop(), but the peer gets a normal close frame.
void FakeSpeechServer::close(std::size_t connection) {
    asio::post(impl_->io, [impl = impl_.get(), connection] {
        if (auto it = impl->sessions.find(connection); it != impl->sessions.end()) {
            if (auto s = it->second.lock()) s->push({Outgoing::close, {}});
        }
    });
}

// Read from an atomic, so it needs no lock. This is the peak across all connections since the
// server started, and it does not go down again.
std::size_t FakeSpeechServer::most_concurrent_tts_streams() const { return impl_->org_streams->most.load(); }

std::size_t FakeSpeechServer::tcp_accepts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepts;
}

std::size_t FakeSpeechServer::frame_count(std::size_t connection) const {
    std::lock_guard lock(impl_->mutex);
    return connection < impl_->conns.size() ? impl_->conns[connection].frames.size() : 0;
}

// Returns copies, so the caller can examine them without the lock while the connections go on.
std::vector<FakeSpeechServer::Connection> FakeSpeechServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->conns;
}

// Gives nullopt for a connection that has not been accepted yet, so a test can ask for an index
// ahead of time.
std::optional<FakeSpeechServer::Connection> FakeSpeechServer::connection(std::size_t index) const {
    std::lock_guard lock(impl_->mutex);
    if (index >= impl_->conns.size()) return std::nullopt;
    return impl_->conns[index];
}

// May return without any change and well before the given time, so call it in a loop that tests
// both the condition and the deadline. The caller must not hold any lock on the state, as this
// takes the mutex itself.
void FakeSpeechServer::wait_change(std::chrono::steady_clock::time_point until) const {
    std::unique_lock lock(impl_->mutex);
    // Short slices: a change may land between the caller's check and this wait.
    impl_->changed.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
}

}  // namespace vx::fake
