#pragma once

#include <atomic>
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

// The one thread ("vx-audio-pipes", nice -10) that streams audio between the device rings and the
// microphone's and the speaker's socket clients, in a poll loop of its own: a 10 ms block costs one
// wake-up and two system calls (a sleep and a read or a send), where asio's reactor and timer took
// three to five.
//   Microphone clients: whatever they send goes into the microphone's ring in whole 4-byte frames;
//   a partial frame waits for the rest. A client that closes its end ends well.
//   Speaker clients: each gets one block per period on a grid of its own that starts when it is
//   added (its first block at once); blocks that fell due while its socket was full follow one
//   another as soon as it takes data again. All of them read the one speaker ring, which is
//   cleared for each new client so it hears nothing older than itself.
// A client whose socket fails is closed and its `ended` runs on this thread. Nothing is allocated
// per block. Stopped and joined when destroyed, its clients closed with it (their `ended` does
// not run then).
class AudioPipeThread {
public:
    using Ended = std::function<void(const base::Status&)>;

    AudioPipeThread(std::shared_ptr<AudioRing> mic, std::shared_ptr<AudioRing> speaker,
                    std::chrono::nanoseconds speaker_period, std::size_t speaker_block_bytes);
    ~AudioPipeThread();
    AudioPipeThread(const AudioPipeThread&) = delete;
    AudioPipeThread& operator=(const AudioPipeThread&) = delete;

    // Take a connected stream socket; it is served from the thread's next turn. Any thread.
    void add_mic(base::UniqueFd socket, Ended ended);
    void add_speaker(base::UniqueFd socket, Ended ended);
    // The clients added and not yet gone. Any thread.
    std::size_t client_count() const { return count_.load(); }

private:
    struct Client;
    void add(std::unique_ptr<Client> client);
    void run();
    void take_new_clients();
    // Each returns false once the client's socket failed or ended (its `ended` has run).
    bool send_due(Client& client, std::chrono::steady_clock::time_point now);
    bool receive(Client& client);

    std::shared_ptr<AudioRing> mic_;
    std::shared_ptr<AudioRing> speaker_;
    const std::chrono::nanoseconds period_;
    const std::size_t block_bytes_;
    base::UniqueFd wake_;  // an eventfd: new clients or stop

    std::mutex mutex_;
    std::vector<std::unique_ptr<Client>> added_;  // under the mutex, taken by the thread
    std::atomic<bool> stopping_{false};           // looked at every turn without a lock
    std::atomic<std::size_t> count_{0};           // each client takes its place out when it goes

    std::vector<std::unique_ptr<Client>> clients_;  // the thread's own
    base::NamedThread thread_;                      // last: started once the rest is there
};

}  // namespace vx::usbip
