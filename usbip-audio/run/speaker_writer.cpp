#include "usbip-audio/run/speaker_writer.hpp"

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

struct SpeakerWriter::Client {
    base::UniqueFd socket;
    Ended ended;
    std::vector<std::uint8_t> block;
    std::size_t sent = 0;  // bytes of `block` already written; 0: the next block is still to be read
    Clock::time_point due{};
    bool blocked = false;  // the socket was full: waiting until it takes data again
};

SpeakerWriter::SpeakerWriter(std::shared_ptr<AudioRing> ring, std::chrono::nanoseconds period, std::size_t block_bytes)
    : ring_(std::move(ring)),
      period_(period),
      block_bytes_(block_bytes),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_("vx-speaker-pipe", [this] { run(); }) {}

SpeakerWriter::~SpeakerWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    thread_.join();
}

void SpeakerWriter::add(base::UniqueFd socket, Ended ended) {
    auto client = std::make_unique<Client>();
    client->socket = std::move(socket);
    client->ended = std::move(ended);
    client->block.resize(block_bytes_);
    {
        std::lock_guard lock(mutex_);
        added_.push_back(std::move(client));
    }
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
}

void SpeakerWriter::take_new_clients() {
    std::uint64_t count = 0;
    if (wake_.valid()) (void)::read(wake_.get(), &count, sizeof count);
    std::vector<std::unique_ptr<Client>> added;
    {
        std::lock_guard lock(mutex_);
        added.swap(added_);
    }
    for (auto& c : added) {
        ring_->clear();
        c->due = Clock::now();
        clients_.push_back(std::move(c));
    }
}

bool SpeakerWriter::send_due(Client& c, Clock::time_point now) {
    while (!c.blocked && c.due <= now) {
        if (c.sent == 0) ring_->read(c.block);
        const ssize_t n =
            ::send(c.socket.get(), c.block.data() + c.sent, c.block.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                c.blocked = true;
                break;
            }
            c.ended(base::fail(std::strerror(errno)));
            return false;
        }
        c.sent += static_cast<std::size_t>(n);
        if (c.sent < c.block.size()) {
            c.blocked = true;
            break;
        }
        c.sent = 0;
        c.due += period_;
    }
    return true;
}

void SpeakerWriter::run() {
    // Served promptly beside busy programs, as the USB reading threads are.
    raise_reader_weight();
    std::vector<pollfd> polled;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        const auto now = Clock::now();
        std::erase_if(clients_, [&](const std::unique_ptr<Client>& c) { return !send_due(*c, now); });
        // The descriptors to watch: the wake-up, then each client whose socket is full. Its
        // capacity grows only with the number of clients.
        polled.clear();
        polled.push_back(pollfd{wake_.get(), POLLIN, 0});
        std::optional<Clock::time_point> next;
        for (const auto& c : clients_) {
            if (c->blocked)
                polled.push_back(pollfd{c->socket.get(), POLLOUT, 0});
            else if (!next || c->due < *next)
                next = c->due;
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
        if (!wake_.valid()) take_new_clients();
        if (ready <= 0) continue;
        if (polled[0].revents != 0) take_new_clients();
        // A full socket that takes data again, or failed: its next send says which.
        std::size_t k = 1;
        for (auto& c : clients_) {
            if (!c->blocked) continue;
            if (k < polled.size() && polled[k].fd == c->socket.get() && polled[k].revents != 0) c->blocked = false;
            ++k;
        }
    }
}

}  // namespace vx::usbip
