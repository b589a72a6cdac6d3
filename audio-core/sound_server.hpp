#pragma once
// The narrow view of the sound server that the audio engine needs: what devices exist, which are the
// defaults, and interleaved 32-bit float streams on one device. PulseAudio is the real one; tests
// use a fake.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vx::audio {

struct Endpoint {
    std::string id;           // the server's unique, stable name
    std::string description;  // what the user sees
    std::optional<std::uint32_t> rate;
    std::optional<std::uint16_t> channels;
    bool monitor = false;  // a sink's monitor source: never an input of its own
};

struct ServerSnapshot {
    std::vector<Endpoint> sources;
    std::vector<Endpoint> sinks;
    std::optional<std::string> default_source;
    std::optional<std::string> default_sink;
};

struct StreamFormat {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
};

// Stream callbacks run on the sound server's own stream thread. A data callback must not block,
// allocate or log; the error callback runs once when the stream fails (device gone, server gone).
using InputData = std::function<void(std::span<const float> interleaved)>;
using OutputData = std::function<void(std::span<float> interleaved)>;
using StreamError = std::function<void(std::string_view text)>;

// A running stream; destroying it stops it and waits until no callback runs any more.
class SoundStream {
public:
    virtual ~SoundStream() = default;
};

class SoundServer {
public:
    virtual ~SoundServer() = default;
    virtual std::string host_name() const = 0;
    virtual base::Result<ServerSnapshot> snapshot() = 0;
    // The stream runs when this returns.
    virtual base::Result<std::unique_ptr<SoundStream>> open_input(const std::string& id, StreamFormat format,
                                                                  InputData data, StreamError error) = 0;
    virtual base::Result<std::unique_ptr<SoundStream>> open_output(const std::string& id, StreamFormat format,
                                                                   OutputData data, StreamError error) = 0;
};

// The process's sound server: PulseAudio, found as libpulse finds it ($PULSE_SERVER or the default).
std::shared_ptr<SoundServer> default_sound_server();

}  // namespace vx::audio
