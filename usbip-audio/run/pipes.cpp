#include "usbip-audio/run/pipes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "base/fd.hpp"
#include "base/interval.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "usbip-audio/run/audio_access.hpp"
#include "usbip-audio/run/audio_pipe_thread.hpp"
#include "usbip-audio/usb/pacing.hpp"
#include "usbip-audio/usb/repeat_limit.hpp"

namespace vx::usbip {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* log_target = "vexorandel_audio::pipes";
constexpr std::size_t max_lookup_buffer = 1 << 20;  // a group with thousands of members still fits
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string device_status(const VirtualDevice& d) {
    const float buffered = static_cast<float>(d.ring->len()) / 192.0f;
    return fmt::format(R"({{"attached":{},"bufferedMs":{},"droppedBytes":{},"inUse":{},"name":{},"underrunBytes":{}}})",
                       d.import_count.load() != 0, base::double_text(static_cast<double>(buffered)), d.ring->dropped(),
                       is_in_use(d), nlohmann::json(d.descriptors.product_name).dump(), d.ring->underrun());
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = b0 < 0x80             ? 1
                          : (b0 & 0xE0) == 0xC0 ? 2
                          : (b0 & 0xF0) == 0xE0 ? 3
                          : (b0 & 0xF8) == 0xF0 ? 4
                                                : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Warnings that any local user can cause by connecting.
RepeatLimiter& refusals() {
    static RepeatLimiter limiter;
    return limiter;
}

bool transient_accept_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec.value() == ENFILE;
}

// The runtime folder's lock and the socket files it entitles us to; both go when the pipes stop.
class PipeFiles {
public:
    static base::Result<PipeFiles> take(const std::filesystem::path& dir) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return base::fail(base::Error("cannot create the runtime folder " + dir.string(), {ec.message()}));
        const auto lock_path = dir / pipes_lock_name;
        base::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.valid()) {
            return base::fail(base::Error("cannot use the runtime folder " + dir.string(),
                                          {"opening " + lock_path.filename().string() + ": " + std::strerror(errno)}));
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return base::fail(base::Error("another server holds " + lock_path.string(), {std::strerror(errno)}));
        PipeFiles files;
        files.lock_ = std::move(fd);
        files.dir_ = dir;
        return files;
    }
    PipeFiles() = default;
    PipeFiles(PipeFiles&&) = default;
    PipeFiles& operator=(PipeFiles&&) = default;
    ~PipeFiles() {
        if (!lock_.valid()) return;
        for (const char* name : {mic_pipe_name, speaker_pipe_name, control_pipe_name}) {
            std::error_code ec;
            std::filesystem::remove(dir_ / name, ec);
        }
    }

private:
    base::UniqueFd lock_;
    std::filesystem::path dir_;
};

base::Result<local::acceptor> listen_at(const asio::any_io_executor& ex, const std::filesystem::path& path) {
    const std::string context = "creating " + path.string();
    // Bound and listening under a temporary name first, so the socket appears only when a client
    // can connect to it; stale files of an earlier run go (we hold the lock).
    const std::filesystem::path staging = path.string() + ".new";
    std::error_code removed;
    std::filesystem::remove(staging, removed);
    boost::system::error_code ec;
    local::acceptor acceptor(ex);
    if (acceptor.open(local(), ec); !ec) {
        if (acceptor.bind(local::endpoint(staging.string()), ec); !ec) {
            if (::chmod(staging.c_str(), 0666) != 0) ec.assign(errno, boost::system::system_category());
            if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
            if (!ec && ::rename(staging.c_str(), path.c_str()) != 0) ec.assign(errno, boost::system::system_category());
        }
    }
    if (ec) {
        std::filesystem::remove(staging, removed);
        return base::fail(base::Error(context, {ec.message()}));
    }
    return acceptor;
}

// The clients of one socket, in all and per user. Any thread.
class ClientCounts {
public:
    ClientCounts(std::size_t max_total, std::size_t max_per_user)
        : max_total_(max_total), max_per_user_(max_per_user) {}

    bool admit(uid_t uid) {
        std::lock_guard lock(mutex_);
        if (total_ >= max_total_) return false;
        if (!exempt_peer(uid)) {
            const auto it = per_user_.try_emplace(uid, 0).first;
            if (it->second >= max_per_user_) return false;
            ++it->second;
        }
        ++total_;
        return true;
    }
    void leave(uid_t uid) {
        std::lock_guard lock(mutex_);
        --total_;
        if (const auto it = per_user_.find(uid); it != per_user_.end() && --it->second == 0) per_user_.erase(it);
    }

private:
    const std::size_t max_total_;
    const std::size_t max_per_user_;
    std::mutex mutex_;
    std::size_t total_ = 0;
    std::map<uid_t, std::size_t> per_user_;
};

// One admitted client's place in its socket's counts and, on an audio socket, in the audio's
// access; given back when the client ends.
class Admission {
public:
    Admission(std::shared_ptr<ClientCounts> counts, uid_t uid, std::optional<AudioAccess::Ticket> audio)
        : counts_(std::move(counts)), uid_(uid), audio_(std::move(audio)) {}
    Admission(Admission&& other) noexcept
        : counts_(std::move(other.counts_)), uid_(other.uid_), audio_(std::move(other.audio_)) {}
    Admission& operator=(Admission&&) = delete;
    Admission(const Admission&) = delete;
    ~Admission() {
        audio_.reset();
        if (counts_) counts_->leave(uid_);
    }

private:
    std::shared_ptr<ClientCounts> counts_;
    uid_t uid_;
    std::optional<AudioAccess::Ticket> audio_;
};

struct Shared {
    DevicePair devices;
    PipeOptions options;
    std::shared_ptr<AudioAccess> access;
    std::unique_ptr<AudioPipeThread> audio;  // last: its thread stops before the rest goes
};

// What a client refused by its user hears on the control socket before it is closed.
constexpr std::string_view not_admitted_line = "{\"error\":\"not admitted\"}\n";

// Refused clients held at once per socket before the rest are closed without waiting.
constexpr std::size_t max_held_refusals = 16;
// The speaker socket's own buffer: at 1920 bytes per 10 ms, about four blocks may wait in it, so
// a client that starts reading late does not keep hearing the past (the default held 490 ms).
constexpr std::size_t speaker_block_bytes = 1920;  // 10 ms of 48 kHz 16-bit stereo
constexpr int speaker_send_buffer = 4 * speaker_block_bytes;

using Handler = asio::awaitable<base::Status> (*)(local::socket&, const Shared&);
// Gives an admitted client to a thread that serves it; the admission goes with it.
using HandOff = void (*)(local::socket, std::string name, const Shared&, Admission);

// The audio thread's note of a client's end; the admission goes with it.
AudioPipeThread::Ended on_audio_client_end(std::string name, Admission admission) {
    auto held = std::make_shared<Admission>(std::move(admission));
    return [name = std::move(name), held](const base::Status& result) {
        if (!result) base::log_debug(log_target, "{} client ended: {}", name, result.error().one_line());
    };
}

void hand_mic_over(local::socket socket, std::string name, const Shared& shared, Admission admission) {
    boost::system::error_code ec;
    const int fd = socket.release(ec);
    if (ec) return;
    shared.audio->add_mic(base::UniqueFd(fd), on_audio_client_end(std::move(name), std::move(admission)));
}

void hand_speaker_over(local::socket socket, std::string name, const Shared& shared, Admission admission) {
    // A failure only costs the bound on the backlog; the audio still flows.
    (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &speaker_send_buffer, sizeof speaker_send_buffer);
    boost::system::error_code ec;
    const int fd = socket.release(ec);
    if (ec) return;
    shared.audio->add_speaker(base::UniqueFd(fd), on_audio_client_end(std::move(name), std::move(admission)));
}

asio::awaitable<base::Status> control_pipe(local::socket& socket, const Shared& shared) {
    ucred cred{};
    socklen_t cred_len = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0)
        co_return base::fail(std::strerror(errno));
    std::vector<char> chunk(8192);
    std::string pending;
    bool at_end = false;
    asio::steady_timer idle(socket.get_executor());
    for (;;) {
        idle.expires_after(shared.options.control_idle_timeout);
        auto nl = pending.find('\n');
        while (nl == std::string::npos && !at_end) {
            if (pending.size() > shared.options.max_line) co_return base::fail("request line too long");
            // Built outside the co_await expression: g++ 12 mishandles non-trivial temporaries there.
            auto read = socket.async_read_some(asio::buffer(chunk), use_tuple);
            auto timeout = idle.async_wait(use_tuple);
            auto first = co_await (std::move(read) || std::move(timeout));
            if (first.index() == 1) {
                co_return base::fail(
                    fmt::format("no complete request within {} ms", shared.options.control_idle_timeout.count()));
            }
            auto [ec, n] = std::get<0>(first);
            if (ec == asio::error::eof) {
                at_end = true;
                break;
            }
            if (ec) co_return base::fail(ec.message());
            pending.append(chunk.data(), n);
            nl = pending.find('\n');
        }
        if (nl == std::string::npos && pending.empty()) co_return base::Status{};
        std::string line;
        if (nl == std::string::npos) {
            line.swap(pending);
        } else {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
        }
        if (line.size() > shared.options.max_line) co_return base::fail("request line too long");
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!valid_utf8(line)) co_return base::fail("request line is not valid UTF-8");
        std::string reply =
            control_reply(line, *shared.devices.mic, *shared.devices.speaker, shared.access->held_by_other(cred.uid));
        reply += '\n';
        // A client that asks and never reads would otherwise hold this task in its write for good.
        idle.expires_after(shared.options.control_idle_timeout);
        auto write = asio::async_write(socket, asio::buffer(reply), use_tuple);
        auto timeout = idle.async_wait(use_tuple);
        auto written = co_await (std::move(write) || std::move(timeout));
        if (written.index() == 1) {
            co_return base::fail(
                fmt::format("reply not taken within {} ms", shared.options.control_idle_timeout.count()));
        }
        if (auto [ec, n] = std::get<0>(written); ec) co_return base::fail(ec.message());
    }
}

asio::awaitable<void> client_task(local::socket socket, std::string name, std::shared_ptr<const Shared> shared,
                                  Handler handler, [[maybe_unused]] Admission admission) {  // given back at the end
    auto result = co_await handler(socket, *shared);
    if (!result) base::log_debug(log_target, "{} client ended: {}", name, result.error().one_line());
}

// Keeps a refused client waiting a moment, then closes it.
asio::awaitable<void> hold_refused(local::socket socket, std::chrono::milliseconds hold,
                                   std::shared_ptr<std::atomic<std::size_t>> held) {
    asio::steady_timer pause(socket.get_executor(), hold);
    co_await pause.async_wait(use_tuple);
    held->fetch_sub(1);
}

asio::awaitable<base::Status> pipe_server(local::acceptor acceptor, std::string name,
                                          std::shared_ptr<const Shared> shared, std::variant<Handler, HandOff> serve) {
    // The audio sockets, handed to the audio thread, carry one user's call at a time.
    const bool owned_audio = std::holds_alternative<HandOff>(serve);
    base::log_info(log_target, "pipe ready: {}", name);
    auto clients = std::make_shared<ClientCounts>(shared->options.max_clients, shared->options.max_clients_per_user);
    auto held = std::make_shared<std::atomic<std::size_t>>(0);
    const auto ex = co_await asio::this_coro::executor;
    // Clients served here run beside this loop; the audio ones are handed to the audio thread.
    const auto* handler = std::get_if<Handler>(&serve);
    const auto client_ex = acceptor.get_executor();
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(client_ex, use_tuple);
        if (ec) {
            if (!transient_accept_error(ec)) co_return base::fail(base::Error("accepting on " + name, {ec.message()}));
            if (const auto held = refusals().admit("accept failed")) {
                base::log_warn(log_target, "accepting on {} failed: {}{}", name, ec.message(), held_back_text(*held));
            }
            asio::steady_timer pause(ex, std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            !shared->options.peer_allowed(cred.uid, cred.gid)) {
            if (const auto held = refusals().admit(name)) {
                base::log_warn(log_target, "{}: refused a client of uid {}{}", name, cred.uid, held_back_text(*held));
            }
            // The desktop program names the reason to its user; the line is the same for everyone.
            if (!owned_audio)
                (void)::send(socket.native_handle(), not_admitted_line.data(), not_admitted_line.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            continue;  // closed as the socket goes out of scope
        }
        if (!clients->admit(cred.uid)) continue;
        std::optional<AudioAccess::Ticket> ticket;
        if (owned_audio) {
            auto audio = shared->access->admit(cred.uid, cred.gid, socket.native_handle());
            if (!audio.ticket) {
                clients->leave(cred.uid);
                // Refused before the handler runs: the holder's ring is neither cleared nor read.
                if (const auto note = refusals().admit(name + " in use")) {
                    base::log_warn(log_target, "{}: refused a client of uid {}: {}{}", name, cred.uid, audio.refusal,
                                   held_back_text(*note));
                }
                if (held->load() < max_held_refusals) {
                    held->fetch_add(1);
                    asio::co_spawn(client_ex, hold_refused(std::move(socket), shared->options.refusal_hold, held),
                                   asio::detached);
                }
                continue;
            }
            ticket.emplace(std::move(*audio.ticket));
        }
        Admission admission(clients, cred.uid, std::move(ticket));
        if (!handler) {
            std::get<HandOff>(serve)(std::move(socket), name, *shared, std::move(admission));
            continue;
        }
        asio::co_spawn(client_ex, client_task(std::move(socket), name, shared, *handler, std::move(admission)),
                       asio::detached);
    }
}

// Holds the audio thread, and with it its clients, until the last of them has left; their right
// to the audio is still checked meanwhile.
asio::awaitable<void> keep_until_alone(std::shared_ptr<const Shared> shared) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (shared->audio->client_count() != 0) {
        pause.expires_after(std::chrono::milliseconds(200));
        co_await pause.async_wait(use_tuple);
        for (const auto& line : shared->access->recheck()) base::log_info(log_target, "{}", line);
    }
}

// Reads the seats and checks the audio clients' right again every `access_recheck`; never ends by
// itself. A user switch at the seat is seen within that time.
asio::awaitable<base::Status> watch_access(std::shared_ptr<LoginSeats> seats, std::shared_ptr<const Shared> shared) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
        tick.expires_after(shared->options.access_recheck);
        co_await tick.async_wait(use_tuple);
        shared->access->set_seats(seats->read());
        for (const auto& line : shared->access->recheck()) base::log_info(log_target, "{}", line);
    }
}

// The reentrant lookups: the pipe servers check peers on two threads at once, and getgrnam and
// getpwuid share one static result.
bool in_service_group(uid_t uid, gid_t gid) {
    group g{};
    group* found_group = nullptr;
    std::vector<char> group_buffer(4096);
    int r = 0;
    while ((r = ::getgrnam_r("vexorandel", &g, group_buffer.data(), group_buffer.size(), &found_group)) == ERANGE &&
           group_buffer.size() < max_lookup_buffer)
        group_buffer.resize(group_buffer.size() * 2);
    if (r != 0 || !found_group) return false;
    if (g.gr_gid == gid) return true;

    passwd pw{};
    passwd* found_user = nullptr;
    std::vector<char> user_buffer(4096);
    while ((r = ::getpwuid_r(uid, &pw, user_buffer.data(), user_buffer.size(), &found_user)) == ERANGE &&
           user_buffer.size() < max_lookup_buffer)
        user_buffer.resize(user_buffer.size() * 2);
    if (r != 0 || !found_user) return false;
    for (char** member = g.gr_mem; member && *member; ++member)
        if (std::strcmp(*member, pw.pw_name) == 0) return true;
    return false;
}

}  // namespace

std::filesystem::path runtime_dir() {
    if (const char* dir = std::getenv("VEXORANDEL_RUNTIME_DIR"); dir && *dir) return dir;
    return "/run/vexorandel";
}

std::vector<LoginSession> login_sessions(uid_t uid) {
    std::vector<LoginSession> out;
    char** ids = nullptr;
    const int n = sd_uid_get_sessions(uid, 0, &ids);
    for (int i = 0; i < n; ++i) {
        char* seat = nullptr;
        out.push_back(LoginSession{.active = sd_session_is_active(ids[i]) > 0,
                                   .remote = sd_session_is_remote(ids[i]) != 0,
                                   .on_seat = sd_session_get_seat(ids[i], &seat) >= 0 && seat && *seat});
        std::free(seat);
        std::free(ids[i]);
    }
    std::free(ids);
    return out;
}

bool has_active_local_session(const std::vector<LoginSession>& sessions) {
    // logind calls every seatless session (ssh, su -l, a cron job) active; only a seat has a
    // person in front of it.
    return std::any_of(sessions.begin(), sessions.end(),
                       [](const LoginSession& s) { return s.active && !s.remote && s.on_seat; });
}

bool exempt_peer(uid_t uid) { return uid == 0 || uid == ::getuid(); }

bool peer_allowed(uid_t uid, gid_t gid, const std::function<std::vector<LoginSession>(uid_t)>& sessions_of) {
    if (exempt_peer(uid)) return true;
    if (has_active_local_session(sessions_of(uid))) return true;
    return in_service_group(uid, gid);
}

bool default_peer_allowed(uid_t uid, gid_t gid) { return peer_allowed(uid, gid, login_sessions); }

std::string status_json(const VirtualDevice& mic, const VirtualDevice& speaker, bool other_user_holds_audio) {
    return fmt::format(R"({{"mic":{},"otherUserHoldsAudio":{},"speaker":{},"version":"{}"}})", device_status(mic),
                       other_user_holds_audio, device_status(speaker), service_version);
}

std::string control_reply(std::string_view line, const VirtualDevice& mic, const VirtualDevice& speaker,
                          bool other_user_holds_audio) {
    auto value = base::parse_strict(line, 65'536);
    if (value && value->is_object()) {
        const auto cmd = value->find("cmd");
        if (cmd != value->end() && cmd->is_string() && cmd->get<std::string>() == "status")
            return status_json(mic, speaker, other_user_holds_audio);
    }
    return R"({"error":"unknown command"})";
}

struct PipeListeners {
    PipeFiles files;  // declared first: the socket files go after the sockets are closed
    local::acceptor mic;
    local::acceptor speaker;
    local::acceptor control;
};

base::Result<std::shared_ptr<PipeListeners>> open_pipes(const asio::any_io_executor& executor,
                                                        const std::filesystem::path& dir) {
    auto files = PipeFiles::take(dir);
    if (!files) return base::fail(files.error());
    const auto in_folder = [&dir](base::Error e) {
        return base::Error("cannot use the runtime folder " + dir.string(), {e.one_line()});
    };
    auto mic = listen_at(executor, dir / mic_pipe_name);
    if (!mic) return base::fail(in_folder(mic.error()));
    auto speaker = listen_at(executor, dir / speaker_pipe_name);
    if (!speaker) return base::fail(in_folder(speaker.error()));
    auto control = listen_at(executor, dir / control_pipe_name);
    if (!control) return base::fail(in_folder(control.error()));
    return std::make_shared<PipeListeners>(
        PipeListeners{std::move(*files), std::move(*mic), std::move(*speaker), std::move(*control)});
}

asio::awaitable<base::Status> serve_pipes(std::shared_ptr<PipeListeners> listeners, DevicePair devices,
                                          PipeOptions options) {
    auto audio = std::make_unique<AudioPipeThread>(devices.mic->ring, devices.speaker->ring, options.speaker_period,
                                                   speaker_block_bytes);
    auto seats = options.seats ? options.seats : std::shared_ptr<LoginSeats>(open_login_seats());
    auto access = std::make_shared<AudioAccess>(options.peer_allowed);
    access->set_seats(seats->read());
    auto shared = std::make_shared<const Shared>(
        Shared{std::move(devices), std::move(options), std::move(access), std::move(audio)});
    const auto& dir = shared->options.dir;
    // Built outside the co_await expression: g++ 12 mishandles non-trivial temporaries there.
    auto mic_server = pipe_server(std::move(listeners->mic), (dir / mic_pipe_name).string(), shared, &hand_mic_over);
    auto speaker_server =
        pipe_server(std::move(listeners->speaker), (dir / speaker_pipe_name).string(), shared, &hand_speaker_over);
    auto control_server =
        pipe_server(std::move(listeners->control), (dir / control_pipe_name).string(), shared, &control_pipe);
    auto seat_watch = watch_access(std::move(seats), shared);
    auto first = co_await (std::move(mic_server) || std::move(speaker_server) || std::move(control_server) ||
                           std::move(seat_watch));
    // The servers ended on an error: the clients already handed to the audio thread rely on it and
    // go on until they leave. Only a stop of the whole run ends them.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled == asio::cancellation_type::none && shared->audio->client_count() != 0) {
        asio::co_spawn(co_await asio::this_coro::executor, keep_until_alone(std::move(shared)), asio::detached);
    }
    co_return std::visit([](auto& r) { return r; }, first);
}

asio::awaitable<base::Status> run_pipes(DevicePair devices, PipeOptions options) {
    auto listeners = open_pipes(co_await asio::this_coro::executor, options.dir);
    if (!listeners) co_return base::fail(listeners.error());
    co_return co_await serve_pipes(std::move(*listeners), std::move(devices), std::move(options));
}

}  // namespace vx::usbip
