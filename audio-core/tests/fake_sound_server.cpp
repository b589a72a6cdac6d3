#include "audio-core/tests/fake_sound_server.hpp"

#include <algorithm>

namespace vx::audio::test {

bool FakeStream::deliver(std::span<const float> interleaved) {
    std::lock_guard lock(mutex_);
    if (!open_ || !input_) return false;
    input_(interleaved);
    return true;
}

bool FakeStream::fill(std::span<float> interleaved) {
    std::lock_guard lock(mutex_);
    if (!open_ || !output_) return false;
    output_(interleaved);
    return true;
}

bool FakeStream::fail(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    error_(text);
    return true;
}

bool FakeStream::open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

// Closing waits for a running callback, as a real stream's teardown does.
class FakeStreamHandle final : public SoundStream {
public:
    explicit FakeStreamHandle(std::shared_ptr<FakeStream> s) : stream_(std::move(s)) {}
    ~FakeStreamHandle() override {
        std::lock_guard lock(stream_->mutex_);
        stream_->open_ = false;
    }

private:
    std::shared_ptr<FakeStream> stream_;
};

base::Result<ServerSnapshot> FakeSoundServer::snapshot() {
    std::lock_guard lock(mutex_);
    if (snapshot_error_) return base::fail(*snapshot_error_);
    return snap_;
}

base::Result<std::unique_ptr<SoundStream>> FakeSoundServer::open(const std::string& id, StreamFormat format,
                                                                 InputData in, OutputData out, StreamError error) {
    std::lock_guard lock(mutex_);
    const auto& list = in ? snap_.sources : snap_.sinks;
    if (std::none_of(list.begin(), list.end(), [&](const Endpoint& e) { return e.id == id; }))
        return base::fail("opening " + id + ": No such entity");
    auto s = std::make_shared<FakeStream>();
    s->id = id;
    s->format = format;
    s->input_ = std::move(in);
    s->output_ = std::move(out);
    s->error_ = std::move(error);
    latest_ = s;
    ++opened_;
    return std::unique_ptr<SoundStream>(std::make_unique<FakeStreamHandle>(s));
}

base::Result<std::unique_ptr<SoundStream>> FakeSoundServer::open_input(const std::string& id, StreamFormat format,
                                                                       InputData data, StreamError error) {
    return open(id, format, std::move(data), {}, std::move(error));
}

base::Result<std::unique_ptr<SoundStream>> FakeSoundServer::open_output(const std::string& id, StreamFormat format,
                                                                        OutputData data, StreamError error) {
    return open(id, format, {}, std::move(data), std::move(error));
}

void FakeSoundServer::set_snapshot(ServerSnapshot snap) {
    std::lock_guard lock(mutex_);
    snap_ = std::move(snap);
}

void FakeSoundServer::set_snapshot_error(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    snapshot_error_ = std::move(text);
}

void FakeSoundServer::remove_device(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto gone = [&](const Endpoint& e) { return e.id == id; };
    std::erase_if(snap_.sources, gone);
    std::erase_if(snap_.sinks, gone);
}

ServerSnapshot FakeSoundServer::current() const {
    std::lock_guard lock(mutex_);
    return snap_;
}

std::shared_ptr<FakeStream> FakeSoundServer::latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

int FakeSoundServer::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

Endpoint endpoint(std::string id, std::string description, std::uint32_t rate, std::uint16_t channels, bool monitor) {
    return Endpoint{std::move(id), std::move(description), rate, channels, monitor};
}

}  // namespace vx::audio::test
