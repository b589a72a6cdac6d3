#include "usbip-audio/usb/server.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "usbip-audio/usb/pacing.hpp"
#include "usbip-audio/usb/peer.hpp"
#include "usbip-audio/usb/repeat_limit.hpp"
#include "usbip-audio/usb/rt_lock.hpp"

namespace vx::usbip {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* log_target = "vexorandel_audio::usbip";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t reader_capacity = 65'536;
// Slots a session makes at its import; more are made (and then kept) when a host keeps more in flight.
constexpr std::size_t initial_slots = 32;
// A bigger buffer (a rare large reply) is freed rather than kept for reuse.
constexpr std::size_t spare_buffer_capacity = 65'536;
// Replies a client has not taken yet, with the OUT data of the transfers they answer (kept until
// the reply is written); above this the session stops reading its requests until the writer is
// down to half of it, so a client that never reads cannot make us buffer without end.
constexpr std::size_t max_queued_reply_bytes = 4 << 20;

std::string endpoint_text(const tcp::endpoint& ep) { return fmt::format("{}:{}", ep.address().to_string(), ep.port()); }

// Warnings that a local user can cause at will.
RepeatLimiter& warnings() {
    static RepeatLimiter limiter;
    return limiter;
}

bool may_import(std::optional<uid_t> owner) { return owner && (*owner == 0 || *owner == ::getuid()); }

// Counts the connections that have not imported, per owning user (an unknown owner counts as one
// user of its own) and in all.
class WaitingConnections : public std::enable_shared_from_this<WaitingConnections> {
public:
    WaitingConnections(std::size_t per_user, std::size_t total) : per_user_(per_user), total_(total) {}

    // Held while a connection has not imported; gives its place back when dropped.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(std::shared_ptr<WaitingConnections> owner, uid_t uid) : owner_(std::move(owner)), uid_(uid) {}
        Ticket(Ticket&& other) noexcept : owner_(std::move(other.owner_)), uid_(other.uid_) {}
        Ticket& operator=(Ticket&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::move(other.owner_);
                uid_ = other.uid_;
            }
            return *this;
        }
        ~Ticket() { release(); }
        void release() {
            if (owner_) owner_->leave(uid_);
            owner_.reset();
        }

    private:
        std::shared_ptr<WaitingConnections> owner_;
        uid_t uid_ = 0;
    };

    // Nothing when the owner's share or the whole is taken; an empty ticket for the exempt users.
    std::optional<Ticket> admit(std::optional<uid_t> owner) {
        if (may_import(owner)) return Ticket{};
        const uid_t uid = owner.value_or(static_cast<uid_t>(-1));
        std::lock_guard lock(mutex_);
        std::size_t& mine = per_uid_[uid];
        if (mine >= per_user_ || all_ >= total_) {
            if (mine == 0) per_uid_.erase(uid);
            return std::nullopt;
        }
        ++mine;
        ++all_;
        return Ticket(shared_from_this(), uid);
    }

private:
    void leave(uid_t uid) {
        std::lock_guard lock(mutex_);
        --all_;
        if (auto it = per_uid_.find(uid); it != per_uid_.end() && --it->second == 0) per_uid_.erase(it);
    }

    const std::size_t per_user_;
    const std::size_t total_;
    std::mutex mutex_;
    std::unordered_map<uid_t, std::size_t> per_uid_;
    std::size_t all_ = 0;
};

// One transfer record with its reply buffer. A session keeps them and reuses them, so that a
// transfer in steady state costs no heap allocation.
struct Slot {
    UrbRequest request;
    Bytes reply;
    PacingClock::time_point due{};
    Slot* next = nullptr;  // in a grid's waiting list, or in the reply queue
};

// A singly linked list of slots: adding and taking allocate nothing.
struct SlotList {
    Slot* head = nullptr;
    Slot* tail = nullptr;

    bool empty() const { return head == nullptr; }
    void push(Slot* s) {
        s->next = nullptr;
        if (tail)
            tail->next = s;
        else
            head = s;
        tail = s;
    }
    Slot* pop() {
        Slot* s = head;
        head = s->next;
        if (!head) tail = nullptr;
        s->next = nullptr;
        return s;
    }
    // Takes out the slot whose request has this seqnum, if it is in the list.
    Slot* remove(std::uint32_t seqnum) {
        Slot* before = nullptr;
        for (Slot* s = head; s; before = s, s = s->next) {
            if (s->request.seqnum != seqnum) continue;
            (before ? before->next : head) = s->next;
            if (tail == s) tail = before;
            s->next = nullptr;
            return s;
        }
        return nullptr;
    }
};

// The transfers waiting on one endpoint and direction, in due order.
struct Grid {
    std::uint32_t ep = 0;
    std::uint32_t direction = 0;
    PacingGrid clock;
    SlotList waiting;
};

// One connection. Its strand serves the operation phase. After an import, a reading thread of
// its own at normal priority reads requests, answers control and bulk transfers at once, and
// answers isochronous transfers whose time had already passed when they came (a late host is
// caught up there, before the thread waits for more). Its pacing thread (started with the first
// transfer that has to wait) is the only real-time part: it sleeps to the next absolute due time,
// completes what is due, at most `max_realtime_batch` transfers in one go with a short pause
// between such batches, and sleeps again. Both hand replies to one
// queue that is written with gathered non-blocking writes by whichever of them queued last; the
// socket is waited on only when the client does not keep up. A waiting transfer leaves its grid
// exactly once, under the session's lock: by its due time, an unlink, or a newer transfer with the
// same seqnum.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, tcp::endpoint peer, std::optional<uid_t> owner, WaitingConnections::Ticket waiting,
            DeviceList devices, std::shared_ptr<const ServerOptions> options)
        : socket_(std::move(socket)),
          drained_(socket_.get_executor()),
          peer_(std::move(peer)),
          owner_(owner),
          waiting_(std::move(waiting)),
          devices_(std::move(devices)),
          options_(std::move(options)) {}

    ~Session() {
        stop_pacer();
        reader_work_.reset();
        if (reader_io_) reader_io_->stop();
    }

    void start() { asio::co_spawn(socket_.get_executor(), run(shared_from_this()), asio::detached); }

private:
    static asio::awaitable<void> run(std::shared_ptr<Session> self) {
        base::Result<void> result = co_await self->serve();
        if (self->handed_over_) co_return;  // the reading thread ends the connection
        if (self->device_) self->end_urb_phase();
        self->finish(result);
    }

    // The URB phase, on the connection's own reading context; it never reports back to the
    // shared runtime, which may be torn down while a connection lives.
    static asio::awaitable<void> read_urbs(std::shared_ptr<Session> self) {
        base::Result<void> result = co_await self->urb_phase();
        self->end_urb_phase();
        self->finish(result);
        self->reader_work_.reset();
        self->reader_io_->stop();
    }

    // The server stops: the reader sees the end of the stream and ends the session as a client's
    // leaving would. Runs on the reading context.
    void shut() {
        {
            std::lock_guard lock(mutex_);
            close_writer_locked();
        }
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }

    void finish(const base::Result<void>& result) {
        if (!result)
            base::log_debug(log_target, "connection from {} ended: {}", endpoint_text(peer_),
                            result.error().one_line());
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // ---- reading

    // Most fields are already in the buffer; taking them without a coroutine call keeps the
    // per-transfer path free of frame allocations.
    bool take_buffered(std::span<std::uint8_t> dest) {
        if (dest.empty()) return true;  // an IN request has no data buffer at all (null pointer)
        if (in_end_ - in_begin_ < dest.size()) return false;
        std::memcpy(dest.data(), in_.data() + in_begin_, dest.size());
        in_begin_ += dest.size();
        return true;
    }

    // Fills the input buffer with what the socket holds. Once the kernel stamps what it receives
    // (the URB phase), notes when the newest bytes arrived: a transfer is placed on its grid by
    // that time, so that this thread coming late to the CPU does not make the host late.
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> receive_some() {
        if (!arrival_stamped_)
            co_return co_await socket_.async_read_some(asio::buffer(in_.data(), in_.size()), use_tuple);
        for (;;) {
            // A read that left room in the buffer took all there was: waiting at once saves the
            // read that would only say so, one system call per transfer.
            if (!maybe_more_) {
                auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_tuple);
                if (ec) co_return std::tuple{ec, std::size_t{0}};
            }
            iovec part{in_.data(), in_.size()};
            alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            const ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
            if (n > 0) {
                maybe_more_ = static_cast<std::size_t>(n) == in_.size();
                note_arrival(message);
                co_return std::tuple{boost::system::error_code{}, static_cast<std::size_t>(n)};
            }
            if (n == 0) co_return std::tuple{boost::system::error_code(asio::error::eof), std::size_t{0}};
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                co_return std::tuple{boost::system::error_code(errno, boost::system::system_category()),
                                     std::size_t{0}};
            maybe_more_ = false;
        }
    }

    void note_arrival(msghdr& message) {
        const auto now = PacingClock::now();
        last_arrival_ = now;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            timespec wall{};
            ::clock_gettime(CLOCK_REALTIME, &wall);
            // The stamp is on the wall clock; its age moves onto the pacing clock. A wall clock
            // that jumped gives an age outside [0, 1 s], which is not believed.
            const auto age = std::chrono::seconds(wall.tv_sec - stamp.tv_sec) +
                             std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
            if (age > std::chrono::nanoseconds::zero() && age < std::chrono::seconds(1)) last_arrival_ = now - age;
        }
    }

    asio::awaitable<boost::system::error_code> read_exact(std::span<std::uint8_t> dest) {
        if (dest.empty()) co_return boost::system::error_code{};
        std::size_t done = std::min(dest.size(), in_end_ - in_begin_);
        std::memcpy(dest.data(), in_.data() + in_begin_, done);
        in_begin_ += done;
        if (done == dest.size()) co_return boost::system::error_code{};
        in_begin_ = in_end_ = 0;
        if (dest.size() - done >= in_.size()) {  // large OUT data goes straight to its buffer
            auto [ec, n] =
                co_await asio::async_read(socket_, asio::buffer(dest.data() + done, dest.size() - done), use_tuple);
            co_return ec;
        }
        while (done < dest.size()) {
            auto [ec, n] = co_await receive_some();
            if (ec) co_return ec;
            in_end_ = n;
            const std::size_t take = std::min(n, dest.size() - done);
            std::memcpy(dest.data() + done, in_.data(), take);
            in_begin_ = take;
            done += take;
        }
        co_return boost::system::error_code{};
    }

    static base::Error io_error(const boost::system::error_code& ec) { return base::Error(ec.message()); }

    // ---- slots (callers hold mutex_)

    Slot* take_slot_locked() {
        if (!free_.empty()) {
            Slot* s = free_.back();
            free_.pop_back();
            return s;
        }
        return owned_.emplace_back(std::make_unique<Slot>()).get();
    }

    void release_slot_locked(Slot* s) {
        // A rare large transfer gives its memory back rather than keeping it for reuse.
        if (s->reply.capacity() > spare_buffer_capacity) Bytes().swap(s->reply);
        if (s->request.out_data.capacity() > spare_buffer_capacity) Bytes().swap(s->request.out_data);
        free_.push_back(s);
    }

    // ---- writing: replies in queue order, gathered into as few system calls as possible

    void queue_reply_locked(Slot* s) {
        if (writer_closed_) {
            release_slot_locked(s);
            return;
        }
        queued_bytes_ += s->reply.size();
        held_out_bytes_ += s->request.out_data.capacity();
        replies_.push(s);
    }

    // Takes the first queued reply out; it was written, or will never be.
    void pop_reply_locked() {
        Slot* s = replies_.pop();
        held_out_bytes_ -= s->request.out_data.capacity();
        release_slot_locked(s);
    }

    // What the session holds for a client that has not read it.
    std::size_t unsent_bytes_locked() const { return queued_bytes_ + held_out_bytes_; }

    void flush_locked() {
        while (!writer_closed_ && !write_blocked_ && !replies_.empty()) {
            std::array<iovec, 64> parts;
            std::size_t count = 0;
            std::size_t offset = head_offset_;
            for (Slot* s = replies_.head; s && count < parts.size(); s = s->next, offset = 0)
                parts[count++] = iovec{s->reply.data() + offset, s->reply.size() - offset};
            msghdr message{};
            message.msg_iov = parts.data();
            message.msg_iovlen = count;
            const ssize_t sent = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent >= 0) {
                consume_locked(static_cast<std::size_t>(sent));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                write_blocked_ = true;
                wait_writable();
            } else if (errno != EINTR) {
                close_writer_locked();
            }
        }
        if (reader_paused_ && unsent_bytes_locked() <= max_queued_reply_bytes / 2) wake_reader();
    }

    void consume_locked(std::size_t sent) {
        queued_bytes_ -= sent;
        while (sent > 0) {
            const std::size_t rest = replies_.head->reply.size() - head_offset_;
            if (sent < rest) {
                head_offset_ += sent;
                return;
            }
            sent -= rest;
            head_offset_ = 0;
            pop_reply_locked();
        }
    }

    // The client is not reading: the strand waits until the socket takes data again. Only a
    // weak reference crosses from the pacing thread, which must never own its session.
    void wait_writable() {
        // The wait holds no reference either: a session that ends while it waits is not kept alive
        // by its own reading context.
        asio::post(socket_.get_executor(), [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            self->socket_.async_wait(tcp::socket::wait_write, [weak](boost::system::error_code ec) {
                auto self = weak.lock();
                if (!self) return;
                std::lock_guard lock(self->mutex_);
                self->write_blocked_ = false;
                if (ec)
                    self->close_writer_locked();
                else
                    self->flush_locked();
            });
        });
    }

    void wake_reader() {
        reader_paused_ = false;
        asio::post(socket_.get_executor(), [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->drained_.cancel();
        });
    }

    void close_writer_locked() {
        writer_closed_ = true;
        while (!replies_.empty()) pop_reply_locked();
        queued_bytes_ = 0;
        head_offset_ = 0;
        if (reader_paused_) wake_reader();
    }

    // Waits while the client leaves too many replies unread.
    asio::awaitable<void> wait_for_writer() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                reader_paused_ = unsent_bytes_locked() > max_queued_reply_bytes && !writer_closed_;
                if (!reader_paused_) co_return;
            }
            drained_.expires_at(Clock::time_point::max());
            co_await drained_.async_wait(use_tuple);
        }
    }

    std::size_t unsent_bytes() {
        std::lock_guard lock(mutex_);
        return unsent_bytes_locked();
    }

    // ---- operation phase

    // Closes the connection unless its first request is complete in time; the request's reader
    // then fails. Runs on the strand, like the reader.
    void arm_first_request_deadline(asio::steady_timer& deadline) {
        deadline.expires_after(options_->first_request_timeout);
        deadline.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->first_request_read_) return;
            base::log_debug(log_target, "{} sent no request in time", endpoint_text(self->peer_));
            boost::system::error_code ignored;
            self->socket_.close(ignored);
        });
    }

    asio::awaitable<base::Result<void>> serve() {
        asio::steady_timer deadline(socket_.get_executor());
        arm_first_request_deadline(deadline);
        std::array<std::uint8_t, op_header_size> header_bytes{};
        if (auto ec = co_await read_exact(header_bytes)) co_return base::fail(io_error(ec));
        const OpHeader header = decode_op_header(header_bytes);
        if (header.version != usbip_version) co_return base::fail(unsupported_version_text(header.version));
        if (header.code == OP_REQ_DEVLIST) {
            first_request_read_ = true;
            deadline.cancel();
            Bytes reply = devlist_reply(*devices_);
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(reply), use_tuple);
            if (ec) co_return base::fail(io_error(ec));
            co_return base::Result<void>{};
        }
        if (header.code != OP_REQ_IMPORT) co_return base::fail(unsupported_opcode_text(header.code));

        std::array<std::uint8_t, 32> bus_field{};
        if (auto ec = co_await read_exact(bus_field)) co_return base::fail(io_error(ec));
        first_request_read_ = true;
        deadline.cancel();
        const std::string bus_id = decode_bus_id(bus_field);
        std::shared_ptr<VirtualDevice> device;
        for (const auto& d : *devices_) {
            if (d->bus_id == bus_id) {
                device = d;
                break;
            }
        }
        std::string refusal;
        if (device && !may_import(owner_)) {
            refusal = fmt::format("import of {} refused: the connecting socket belongs to another user", bus_id);
            if (const auto held = warnings().admit("import refused")) {
                base::log_warn(log_target, "{}{}", refusal, held_back_text(*held));
            }
            device.reset();
        }
        Bytes reply = import_reply(device.get());
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(reply), use_tuple);
        if (ec) co_return base::fail(io_error(ec));
        if (!refusal.empty()) co_return base::fail(refusal);
        if (!device) co_return base::fail(fmt::format("unknown bus id {}", bus_id));

        base::log_info(log_target, "imported {} ({})", device->bus_id, device->descriptors.product_name);
        waiting_.release();
        device_ = device;
        device_->import_count.fetch_add(1);
        fd_ = socket_.native_handle();
        {
            std::lock_guard lock(mutex_);
            // Room for a full queue of waiting transfers, so that giving slots back never allocates.
            free_.reserve(options_->max_pending_urbs + initial_slots);
            owned_.reserve(options_->max_pending_urbs + initial_slots);
            for (std::size_t i = 0; i < initial_slots; ++i)
                free_.push_back(owned_.emplace_back(std::make_unique<Slot>()).get());
            grids_.reserve(4);
        }
        // From here on the connection is read on a thread of its own, so that a host's resubmissions
        // reach the grid in time however busy the shared runtime is. It stays at normal priority,
        // with a larger share: at real-time priority it took the CPU from the host's threads at
        // each transfer, and a host on a busy machine fell behind.
        boost::system::error_code release_ec;
        const int native = socket_.release(release_ec);
        if (release_ec) co_return base::fail(io_error(release_ec));
        reader_io_ = std::make_shared<asio::io_context>(1);
        socket_ = tcp::socket(*reader_io_, tcp::v4(), native);
        const int on = 1;
        arrival_stamped_ = ::setsockopt(native, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
        drained_ = asio::steady_timer(*reader_io_);
        reader_work_.emplace(reader_io_->get_executor());
        // The thread owns its context too, and ends it once stopped; the server's owner joins it,
        // and a session may end on that thread itself.
        const bool started = options_->sessions->start(
            [io = reader_io_] {
                base::set_current_thread_name("vx-usbip-read");
                raise_reader_weight();
                io->run();
            },
            [io = reader_io_, weak = weak_from_this()] {
                asio::post(*io, [weak] {
                    if (auto self = weak.lock()) self->shut();
                });
            });
        if (!started) {
            reader_work_.reset();
            co_return base::fail("the server is stopping");
        }
        handed_over_ = true;
        asio::co_spawn(*reader_io_, read_urbs(shared_from_this()), asio::detached);
        co_return base::Result<void>{};
    }

    // ---- URB phase

    asio::awaitable<base::Result<void>> urb_phase() {
        std::array<std::uint8_t, urb_header_size> header{};
        for (;;) {
            if (unsent_bytes() > max_queued_reply_bytes) co_await wait_for_writer();
            if (in_end_ - in_begin_ < urb_header_size) catch_up();
            boost::system::error_code ec;
            if (!take_buffered(std::span(header).first<4>())) ec = co_await read_exact(std::span(header).first<4>());
            if (ec) co_return base::Result<void>{};
            // A stray operation request (8 bytes) ends the session here instead of waiting for more.
            if (const std::uint32_t command = get_u32(header, 0);
                command != USBIP_CMD_SUBMIT && command != USBIP_CMD_UNLINK)
                co_return base::fail(unsupported_command_text(command));
            // The rest of the header is normally in the buffer already.
            const auto rest = std::span(header).subspan<4>();
            if (!take_buffered(rest)) ec = co_await read_exact(rest);
            if (ec) co_return base::fail(io_error(ec));
            const UrbHeader basic = decode_basic_header(std::span(header).first<basic_header_size>());
            if (basic.command == USBIP_CMD_UNLINK) {
                unlink(basic.seqnum, get_u32(header, basic_header_size));
                continue;
            }
            const SubmitFields fields = decode_submit_fields(std::span(header).subspan<basic_header_size, 28>());
            if (auto text = check_submit(fields); !text.empty()) co_return base::fail(std::move(text));

            const bool paced = basic.ep != 0 && is_isochronous_count(fields.number_of_packets);
            Slot* slot = nullptr;
            {
                std::lock_guard lock(mutex_);
                if (paced && waiting_count_ >= options_->max_pending_urbs) {
                    if (const auto held = warnings().admit("too many waiting transfers")) {
                        base::log_warn(log_target, "{} has more than {} waiting transfers; closing its session{}",
                                       endpoint_text(peer_), options_->max_pending_urbs, held_back_text(*held));
                    }
                    co_return base::fail(fmt::format("too many waiting transfers ({})", waiting_count_));
                }
                // Each waiting transfer may hold, or at its completion make, a buffer of its length.
                if (paced && fields.transfer_buffer_length > options_->max_pending_bytes - waiting_bytes_) {
                    if (const auto held = warnings().admit("too many waiting bytes")) {
                        base::log_warn(log_target,
                                       "{} has more than {} bytes in waiting transfers; closing its session{}",
                                       endpoint_text(peer_), options_->max_pending_bytes, held_back_text(*held));
                    }
                    co_return base::fail(fmt::format("waiting transfers over {} bytes", options_->max_pending_bytes));
                }
                slot = take_slot_locked();
            }
            UrbRequest& req = slot->request;
            begin_request(req, basic, fields);
            if (!take_buffered(req.out_data)) ec = co_await read_exact(req.out_data);
            for (std::size_t i = 0; !ec && i < req.iso_packets.size(); ++i) {
                std::array<std::uint8_t, iso_packet_size> raw{};
                if (!take_buffered(raw)) ec = co_await read_exact(raw);
                req.iso_packets[i] = decode_iso_packet(raw);
            }
            if (ec) {
                std::lock_guard lock(mutex_);
                release_slot_locked(slot);
                co_return base::fail(io_error(ec));
            }
            if (paced) {
                schedule(slot);
            } else {
                handle_data_urb(*device_, req, false, slot->reply);
                std::lock_guard lock(mutex_);
                queue_reply_locked(slot);
                flush_locked();
            }
        }
    }

    // Takes a waiting transfer out of its grid, wherever it is.
    Slot* remove_waiting_locked(std::uint32_t seqnum) {
        for (Grid& g : grids_) {
            if (Slot* s = g.waiting.remove(seqnum)) {
                --waiting_count_;
                waiting_bytes_ -= s->request.transfer_buffer_length;
                return s;
            }
        }
        return nullptr;
    }

    void schedule(Slot* slot) {
        const auto now = PacingClock::now();
        const auto arrived = arrival_stamped_ ? std::min(now, last_arrival_) : now;
        // Taken first: once the lock is given back the slot may already be answered and reused.
        const std::uint32_t ep = slot->request.ep;
        const bool in = slot->request.direction == 1;
        std::optional<PacingClock::duration> idle;
        {
            std::lock_guard lock(mutex_);
            idle = schedule_locked(slot, arrived, now);
        }
        if (idle) {
            using Ms = std::chrono::duration<double, std::milli>;
            base::log_debug(log_target,
                            "{}: the host left endpoint {} {} idle for {:.1f} ms (its transfer read {:.1f} ms after it "
                            "arrived); its grid starts again",
                            device_->bus_id, ep, in ? "IN" : "OUT", Ms(*idle).count(), Ms(now - arrived).count());
        }
    }

    // Places a transfer that arrived at `arrived` on its grid; when the grid started again after a
    // stall, returns how long the host had left it idle.
    std::optional<PacingClock::duration> schedule_locked(Slot* slot, PacingClock::time_point arrived,
                                                         PacingClock::time_point now) {
        const UrbRequest& req = slot->request;
        Grid* grid = nullptr;
        for (Grid& g : grids_)
            if (g.ep == req.ep && g.direction == req.direction) grid = &g;
        if (!grid) {
            grid = &grids_.emplace_back();
            grid->ep = req.ep;
            grid->direction = req.direction;
            grid->clock = PacingGrid(options_->pacing_restart_after);
        }
        const std::uint64_t restarts = grid->clock.restarts();
        const auto previous_end = grid->clock.end();
        slot->due = grid->clock.next_due(arrived, static_cast<std::uint32_t>(req.iso_packets.size()));
        std::optional<PacingClock::duration> idle;
        if (grid->clock.restarts() != restarts && previous_end) idle = arrived - *previous_end;
        if (Slot* old = remove_waiting_locked(req.seqnum)) {
            // A client reusing a waiting seqnum: the older transfer is answered as cancelled now.
            handle_data_urb(*device_, old->request, true, old->reply);
            queue_reply_locked(old);
            flush_locked();
        }
        grid->waiting.push(slot);
        ++waiting_count_;
        waiting_bytes_ += req.transfer_buffer_length;
        PacingClock::time_point wake_at = slot->due;
        if (slot->due <= now) {
            // Its time has passed (the host is late): answered by this thread once it has read
            // what the host sent with it, so that a late host gets its answers in one batch rather
            // than one by one; by the pacing thread after the catch-up grace should this thread not
            // get there first.
            catch_up_ = true;
            if (catch_up_at_ == PacingClock::time_point::max()) catch_up_at_ = now + options_->catch_up_grace;
            wake_at = catch_up_at_;
        }
        if (!pacer_.joinable()) {
            pacer_ = std::thread([this] { pace(); });
        } else if (wake_at < sleeping_until_) {
            wake_.notify_one();
        }
        return idle;
    }

    // Completes the transfers due by `now`, earliest first across the grids and in order within
    // each, at most `limit` of them; returns how many. The caller flushes.
    std::size_t complete_due_locked(PacingClock::time_point now, std::size_t limit) {
        std::size_t done = 0;
        for (; done < limit; ++done) {
            Grid* next = nullptr;
            for (Grid& g : grids_) {
                if (g.waiting.head && g.waiting.head->due <= now &&
                    (!next || g.waiting.head->due < next->waiting.head->due))
                    next = &g;
            }
            if (!next) break;
            Slot* s = next->waiting.pop();
            --waiting_count_;
            waiting_bytes_ -= s->request.transfer_buffer_length;
            ++paced_;
            if (now - s->due > late_after) ++late_;
            handle_data_urb(*device_, s->request, false, s->reply);
            queue_reply_locked(s);
        }
        return done;
    }

    // Answers the transfers that came after their time, before the reading thread waits for more.
    void catch_up() {
        std::lock_guard lock(mutex_);
        if (!catch_up_) return;
        catch_up_ = false;
        catch_up_at_ = PacingClock::time_point::max();
        caught_up_ += complete_due_locked(PacingClock::now(), SIZE_MAX);
        flush_locked();
    }

    bool any_due_locked(PacingClock::time_point now) const {
        for (const Grid& g : grids_)
            if (g.waiting.head && g.waiting.head->due <= now) return true;
        return false;
    }

    void unlink(std::uint32_t seqnum, std::uint32_t unlink_seqnum) {
        std::lock_guard lock(mutex_);
        std::int32_t status = 0;
        if (Slot* s = remove_waiting_locked(unlink_seqnum)) {
            release_slot_locked(s);
            status = status_unlinked;
        }
        Slot* reply = take_slot_locked();
        reply->reply.clear();
        write_ret_unlink(reply->reply, seqnum, status);
        queue_reply_locked(reply);
        flush_locked();
    }

    // ---- pacing thread

    // Wakes at each due time and completes what is due, at most `max_realtime_batch` transfers
    // in one go: a wake-up that finds more due (the thread itself was held up) sleeps for
    // `catch_up_pause` between batches, so that a long catch-up never keeps the host's own threads
    // from the CPU.
    void pace() {
        base::set_current_thread_name("vx-usbip-pace");
        raise_to_realtime(pacing_priority);
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            const Slot* first = nullptr;
            for (const Grid& g : grids_)
                if (g.waiting.head && (!first || g.waiting.head->due < first->due)) first = g.waiting.head;
            const auto now = PacingClock::now();
            // Transfers that came late wait for the reading thread's batch, a short while.
            PacingClock::time_point next = first ? first->due : PacingClock::time_point::max();
            if (first && first->due <= now && catch_up_ && catch_up_at_ > now) next = catch_up_at_;
            if (next > now) {
                sleeping_until_ = next;
                wake_.wait_until(lock, sleeping_until_);
                sleeping_until_ = PacingClock::time_point::max();
                continue;
            }
            const std::size_t done = complete_due_locked(now, max_realtime_batch);
            if (catch_up_) caught_up_ += done;
            flush_locked();
            if (!any_due_locked(now)) {
                catch_up_ = false;
                catch_up_at_ = PacingClock::time_point::max();
            } else {
                ++held_up_;
                wake_.wait_until(lock, PacingClock::now() + catch_up_pause);
            }
        }
    }

    void stop_pacer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (pacer_.joinable()) pacer_.join();
    }

    // Waiting transfers end with the session: their host is gone.
    void end_urb_phase() {
        stop_pacer();
        release_import(*device_);
        std::uint64_t paced = 0, late = 0, caught_up = 0, held_up = 0;
        {
            std::lock_guard lock(mutex_);
            close_writer_locked();
            paced = paced_;
            late = late_;
            caught_up = caught_up_;
            held_up = held_up_;
        }
        base::log_info(log_target,
                       "session closed for {}: isochronous transfers {}; late by more than {} ms: {}; answered on "
                       "arrival, their time past: {}; catch-ups in steps: {}",
                       device_->bus_id, paced, late_after.count(), late, caught_up, held_up);
    }

    // The URB phase's reading context; declared before the socket and the timer that move onto
    // it, so that they go first.
    std::shared_ptr<asio::io_context> reader_io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> reader_work_;
    bool handed_over_ = false;
    tcp::socket socket_;
    asio::steady_timer drained_;  // cancelled when the reply queue has drained enough to read on
    tcp::endpoint peer_;
    std::optional<uid_t> owner_;          // who owns the peer's socket, looked up once at accept
    WaitingConnections::Ticket waiting_;  // given back at the import
    bool first_request_read_ = false;
    DeviceList devices_;
    std::shared_ptr<const ServerOptions> options_;
    std::array<std::uint8_t, reader_capacity> in_{};
    std::size_t in_begin_ = 0;
    std::size_t in_end_ = 0;
    std::shared_ptr<VirtualDevice> device_;
    int fd_ = -1;
    bool arrival_stamped_ = false;            // the kernel stamps what this session receives
    bool maybe_more_ = true;                  // the socket may hold more than the last read took
    PacingClock::time_point last_arrival_{};  // when the newest bytes read so far arrived

    // Shared by the reading thread and the pacing thread.
    PiMutex mutex_;
    PiCondition wake_;
    PacingClock::time_point sleeping_until_ = PacingClock::time_point::max();
    bool stopping_ = false;
    std::vector<Grid> grids_;
    std::size_t waiting_count_ = 0;
    std::size_t waiting_bytes_ = 0;  // their transfer lengths together
    SlotList replies_;
    std::size_t head_offset_ = 0;  // bytes of the first queued reply already written
    std::size_t queued_bytes_ = 0;
    std::size_t held_out_bytes_ = 0;  // OUT data of the transfers whose replies are queued
    bool write_blocked_ = false;
    bool writer_closed_ = false;
    bool reader_paused_ = false;
    std::uint64_t paced_ = 0;      // isochronous transfers completed by their grid
    std::uint64_t late_ = 0;       // ... more than late_after after their due time
    std::uint64_t caught_up_ = 0;  // ... on arrival, their due time already past
    std::uint64_t held_up_ = 0;    // wake-ups of the pacing thread that left a catch-up to normal priority
    bool catch_up_ = false;        // a transfer came after its time and waits for the reading thread
    PacingClock::time_point catch_up_at_ = PacingClock::time_point::max();  // ... or the pacing thread
    std::vector<std::unique_ptr<Slot>> owned_;                              // every slot this session made
    std::vector<Slot*> free_;                                               // the ones not in use
    std::thread pacer_;                                                     // last: it is stopped before the rest goes
};

bool transient_accept_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec.value() == ENFILE ||
           ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

bool SessionThreads::start(std::function<void()> body, std::function<void()> shut) {
    std::list<Entry> ended;
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    // Threads that ended on their own are joined here, so that a long run keeps no dead ones.
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        if (it->done->load()) ended.splice(ended.end(), entries_, it);
        it = next;
    }
    for (auto& e : ended) e.thread.join();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([body = std::move(body), done] {
        body();
        done->store(true);
    });
    entries_.push_back(Entry{std::move(thread), std::move(shut), std::move(done)});
    return true;
}

void SessionThreads::stop_all() {
    std::list<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        entries.swap(entries_);
    }
    for (auto& e : entries) e.shut();
    for (auto& e : entries) {
        // The last session may let go of this registry on its own thread.
        if (e.thread.get_id() == std::this_thread::get_id())
            e.thread.detach();
        else
            e.thread.join();
    }
}

std::size_t SessionThreads::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

ServerOptions default_server_options() {
    ServerOptions options;
    options.peer_owner = &loopback_socket_owner;
    options.sessions = std::make_shared<SessionThreads>();
    return options;
}

base::Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, std::uint16_t port) {
    const std::string context = fmt::format("binding 127.0.0.1:{}", port);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4("127.0.0.1", ec);
    if (ec) return base::fail(base::Error("could not resolve to any address").context(context));
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(address, port);
    if (acceptor.open(endpoint.protocol(), ec); !ec) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (acceptor.bind(endpoint, ec); !ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) return base::fail(base::Error(ec.message()).context(context));
    return acceptor;
}

asio::awaitable<base::Status> accept_loop(tcp::acceptor listener, DeviceList devices, ServerOptions options) {
    boost::system::error_code ec;
    const auto local = listener.local_endpoint(ec);
    if (ec) co_return base::fail(ec.message());
    base::log_info(log_target, "USB/IP server on {} with {} device(s)", endpoint_text(local), devices->size());
    if (!options.sessions) options.sessions = std::make_shared<SessionThreads>();
    auto shared_options = std::make_shared<const ServerOptions>(std::move(options));
    auto waiting =
        std::make_shared<WaitingConnections>(shared_options->max_waiting_per_user, shared_options->max_waiting);
    const auto executor = co_await asio::this_coro::executor;
    // A strand over the io_context's own executor fits inside the type-erased executor that the
    // socket and its handlers carry; a strand over a type-erased one does not, and then every
    // operation and hand-off on the connection costs a heap allocation.
    const auto* context_executor = executor.target<asio::io_context::executor_type>();
    std::optional<asio::io_context::executor_type> under_strand;  // the connections need no part in ours
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        under_strand = strand->get_inner_executor();
        context_executor = &*under_strand;
    }
    for (;;) {
        const asio::any_io_executor strand = context_executor
                                                 ? asio::any_io_executor(asio::make_strand(*context_executor))
                                                 : asio::any_io_executor(asio::make_strand(executor));
        auto [accept_ec, socket] = co_await listener.async_accept(strand, use_tuple);
        if (accept_ec) {
            if (!transient_accept_error(accept_ec)) co_return base::fail(accept_ec.message());
            // Out of descriptors or an aborted handshake: wait a little instead of ending the server.
            if (const auto held = warnings().admit("accept failed")) {
                base::log_warn(log_target, "accepting a USB/IP connection failed: {}{}", accept_ec.message(),
                               held_back_text(*held));
            }
            asio::steady_timer pause(executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        const auto peer = socket.remote_endpoint(ec);
        if (ec) continue;  // the peer left before we looked
        const auto here = socket.local_endpoint(ec);
        if (ec) continue;
        std::optional<uid_t> owner;
        if (shared_options->peer_owner) owner = shared_options->peer_owner(peer, here);
        auto ticket = waiting->admit(owner);
        if (!ticket) {
            if (const auto held = warnings().admit("too many waiting connections")) {
                base::log_warn(log_target,
                               "refused a USB/IP connection of uid {}: too many connections that have not imported{}",
                               owner ? std::to_string(*owner) : std::string("unknown"), held_back_text(*held));
            }
            continue;  // closed as the socket goes out of scope
        }
        auto session =
            std::make_shared<Session>(std::move(socket), peer, owner, std::move(*ticket), devices, shared_options);
        session->start();
    }
}

}  // namespace vx::usbip
