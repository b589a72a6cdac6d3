#pragma once
// Who may use the microphone and speaker sockets: they carry one user's call at a time.
//   Where a seat has a person in front of it, the call's audio is that user's: a user of a seat in
//   the background, and a member of the service's group who is not at a seat, are refused while a
//   seat user is there. Where no seat has a user (no logind, a login screen), the first allowed user
//   connected holds the audio until the last of its connections ends.
//   Root and the service's own user are never refused and never hold the audio.
// The right is checked again while a client stays (`recheck`): a connection whose user may no
// longer use the audio (session ended or backgrounded, left the group) is shut down; its server then
// sees the end and lets the client go. All methods: any thread.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "usbip-audio/run/login_seats.hpp"

namespace vx::usbip {

class AudioAccess : public std::enable_shared_from_this<AudioAccess> {
public:
    using PeerAllowed = std::function<bool(uid_t, gid_t)>;

    // An admitted audio connection's place; given back when destroyed.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        ~Ticket();

    private:
        friend class AudioAccess;
        Ticket(std::shared_ptr<AudioAccess> access, std::uint64_t id) : access_(std::move(access)), id_(id) {}
        std::shared_ptr<AudioAccess> access_;
        std::uint64_t id_ = 0;
    };

    // Either a ticket, or the reason the connection is refused.
    struct Admit {
        std::optional<Ticket> ticket;
        std::string refusal;  // "", or why: names the holder's uid for the log, never for the client
    };

    explicit AudioAccess(PeerAllowed peer_allowed) : peer_allowed_(std::move(peer_allowed)) {}

    void set_seats(SeatUsers seats);

    // `socket` is the connection's own descriptor: a copy is kept to shut it down on a recheck.
    Admit admit(uid_t uid, gid_t gid, int socket);

    // Whether `uid` would be refused now because another user holds the audio: what the status
    // reply tells that user.
    bool held_by_other(uid_t uid);

    // Shuts down the connections whose user may no longer use the audio; returns one line for each.
    std::vector<std::string> recheck();

private:
    struct Entry {
        std::uint64_t id;
        uid_t uid;
        gid_t gid;
        base::UniqueFd socket;
        bool ended = false;  // shut down by a recheck or a seat user taking the audio
    };
    void leave(std::uint64_t id);
    bool at_seat_only_locked(uid_t uid) const;
    std::optional<uid_t> holder_locked(uid_t asking) const;

    const PeerAllowed peer_allowed_;
    std::mutex mutex_;
    SeatUsers seats_;
    std::vector<Entry> entries_;  // the non-exempt audio connections
    std::uint64_t next_id_ = 1;
};

}  // namespace vx::usbip
