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
    // Each block wakes the stream thread. 20 ms halves the wake-ups of 10 ms on a device that follows
    // the request (a sound card's timer-driven source), divides the 100 ms packet so a packet's last
    // sample is not held back, and keeps a packet's first sample within 120 ms (packet + fragment).
    std::chrono::milliseconds capture_fragment{20};
    // The server splits the target between the device, (target - 2 * request) / 2 = 10.5 ms, and the
    // stream's buffer, which it refills a request at a time: 12 ms requests wake this side, and the
    // server, about a third less often than its own 40 / 10 ms split, for 5 ms more at most.
    std::chrono::milliseconds playback_target{45};
    std::chrono::milliseconds playback_request{12};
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
