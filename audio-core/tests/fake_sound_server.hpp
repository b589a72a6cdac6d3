#pragma once
// A sound server in memory: the test sets what devices exist and drives each stream's callbacks
// from its own thread, as the server's stream thread would.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio-core/sound_server.hpp"

namespace vx::audio::test {

class FakeStream {
public:
    // Each returns false once the stream was closed (its callbacks are then never called again).
    bool deliver(std::span<const float> interleaved);
    bool fill(std::span<float> interleaved);
    bool fail(std::string_view text);
    bool open() const;

    std::string id;
    StreamFormat format;

private:
    friend class FakeSoundServer;
    friend class FakeStreamHandle;
    mutable std::mutex mutex_;
    bool open_ = true;
    InputData input_;
    OutputData output_;
    StreamError error_;
};

class FakeSoundServer final : public SoundServer {
public:
    std::string host_name() const override { return "PulseAudio"; }
    base::Result<ServerSnapshot> snapshot() override;
    base::Result<std::unique_ptr<SoundStream>> open_input(const std::string& id, StreamFormat format, InputData data,
                                                          StreamError error) override;
    base::Result<std::unique_ptr<SoundStream>> open_output(const std::string& id, StreamFormat format, OutputData data,
                                                           StreamError error) override;

    void set_snapshot(ServerSnapshot snap);
    void set_snapshot_error(std::optional<std::string> text);
    // Removes a device from both lists (unplugged); add it back with set_snapshot.
    void remove_device(const std::string& id);
    ServerSnapshot current() const;

    // The most recently opened stream, and how many were opened.
    std::shared_ptr<FakeStream> latest() const;
    int opened() const;

private:
    base::Result<std::unique_ptr<SoundStream>> open(const std::string& id, StreamFormat format, InputData in,
                                                    OutputData out, StreamError error);
    mutable std::mutex mutex_;
    ServerSnapshot snap_;
    std::optional<std::string> snapshot_error_;
    std::shared_ptr<FakeStream> latest_;
    int opened_ = 0;
};

// Endpoint shorthand for tables.
Endpoint endpoint(std::string id, std::string description, std::uint32_t rate = 48000, std::uint16_t channels = 2,
                  bool monitor = false);

}  // namespace vx::audio::test
