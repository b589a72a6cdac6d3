#pragma once
// PulseAudio behind the SoundServer interface, through libpulse's threaded main loop. Each stream
// and each snapshot has a connection of its own, so a server restart only fails what was open.

#include <chrono>
#include <optional>
#include <string>

#include "audio-core/sound_server.hpp"

namespace vx::audio {

struct PulseOptions {
    std::optional<std::string> server;  // none: $PULSE_SERVER or libpulse's default
    // Bounds connecting and starting a stream, so a stalled sound server cannot hang a start.
    std::chrono::milliseconds timeout{5000};
    std::chrono::milliseconds capture_fragment{10};
    std::chrono::milliseconds playback_target{40};
};

class PulseSoundServer final : public SoundServer {
public:
    explicit PulseSoundServer(PulseOptions options = {});
    std::string host_name() const override { return "PulseAudio"; }
    base::Result<ServerSnapshot> snapshot() override;
    base::Result<std::unique_ptr<SoundStream>> open_input(const std::string& id, StreamFormat format, InputData data,
                                                          StreamError error) override;
    base::Result<std::unique_ptr<SoundStream>> open_output(const std::string& id, StreamFormat format, OutputData data,
                                                           StreamError error) override;

private:
    PulseOptions options_;
};

}  // namespace vx::audio
