#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vx::soniox {

// One token of a recognition reply; translated tokens come without timing.
struct Token {
    std::string text;
    std::optional<std::int64_t> start_ms;
    std::optional<std::int64_t> end_ms;
    bool is_final = false;
    std::optional<std::string> translation_status;  // "original", "translation", "none", ...
    std::optional<std::string> language;

    bool operator==(const Token&) const = default;
};

// One reply of the recognition session.
struct SttResponse {
    std::vector<Token> tokens;
    std::optional<std::int64_t> final_audio_proc_ms;
    std::optional<std::int64_t> total_audio_proc_ms;
    bool finished = false;
    std::optional<std::int64_t> error_code;
    std::optional<std::string> error_message;

    bool operator==(const SttResponse&) const = default;
};

// One reply of the synthesis connection.
struct ServerEvent {
    std::optional<std::string> stream_id;
    std::optional<std::string> audio;  // standard base64
    bool terminated = false;
    std::optional<std::int64_t> error_code;
    std::optional<std::string> error_message;

    bool operator==(const ServerEvent&) const = default;
};
using TtsResponse = ServerEvent;

// Both take the whole text of one frame and give a whole record or the reader's description of the
// fault: unknown keys are skipped, known keys given twice, trailing text, wrong types, a "null" for a
// list or a boolean, and a token without "text" are errors. A record may also be a JSON array of its
// field values in order.
base::Result<SttResponse> parse_stt_response(std::string_view frame);
base::Result<ServerEvent> parse_tts_response(std::string_view frame);

}  // namespace vx::soniox
