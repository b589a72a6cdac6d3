#include "usbip-audio/server.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/log.hpp"
#include "usbip-audio/peer.hpp"
#include "usbip-audio/repeat_limit.hpp"

namespace vx::usbip {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* log_target = "vexorandel_audio::usbip";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t reader_capacity = 65'536;
constexpr std::size_t spare_buffers = 64;
// A bigger buffer (a rare large reply) is freed rather than kept for reuse.
constexpr std::size_t spare_buffer_capacity = 65'536;
// Replies a client has not taken yet; above this the session stops reading its requests until
// the writer is down to half of it, so a client that never reads cannot make us buffer without end.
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

// One connection. Everything it does (reading, timers, writing) runs on its strand, so a
// waiting transfer is claimed by exactly one of its timer and an unlink, and the claimer's
// reply is queued before anything else can happen.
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

    void start() {
        asio::co_spawn(socket_.get_executor(), run(shared_from_this()), asio::detached);
    }

private:
    struct PendingUrb {
        explicit PendingUrb(const asio::any_io_executor& ex) : timer(ex) {}
        UrbRequest request;
        asio::steady_timer timer;
        bool claimed = false;  // an unlink or a replacement answered for it already
    };

    struct Schedule {
        std::uint32_t ep;
        std::uint32_t direction;
        Clock::time_point due;
    };

    static asio::awaitable<void> run(std::shared_ptr<Session> self) {
        base::Result<void> result = co_await self->serve();
        if (self->device_) self->end_urb_phase();
        if (!result) base::log_debug(log_target, "connection from {} ended: {}", endpoint_text(self->peer_), result.error().one_line());
        boost::system::error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
        self->socket_.close(ignored);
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

    asio::awaitable<boost::system::error_code> read_exact(std::span<std::uint8_t> dest) {
        if (dest.empty()) co_return boost::system::error_code{};
        std::size_t done = std::min(dest.size(), in_end_ - in_begin_);
        std::memcpy(dest.data(), in_.data() + in_begin_, done);
        in_begin_ += done;
        if (done == dest.size()) co_return boost::system::error_code{};
        in_begin_ = in_end_ = 0;
        if (dest.size() - done >= in_.size()) {  // large OUT data goes straight to its buffer
            auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(dest.data() + done, dest.size() - done), use_tuple);
            co_return ec;
        }
        while (done < dest.size()) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_.data(), in_.size()), use_tuple);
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

    // ---- writing: one reply at a time, in queue order

    Bytes take_buffer() {
        if (spare_.empty()) return {};
        Bytes b = std::move(spare_.back());
        spare_.pop_back();
        return b;
    }

    void queue_reply(Bytes reply) {
        if (writer_closed_) {
            recycle(std::move(reply));
            return;
        }
        queued_bytes_ += reply.size();
        queue_.push_back(std::move(reply));
        if (!writing_) write_next();
    }

    void recycle(Bytes b) {
        if (spare_.size() < spare_buffers && b.capacity() <= spare_buffer_capacity) {
            b.clear();
            spare_.push_back(std::move(b));
        }
    }

    void write_next() {
        writing_ = true;
        asio::async_write(socket_, asio::buffer(queue_.front()),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              self->queued_bytes_ -= self->queue_.front().size();
                              self->recycle(std::move(self->queue_.front()));
                              self->queue_.pop_front();
                              self->writing_ = false;
                              if (ec) self->close_writer();
                              else if (!self->queue_.empty() && !self->writer_closed_) self->write_next();
                              if (self->reader_paused_ && self->queued_bytes_ <= max_queued_reply_bytes / 2)
                                  self->drained_.cancel();
                          });
    }

    void close_writer() {
        writer_closed_ = true;
        if (!writing_) {
            queue_.clear();
            queued_bytes_ = 0;
        }
        if (reader_paused_) drained_.cancel();
    }

    // Waits while the client leaves too many replies unread.
    asio::awaitable<void> wait_for_writer() {
        reader_paused_ = true;
        while (queued_bytes_ > max_queued_reply_bytes && !writer_closed_) {
            drained_.expires_at(Clock::time_point::max());
            co_await drained_.async_wait(use_tuple);
        }
        reader_paused_ = false;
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
        co_return co_await urb_phase();
    }

    // ---- URB phase

    asio::awaitable<base::Result<void>> urb_phase() {
        std::array<std::uint8_t, urb_header_size> header{};
        for (;;) {
            if (queued_bytes_ > max_queued_reply_bytes) co_await wait_for_writer();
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

            PendingUrb* pending = nullptr;
            const bool paced = basic.ep != 0 && is_isochronous_count(fields.number_of_packets);
            if (paced) {
                if (pending_.size() >= options_->max_pending_urbs) {
                    if (const auto held = warnings().admit("too many waiting transfers")) {
                        base::log_warn(log_target, "{} has more than {} waiting transfers; closing its session{}",
                                       endpoint_text(peer_), options_->max_pending_urbs, held_back_text(*held));
                    }
                    co_return base::fail(fmt::format("too many waiting transfers ({})", pending_.size()));
                }
                pending = take_pending();
            }
            UrbRequest& req = paced ? pending->request : immediate_;
            begin_request(req, basic, fields);
            if (!take_buffered(req.out_data)) ec = co_await read_exact(req.out_data);
            for (std::size_t i = 0; !ec && i < req.iso_packets.size(); ++i) {
                std::array<std::uint8_t, iso_packet_size> raw{};
                if (!take_buffered(raw)) ec = co_await read_exact(raw);
                req.iso_packets[i] = decode_iso_packet(raw);
            }
            if (ec) {
                if (pending) free_.push_back(pending);
                co_return base::fail(io_error(ec));
            }
            if (paced) {
                schedule(pending);
            } else {
                Bytes reply = take_buffer();
                handle_data_urb(*device_, req, false, reply);
                queue_reply(std::move(reply));
            }
        }
    }

    PendingUrb* take_pending() {
        if (free_.empty()) return owned_.emplace_back(std::make_unique<PendingUrb>(socket_.get_executor())).get();
        PendingUrb* p = free_.back();
        free_.pop_back();
        p->claimed = false;
        return p;
    }

    void release_pending(PendingUrb* p) { free_.push_back(p); }

    void schedule(PendingUrb* p) {
        const std::uint32_t packets = static_cast<std::uint32_t>(p->request.iso_packets.size());
        const auto delay = std::chrono::milliseconds(std::min<std::uint32_t>(packets, 250));
        const auto now = Clock::now();
        Schedule* entry = nullptr;
        for (auto& s : schedule_)
            if (s.ep == p->request.ep && s.direction == p->request.direction) entry = &s;
        if (!entry) entry = &schedule_.emplace_back(Schedule{p->request.ep, p->request.direction, now});
        entry->due = std::max(entry->due, now) + delay;

        const std::uint32_t seqnum = p->request.seqnum;
        if (auto it = pending_.find(seqnum); it != pending_.end()) {
            // A client reusing a waiting seqnum: the older transfer is answered as cancelled now.
            PendingUrb* old = it->second;
            old->claimed = true;
            old->timer.cancel();
            Bytes reply = take_buffer();
            handle_data_urb(*device_, old->request, true, reply);
            queue_reply(std::move(reply));
            it->second = p;
        } else {
            pending_.emplace(seqnum, p);
        }
        p->timer.expires_at(entry->due);
        p->timer.async_wait([self = shared_from_this(), p](boost::system::error_code) { self->complete(p); });
    }

    void complete(PendingUrb* p) {
        if (!p->claimed) {
            p->claimed = true;
            if (auto it = pending_.find(p->request.seqnum); it != pending_.end() && it->second == p) pending_.erase(it);
            Bytes reply = take_buffer();
            handle_data_urb(*device_, p->request, false, reply);
            queue_reply(std::move(reply));
        }
        release_pending(p);
    }

    void unlink(std::uint32_t seqnum, std::uint32_t unlink_seqnum) {
        std::int32_t status = 0;
        if (auto it = pending_.find(unlink_seqnum); it != pending_.end()) {
            PendingUrb* p = it->second;
            pending_.erase(it);
            p->claimed = true;
            p->timer.cancel();
            status = status_unlinked;
        }
        Bytes reply = take_buffer();
        write_ret_unlink(reply, seqnum, status);
        queue_reply(std::move(reply));
    }

    void end_urb_phase() {
        schedule_.clear();
        release_import(*device_);
        close_writer();
        base::log_info(log_target, "session closed for {}", device_->bus_id);
    }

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
    UrbRequest immediate_;
    std::deque<Bytes> queue_;
    std::size_t queued_bytes_ = 0;
    bool reader_paused_ = false;
    std::vector<Bytes> spare_;
    bool writing_ = false;
    bool writer_closed_ = false;
    std::unordered_map<std::uint32_t, PendingUrb*> pending_;
    std::vector<std::unique_ptr<PendingUrb>> owned_;  // every transfer record this session made
    std::vector<PendingUrb*> free_;                   // the ones not in use
    std::vector<Schedule> schedule_;
};

bool transient_accept_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

ServerOptions default_server_options() {
    ServerOptions options;
    options.peer_owner = &loopback_socket_owner;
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
    auto shared_options = std::make_shared<const ServerOptions>(std::move(options));
    auto waiting = std::make_shared<WaitingConnections>(shared_options->max_waiting_per_user, shared_options->max_waiting);
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        const auto strand = asio::make_strand(executor);  // a named value: see pipes.cpp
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
                base::log_warn(log_target, "refused a USB/IP connection of uid {}: too many connections that have not imported{}",
                               owner ? std::to_string(*owner) : std::string("unknown"), held_back_text(*held));
            }
            continue;  // closed as the socket goes out of scope
        }
        auto session = std::make_shared<Session>(std::move(socket), peer, owner, std::move(*ticket), devices,
                                                 shared_options);
        session->start();
    }
}

}  // namespace vx::usbip
