#include "usbip-audio/run/audio_access.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>

#include "base/log.hpp"
#include "usbip-audio/run/pipes.hpp"

namespace vx::usbip {
namespace {

constexpr const char* log_target = "vexorandel_audio::pipes";

bool contains(const std::vector<uid_t>& uids, uid_t uid) {
    return std::find(uids.begin(), uids.end(), uid) != uids.end();
}

}  // namespace

AudioAccess::Ticket::Ticket(Ticket&& other) noexcept
    : access_(std::move(other.access_)), id_(std::exchange(other.id_, 0)) {}

AudioAccess::Ticket::~Ticket() {
    if (access_) access_->leave(id_);
}

void AudioAccess::set_seats(SeatUsers seats) {
    std::lock_guard lock(mutex_);
    seats_ = std::move(seats);
}

// Whether `uid` may hold the audio as the seats stand: not from a backgrounded seat session, and
// only as a seat's user while a seat has one.
bool AudioAccess::at_seat_only_locked(uid_t uid) const {
    if (contains(seats_.background, uid)) return false;
    return seats_.active.empty() || contains(seats_.active, uid);
}

std::optional<uid_t> AudioAccess::holder_locked(uid_t asking) const {
    if (!seats_.active.empty() && !contains(seats_.active, asking)) return seats_.active.front();
    for (const auto& e : entries_) {
        if (!e.ended && e.uid != asking && at_seat_only_locked(e.uid)) return e.uid;
    }
    return std::nullopt;
}

AudioAccess::Admit AudioAccess::admit(uid_t uid, gid_t gid, int socket) {
    if (exempt_peer(uid)) return Admit{Ticket{}, {}};
    std::lock_guard lock(mutex_);
    if (const auto holder = holder_locked(uid)) {
        if (contains(seats_.active, *holder) && !contains(seats_.active, uid))
            return Admit{std::nullopt, fmt::format("the audio belongs to uid {} at the seat", *holder)};
        return Admit{std::nullopt, fmt::format("the audio is in use by uid {}", *holder)};
    }
    if (!at_seat_only_locked(uid)) return Admit{std::nullopt, "its seat session is in the background"};
    // A seat's user who comes before the next recheck ends what another user still holds.
    for (auto& e : entries_) {
        if (e.ended || e.uid == uid) continue;
        (void)::shutdown(e.socket.get(), SHUT_RDWR);
        e.ended = true;
        base::log_info(log_target, "ended an audio client of uid {}: uid {} at the seat takes the audio", e.uid, uid);
    }
    const std::uint64_t id = next_id_++;
    entries_.push_back(Entry{id, uid, gid, base::UniqueFd(::fcntl(socket, F_DUPFD_CLOEXEC, 0))});
    return Admit{Ticket(shared_from_this(), id), {}};
}

bool AudioAccess::held_by_other(uid_t uid) {
    if (exempt_peer(uid)) return false;
    std::lock_guard lock(mutex_);
    return holder_locked(uid).has_value();
}

std::vector<std::string> AudioAccess::recheck() {
    std::map<std::pair<uid_t, gid_t>, bool> allowed;
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_)
            if (!e.ended) allowed.emplace(std::pair(e.uid, e.gid), false);
    }
    // The lookups (sd-login, the group database) run without the lock.
    for (auto& [peer, ok] : allowed) ok = peer_allowed_(peer.first, peer.second);
    std::vector<std::string> lines;
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
        if (e.ended) continue;
        const auto it = allowed.find(std::pair(e.uid, e.gid));
        std::string reason;
        if (it != allowed.end() && !it->second)
            reason = "its user may no longer use the audio service";
        else if (!at_seat_only_locked(e.uid))
            reason = contains(seats_.background, e.uid) ? "its seat session went to the background"
                                                        : "another user is at the seat";
        if (reason.empty()) continue;
        (void)::shutdown(e.socket.get(), SHUT_RDWR);
        e.ended = true;
        lines.push_back(fmt::format("ended an audio client of uid {}: {}", e.uid, reason));
    }
    return lines;
}

void AudioAccess::leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

}  // namespace vx::usbip
