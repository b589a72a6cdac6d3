#pragma once
// One direction as the session layer builds it from the settings; moved into the pipeline at start.

#include "pipeline/records.hpp"
#include "soniox/stt_config.hpp"

#include <string>

namespace vx::pipeline {

struct DirectionConfig {
    std::string input;            // a sound device id, or "vexorandel:speaker"
    std::string output;           // a sound device id, or "vexorandel:mic"
    std::string source_language;  // spoken on the input
    std::string target_language;  // of the translation
    std::string voice;            // synthesis voice id
    // The service's model names, from the program's data (the service retires models).
    std::string stt_model;
    std::string tts_model;
    soniox::SttOptions stt_options;
    float speed = 1.0f;          // passed unclamped; the direction clamps it
    float original_gain = 1.0f;  // share of the original voice in the playout
    Side side = Side::mine;
    bool silence_gate = false;
    bool half_duplex = false;
};

}  // namespace vx::pipeline
