#include "usbip-audio/run/audio_pipe_thread.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "usbip-audio/usb/pacing.hpp"

namespace vx::usbip {

using Clock = std::chrono::steady_clock;

namespace {

// What a microphone client may send in one read: two speaker-sized blocks.
constexpr std::size_t mic_buffer_bytes = 3840;

}  // namespace

struct AudioPipeThread::Client {
    explicit Client(std::atomic<std::size_t>& count) : count(count) { count.fetch_add(1); }
    ~Client() { count.fetch_sub(1); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::atomic<std::size_t>& count;
    bool speaker = false;
    base::UniqueFd socket;
    Ended ended;
    // Speaker: the block being written; microphone: what was read, a partial frame carried at its start.
    std::vector<std::uint8_t> buffer;
    std::size_t done = 0;  // speaker: bytes of the block written; microphone: bytes of a partial frame carried
    bool loaded = false;   // speaker: the buffer holds a block from the ring not yet written whole
    Clock::time_point due{};
    bool blocked = false;  // speaker: the socket was full, waiting until it takes data again
};

AudioPipeThread::AudioPipeThread(std::shared_ptr<AudioRing> mic, std::shared_ptr<AudioRing> speaker,
                                 std::chrono::nanoseconds speaker_period, std::size_t speaker_block_bytes)
    : mic_(std::move(mic)),
      speaker_(std::move(speaker)),
      period_(speaker_period),
      block_bytes_(speaker_block_bytes),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_("vx-audio-pipes", [this] { run(); }) {}

AudioPipeThread::~AudioPipeThread() {
    stopping_ = true;
    const std::uint64_t one = 1;
    if (wake_.valid()) (void)::write(wake_.get(), &one, sizeof one);
    thread_.join();
}

void AudioPipeThread::add_mic(base::UniqueFd socket, Ended ended) {
    auto client = std::make_unique<Client>(count_);
    client->socket = std::move(socket);
    client->ended = std::move(ended);
    client->buffer.resize(mic_buffer_bytes);
    add(std::move(client));
}

void AudioPipeThread::add_speaker(base::UniqueFd socket, Ended ended) {
    auto client = std::make_unique<Client>(count_);
    client->speaker = true;
    client->socket = std::move(socket);
    client->ended = std::move(ended);
    client->buffer.resize(block_bytes_);
    add(std::move(client));
}

void AudioPipeThread::add(std::unique_ptr<Client> client) {
    {
        std::lock_guard lock(mutex_);
        added_.push_back(std::move(client));
    }
    const std::uint64_t one = 1;
    if (wake_.valid()) (void)::write(wake_.get(), &one, sizeof one);
}

void AudioPipeThread::take_new_clients() {
    std::uint64_t count = 0;
    if (wake_.valid()) (void)::read(wake_.get(), &count, sizeof count);
    std::vector<std::unique_ptr<Client>> added;
    {
        std::lock_guard lock(mutex_);
        added.swap(added_);
    }
    for (auto& c : added) {
        if (c->speaker) {
            speaker_->clear();
            c->due = Clock::now();
        }
        clients_.push_back(std::move(c));
    }
}

bool AudioPipeThread::send_due(Client& c, Clock::time_point now) {
    while (!c.blocked && c.due <= now) {
        // A block that found the socket full stays in the buffer until it is written: reading the
        // next one over it would drop 10 ms of the call.
        if (!c.loaded) {
            speaker_->read(c.buffer);
            c.loaded = true;
        }
        const ssize_t n =
            ::send(c.socket.get(), c.buffer.data() + c.done, c.buffer.size() - c.done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                c.blocked = true;
                break;
            }
            c.ended(base::fail(std::strerror(errno)));
            return false;
        }
        c.done += static_cast<std::size_t>(n);
        if (c.done < c.buffer.size()) {
            c.blocked = true;
            break;
        }
        c.done = 0;
        c.loaded = false;
        c.due += period_;
    }
    return true;
}

bool AudioPipeThread::receive(Client& c) {
    const ssize_t n = ::recv(c.socket.get(), c.buffer.data() + c.done, c.buffer.size() - c.done, MSG_DONTWAIT);
    if (n == 0) {
        c.ended(base::Status{});
        return false;
    }
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return true;
        c.ended(base::fail(std::strerror(errno)));
        return false;
    }
    const std::size_t total = c.done + static_cast<std::size_t>(n);
    const std::size_t whole = total / AudioRing::frame_bytes * AudioRing::frame_bytes;
    mic_->write(std::span(c.buffer.data(), whole));
    c.done = total - whole;
    std::memmove(c.buffer.data(), c.buffer.data() + whole, c.done);
    return true;
}

void AudioPipeThread::run() {
    // Served promptly beside busy programs, as the USB reading threads are: the speaker's blocks
    // are due every 10 ms.
    raise_reader_weight();
    // The descriptors watched, and whose they are (none for the wake-up). Their capacity grows
    // only with the number of clients.
    std::vector<pollfd> polled;
    std::vector<Client*> owners;
    while (!stopping_) {
        const auto now = Clock::now();
        std::erase_if(clients_, [&](const std::unique_ptr<Client>& c) { return c->speaker && !send_due(*c, now); });
        polled.clear();
        owners.clear();
        polled.push_back(pollfd{wake_.get(), POLLIN, 0});
        owners.push_back(nullptr);
        std::optional<Clock::time_point> next;
        for (const auto& c : clients_) {
            if (!c->speaker || c->blocked) {
                polled.push_back(pollfd{c->socket.get(), static_cast<short>(c->speaker ? POLLOUT : POLLIN), 0});
                owners.push_back(c.get());
            } else if (!next || c->due < *next) {
                next = c->due;
            }
        }
        // Without its wake-up descriptor (none could be made) the thread looks for new clients and
        // the stop every period instead.
        if (!wake_.valid() && (!next || *next > now + period_)) next = now + period_;
        timespec timeout{};
        if (next) {
            const auto wait = std::max(Clock::duration::zero(), *next - Clock::now());
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
            timeout.tv_sec = static_cast<time_t>(seconds.count());
            timeout.tv_nsec = static_cast<long>(std::chrono::nanoseconds(wait - seconds).count());
        }
        const int ready = ::ppoll(polled.data(), polled.size(), next ? &timeout : nullptr, nullptr);
        if (ready > 0) {
            std::vector<Client*> gone;  // stays empty, so it never allocates, unless a client ended
            for (std::size_t k = 1; k < polled.size(); ++k) {
                if (polled[k].revents == 0) continue;
                Client* c = owners[k];
                // A full socket that takes data again, or failed: its next send says which.
                if (c->speaker)
                    c->blocked = false;
                else if (!receive(*c))
                    gone.push_back(c);
            }
            if (!gone.empty()) {
                std::erase_if(clients_, [&](const std::unique_ptr<Client>& c) {
                    return std::find(gone.begin(), gone.end(), c.get()) != gone.end();
                });
            }
        }
        if (!wake_.valid() || (ready > 0 && polled[0].revents != 0)) take_new_clients();
    }
}

}  // namespace vx::usbip
