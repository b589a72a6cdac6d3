#include "pipeline/records.hpp"

#include "base/json.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace vx::pipeline {

std::string_view side_json_text(Side side) { return side == Side::mine ? "mine" : "theirs"; }

std::string_view side_log_text(Side side) { return side == Side::mine ? "Mine" : "Theirs"; }

std::string_view state_json_text(DirectionState state) {
    switch (state) {
        case DirectionState::idle: return "idle";
        case DirectionState::listening: return "listening";
        case DirectionState::translating: return "translating";
        case DirectionState::speaking: return "speaking";
    }
    return "idle";
}

std::string_view error_kind_json_text(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::auth: return "auth";
        case ErrorKind::network: return "network";
        case ErrorKind::device: return "device";
        case ErrorKind::service: return "service";
        case ErrorKind::other: return "other";
    }
    return "other";
}

namespace {

// Appends `"key":` (keys are our own ASCII names, never escaped) behind a comma when needed.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    ~ObjectWriter() { out_ += '}'; }

    void text(std::string_view key, std::string_view value) {
        this->key(key);
        // Texts from the service or the system may hold bytes that are not UTF-8: never throw on them.
        out_ += nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    void raw_text(std::string_view key, std::string_view ascii) {
        this->key(key);
        out_ += '"';
        out_ += ascii;
        out_ += '"';
    }
    void boolean(std::string_view key, bool value) {
        this->key(key);
        out_ += value ? "true" : "false";
    }
    void number(std::string_view key, std::uint64_t value) {
        this->key(key);
        out_ += std::to_string(value);
    }
    void number(std::string_view key, float value) {
        this->key(key);
        out_ += base::float_text(value);
    }

private:
    void key(std::string_view key) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += key;
        out_ += "\":";
    }

    std::string& out_;
    bool first_ = true;
};

void write_status(std::string& out, const DirectionStatus& s) {
    ObjectWriter w(out);
    w.raw_text("side", side_json_text(s.side));
    w.boolean("connected", s.connected);
    w.raw_text("state", state_json_text(s.state));
    w.boolean("muted", s.muted);
    w.boolean("paused", s.paused);
    w.boolean("bypass", s.bypass);
    w.boolean("echoGuard", s.echo_guard);
    w.number("inputLevel", s.input_level);
    w.number("outputLevel", s.output_level);
    w.boolean("inputOk", s.input_ok);
    w.boolean("outputOk", s.output_ok);
    w.number("speechBufferedMs", s.speech_buffered_ms);
    w.number("sentPackets", s.sent_packets);
    w.number("gatedPackets", s.gated_packets);
    w.number("droppedPackets", s.dropped_packets);
    w.number("idleMs", s.idle_ms);
}

}  // namespace

std::string to_json(const DirectionStatus& status) {
    std::string out;
    write_status(out, status);
    return out;
}

std::string to_json(std::span<const DirectionStatus> statuses) {
    std::string out = "[";
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        if (i > 0) out += ',';
        write_status(out, statuses[i]);
    }
    out += ']';
    return out;
}

std::string to_json(const PipelineEvent& event) {
    std::string out;
    {
        ObjectWriter w(out);
        if (const auto* e = std::get_if<SegmentEvent>(&event)) {
            w.raw_text("kind", "segment");
            w.raw_text("side", side_json_text(e->side));
            w.number("id", e->id);
            w.text("original", e->original);
            w.text("originalPartial", e->original_partial);
            w.text("translation", e->translation);
            w.boolean("done", e->done);
        } else if (const auto* e = std::get_if<ConnectionEvent>(&event)) {
            w.raw_text("kind", "connection");
            w.raw_text("side", side_json_text(e->side));
            w.boolean("connected", e->connected);
        } else if (const auto* e = std::get_if<ErrorEvent>(&event)) {
            w.raw_text("kind", "error");
            w.raw_text("side", side_json_text(e->side));
            w.raw_text("error", error_kind_json_text(e->error));
            w.text("message", e->message);
        }
    }
    return out;
}

namespace {

// ASCII lower-casing plus the one non-ASCII letter whose Unicode lower case is an ASCII letter that
// matters here: KELVIN SIGN (U+212A, E2 84 AA) becomes "k".
std::string lower_for_matching(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x84 &&
            static_cast<unsigned char>(text[i + 2]) == 0xAA) {
            out += 'k';
            i += 2;
        } else if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
    for (auto w : words) {
        if (text.find(w) != std::string_view::npos) return true;
    }
    return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Error texts name the address they tried ("connecting to ws://127.0.0.1:40123/..."): a port or a
// host must never read as a status, so every word holding "://" is blanked before matching.
std::string without_addresses(std::string text) {
    for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at)) {
        std::size_t begin = at;
        while (begin > 0 && text[begin - 1] != ' ' && text[begin - 1] != '"') --begin;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '"') ++end;
        text.replace(begin, end - begin, end - begin, ' ');
        at = end;
    }
    return text;
}

// A status code counts only as a number of its own ("HTTP 401", "error 401:", "(402)"), never as
// part of a longer number, an address ("10.0.0.1") or a port (":401").
bool contains_status(std::string_view text, std::span<const std::string_view> codes) {
    for (auto code : codes) {
        for (std::size_t at = text.find(code); at != std::string_view::npos; at = text.find(code, at + 1)) {
            const char before = at > 0 ? text[at - 1] : ' ';
            const std::size_t after_at = at + code.size();
            const char after = after_at < text.size() ? text[after_at] : ' ';
            const bool part_of_number = is_digit(before) || before == '.' || before == ':' || is_digit(after) ||
                                        (after == '.' && after_at + 1 < text.size() && is_digit(text[after_at + 1]));
            if (!part_of_number) return true;
        }
    }
    return false;
}

}  // namespace

ErrorKind classify_error(std::string_view text) {
    static constexpr std::array<std::string_view, 3> auth_codes{"401", "402", "403"};
    static constexpr std::array<std::string_view, 8> auth_words{
        "unauthorized", "invalid api key", "api key", "forbidden", "balance", "credit", "quota", "payment"};
    static constexpr std::array<std::string_view, 2> service_words{"pipe", "vexorandel audio"};
    static constexpr std::array<std::string_view, 9> network_words{
        "connect", "dns", "timed out", "timeout", "network", "connection", "tls", "closed", "reset"};

    const std::string lower = without_addresses(lower_for_matching(text));
    const std::string_view t = lower;
    if (contains_status(t, auth_codes) || contains_any(t, auth_words)) return ErrorKind::auth;
    if (t.find("device not found") != std::string_view::npos ||
        (t.find("device") != std::string_view::npos && t.find("lost") != std::string_view::npos)) {
        return ErrorKind::device;
    }
    if (contains_any(t, service_words)) return ErrorKind::service;
    if (contains_any(t, network_words)) return ErrorKind::network;
    return ErrorKind::other;
}

}  // namespace vx::pipeline
