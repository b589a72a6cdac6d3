#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/thread.hpp"
#include "usbip-audio/usb/ring.hpp"

namespace vx::usbip {

// Streams the speaker's ring to the speaker socket's clients from a thread of its own
// ("vx-speaker-pipe", nice -10). Each client gets one block per period on a grid of its own that
// starts when it is added (its first block at once); blocks that fell due while its socket was full
// follow one another as soon as it takes data again. All clients read the one ring. A tick costs
// one sleep and one non-blocking send: on the shared audio thread its timer alone took three
// system calls more. A client whose socket fails is closed and its `ended` runs on this thread.
// Nothing is allocated per block. Stopped and joined when destroyed, its clients closed with it
// (their `ended` does not run then).
class SpeakerWriter {
public:
    using Ended = std::function<void(const base::Status&)>;

    SpeakerWriter(std::shared_ptr<AudioRing> ring, std::chrono::nanoseconds period, std::size_t block_bytes);
    ~SpeakerWriter();
    SpeakerWriter(const SpeakerWriter&) = delete;
    SpeakerWriter& operator=(const SpeakerWriter&) = delete;

    // Takes a connected stream socket; its blocks start on the writer's thread. The ring is
    // cleared then, so a new client hears nothing older than itself. Any thread.
    void add(base::UniqueFd socket, Ended ended);

private:
    struct Client;
    void run();
    // Sends what is due to one client; false once its socket failed (`client.ended` has run).
    bool send_due(Client& client, std::chrono::steady_clock::time_point now);
    void take_new_clients();

    std::shared_ptr<AudioRing> ring_;
    const std::chrono::nanoseconds period_;
    const std::size_t block_bytes_;
    base::UniqueFd wake_;  // an eventfd: new clients or stop

    std::mutex mutex_;
    std::vector<std::unique_ptr<Client>> added_;  // under the mutex, taken by the thread
    bool stopping_ = false;                       // under the mutex

    std::vector<std::unique_ptr<Client>> clients_;  // the thread's own
    base::NamedThread thread_;                      // last: started once the rest is there
};

}  // namespace vx::usbip
