/*
 * Checks the audio pipe servers at two levels: the status text, the command replies and the
 * admission rule are called as plain functions, and the rest goes through real Unix sockets. A
 * socket test builds devices and options, starts the servers on background threads, then connects
 * blocking clients and compares what arrives with the device rings it shares with the servers.
 * Options such as limits, timeouts and the admission callback have to be set before the servers
 * start, since they are handed over at construction. Much of the work is asynchronous, so a test
 * waits for a reply or a ring length before it relies on the state behind it.
 */
#include "usbip-audio/run/pipes.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "usbip-audio/run/tests/pipe_client.hpp"
#include "usbip-audio/usb/tests/running_server.hpp"
#include "usbip-audio/usb/tests/usbip_test_client.hpp"

namespace vx::usbip {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::PipeClient;
using test::Pipes;
using test::fresh_dir;
using test::options_in;

// The expected text fixes key order and number format as well as values. Audio runs at 192 bytes
// per millisecond, so 1000 bytes give 1000 / 192 = 5.2083 ms, with the digits of a
// single-precision value printed as a double, and 7680 bytes give exactly 40 ms. One import is
// enough to turn the microphone's "attached" to true, while the speaker, with none, stays false.
TEST(StatusJson, ExactBytes) {
    DevicePair d = create_devices(40, false);
    d.mic->ring->write(std::vector<std::uint8_t>(1000, 1));
    d.speaker->ring->write(std::vector<std::uint8_t>(7680, 1));
    d.mic->import_count = 1;
    EXPECT_EQ(
        status_json(*d.mic, *d.speaker),
        R"({"mic":{"attached":true,"bufferedMs":5.208333492279053,"droppedBytes":0,"inUse":false,"name":"Vexorandel Mic","underrunBytes":0},)"
        R"("otherUserHoldsAudio":false,"speaker":{"attached":false,"bufferedMs":40.0,"droppedBytes":0,"inUse":false,"name":"Vexorandel Speaker","underrunBytes":0},"version":"0.1.0"})");
}

// Blanks around the object and extra members are accepted. Everything else gets the same error
// text: another letter case, text after the object, a value that is not a string, JSON that is not
// an object, an empty line, and a repeated "cmd" key even though both copies say "status".
TEST(ControlReply, LineTable) {
    DevicePair d = create_devices(40, false);
    const std::string status = status_json(*d.mic, *d.speaker);
    const std::string unknown = R"({"error":"unknown command"})";
    const std::pair<std::string, std::string> cases[] = {
        {R"({"cmd":"status"})", status},
        {R"(  {"cmd":"status","extra":[1,2]}  )", status},
        {"", unknown},
        {R"({"cmd":"STATUS"})", unknown},
        {R"({"cmd":"status"} trailing)", unknown},
        {"not json", unknown},
        {R"({"cmd":1})", unknown},
        {R"(["status"])", unknown},
        {"null", unknown},
        {R"({"cmd":"status","cmd":"status"})", unknown},
    };
    for (const auto& [line, reply] : cases) EXPECT_EQ(control_reply(line, *d.mic, *d.speaker), reply) << line;
}

TEST(PipesOverSockets, ControlLines) {
    Pipes pipes(create_devices(40, false), options_in(fresh_dir("control")));
    PipeClient c(pipes.path(control_pipe_name));
    ASSERT_TRUE(c.connected());
    // Two requests in one write must give two replies in order, and the carriage return before the
    // first line feed must not spoil its request.
    c.send("{\"cmd\":\"status\"}\r\n{\"cmd\":\"nope\"}\n");
    // Computed here from the same devices the servers use. It stays valid for the later request
    // too, because nothing in this test touches the rings.
    const std::string status = status_json(*pipes.devices.mic, *pipes.devices.speaker) + "\n";
    EXPECT_EQ(c.line(), status);
    EXPECT_EQ(c.line(), "{\"error\":\"unknown command\"}\n");
    c.send("{\"cmd\":\"st");  // split over two writes
    std::this_thread::sleep_for(20ms);
    c.send("atus\"}\n");
    EXPECT_EQ(c.line(), status);
    c.send("\xFF\n");  // not UTF-8: no reply, the client is ended
    EXPECT_TRUE(c.closed_by_peer());
}

TEST(PipesOverSockets, OverlongControlLineEndsOnlyThatClient) {
    PipeOptions o = options_in(fresh_dir("overlong"));
    // The 5000 bytes below hold no line feed, so the service can't wait for a complete line: it
    // has to give up once the unfinished one passes 1000 bytes. A second client then shows that
    // the server itself goes on.
    o.max_line = 1000;
    Pipes pipes(create_devices(40, false), o);
    PipeClient greedy(pipes.path(control_pipe_name));
    greedy.send(std::string(5000, 'x'));
    EXPECT_TRUE(greedy.closed_by_peer());
    PipeClient next(pipes.path(control_pipe_name));
    next.send("{\"cmd\":\"status\"}\n");
    EXPECT_NE(next.line().find("\"version\":\"0.1.0\""), std::string::npos);
}

// Its replies fill the socket and the service's write waits; the same bound as for a request ends it.
TEST(PipesOverSockets, AControlClientThatNeverReadsItsRepliesIsClosedAtTheDeadline) {
    PipeOptions o = options_in(fresh_dir("unread"));
    o.control_idle_timeout = 300ms;
    Pipes pipes(create_devices(40, false), o);
    PipeClient c(pipes.path(control_pipe_name));
    ASSERT_TRUE(c.connected());
    // Each 17-byte request asks for a reply of about 300 bytes: a few thousand fill any socket buffer.
    std::string requests;
    for (int i = 0; i < 4000; ++i) requests += "{\"cmd\":\"status\"}\n";
    std::size_t sent = 0;
    // Sends without blocking, because a blocking send would hang here once the service stops
    // reading and the socket fills up. The first send that takes nothing ends the loop, so `sent`
    // may stay below the full 68,000 bytes.
    while (sent < requests.size()) {
        const ssize_t n = ::send(c.fd(), requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ASSERT_GT(sent, 20'000u);  // over 1000 requests
    // Hung up on without a byte read: the kernel says so while the unread replies still wait.
    pollfd p{c.fd(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Waits for the hang-up flag rather than for a failed read: unread replies are still queued,
    // so a read would return data even after the service has closed. For the same reason poll
    // returns at once while they wait, and the deadline is what bounds this loop.
    while ((p.revents & POLLHUP) == 0 && std::chrono::steady_clock::now() < deadline) {
        ::poll(&p, 1, 100);
    }
    EXPECT_NE(p.revents & POLLHUP, 0) << "the service still holds a client that reads nothing";
}

// The descriptor of this process that listens at `path` (bound under its staging name, then moved
// there); -1 when none does.
int listening_at(const fs::path& path) {
    // Walks all open descriptors of the process. Those that are not sockets fail getsockname and
    // are skipped, including the one the directory walk itself uses.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_un addr{};
        socklen_t len = sizeof addr;
        int listening = 0;
        socklen_t flag_len = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) continue;
        // An accepted connection reports the same address as its listener, so the name alone would
        // not tell them apart.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_len) != 0 || !listening) continue;
        // A socket keeps the name it was bound to when its file is renamed, hence the ".new"
        // suffix. The address was zeroed beforehand, which leaves an unnamed socket with an empty
        // path here.
        if (std::string_view(addr.sun_path) == path.string() + ".new") return fd;
    }
    return -1;
}

// Polls every 2 ms on the calling thread and asks once more after the deadline, so a condition
// that comes true during the last sleep still counts.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return condition();
}

// One server's accept fails for good (here the control socket's: its descriptor is made a socket that
// does not listen, while the old one still wakes it); the microphone and speaker clients already
// served go on until they leave.
TEST(PipesOverSockets, AudioClientsOutliveServersThatStoppedOnAnError) {
    DevicePair devices = create_devices(40, false);
    Pipes pipes(devices, options_in(fresh_dir("outlive")));
    PipeClient mic(pipes.path(mic_pipe_name));
    PipeClient speaker(pipes.path(speaker_pipe_name));
    ASSERT_TRUE(mic.connected() && speaker.connected());
    mic.send(std::string(400, '\x01'));
    // Served clients are what this test is about, and a successful connect alone does not prove
    // that: the kernel completes it before the service accepts. Bytes in the ring and audio from
    // the speaker do.
    ASSERT_TRUE(wait_for([&] { return devices.mic->ring->len() == 400; }));
    ASSERT_FALSE(speaker.recv(1920).empty());

    const int control = listening_at(pipes.path(control_pipe_name));
    ASSERT_GE(control, 0);
    // Swapped on a thread of the servers. A socket registered with their reactor afterwards orders
    // the swap before the reactor's next wake-up for the thread sanitizer, as the kernel does.
    std::promise<int> swapped;
    // The lambda refers to locals of the test, which is sound because the test blocks on the
    // future until the lambda has set it.
    boost::asio::post(pipes.io, [&] {
        // The duplicate keeps the old listening socket open once its number is taken over. Without
        // it the socket would close, its registration with the reactor would go, and the client
        // below could neither connect nor wake the server.
        const int kept = ::dup(control);
        const int not_listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool done = kept >= 0 && not_listening >= 0 && ::dup2(not_listening, control) >= 0;
        ::close(not_listening);
        boost::asio::local::stream_protocol::socket registered(pipes.io);
        registered.open();
        swapped.set_value(done ? kept : -1);
    });
    const int still_listening = swapped.get_future().get();
    ASSERT_GE(still_listening, 0);
    // Reaches the old listener, which is still bound to this path. The server wakes, calls accept
    // on the swapped descriptor and gets EINVAL, the "Invalid argument" expected below.
    PipeClient wakes_it(pipes.path(control_pipe_name));
    ASSERT_TRUE(wait_for([&] { return pipes.outcome().has_value(); }));
    const auto outcome = pipes.outcome();
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().one_line(),
              "accepting on " + pipes.path(control_pipe_name).string() + ": Invalid argument");
    ::close(still_listening);
    // The sockets are gone; their clients are not.
    EXPECT_FALSE(PipeClient(pipes.path(mic_pipe_name)).connected());
    // No USB host drains the microphone ring, so the second 400 bytes must bring it to exactly
    // 800. The speaker client is then asked for four more blocks, 7680 bytes, although nothing was
    // ever written to its ring.
    mic.send(std::string(400, '\x02'));
    EXPECT_TRUE(wait_for([&] { return devices.mic->ring->len() == 800; })) << "the microphone client was closed";
    const std::string heard = speaker.recv(4 * 1920);
    EXPECT_EQ(heard.size(), 4u * 1920) << "the speaker client was closed";
    // The helper's destructor leaves the folder alone when the servers ended with an error, as
    // they did here, so the test removes it itself.
    std::error_code ignored;
    fs::remove_all(pipes.dir, ignored);
}

TEST(PipesOverSockets, LastLineWithoutLineFeedIsAnswered) {
    Pipes pipes(create_devices(40, false), options_in(fresh_dir("eof")));
    PipeClient c(pipes.path(control_pipe_name));
    c.send("{\"cmd\":\"status\"}");
    // Closes only the sending direction: the service sees the end of input, yet the reply can
    // still come back on the same socket.
    c.shutdown_write();
    EXPECT_NE(c.line().find("\"mic\""), std::string::npos);
}

TEST(PipesOverSockets, MicBytesComeOutAsUsbInData) {
    DevicePair devices = create_devices(40, false);
    Pipes pipes(devices, options_in(fresh_dir("mic")));
    test::RunningServer usb;  // its own devices; make it serve ours instead
    auto list = std::make_shared<const std::vector<std::shared_ptr<VirtualDevice>>>(
        std::vector<std::shared_ptr<VirtualDevice>>{devices.mic, devices.speaker});
    auto listener = bind_listener(usb.io.get_executor(), 0);
    ASSERT_TRUE(listener);
    // Port 0 lets the kernel choose a free port. The number has to be read before the listener is
    // moved into the accept loop.
    const auto port = listener->local_endpoint().port();
    boost::asio::co_spawn(usb.io, accept_loop(std::move(*listener), list), boost::asio::detached);

    test::TestClient host(port);
    ASSERT_EQ(host.import("1-1"), 0u);
    // In standard USB, request 9 selects the configuration and request 11 an interface's alternate
    // setting. Both replies are taken off the connection so that the next one read belongs to the
    // audio transfer.
    host.submit_control(1, test::setup_packet(0x00, 9, 1, 0, 0));
    host.submit_control(2, test::setup_packet(0x01, 11, 1, 1, 0));
    host.next_reply();
    host.next_reply();

    std::string tone;
    // The values count 0 to 255 and then 0 to 127, so a lost, repeated or shifted byte shows up in
    // the final comparison. The 384 bytes are 2 ms of audio.
    for (int i = 0; i < 384; ++i) tone += static_cast<char>(i % 256);
    PipeClient mic(pipes.path(mic_pipe_name));
    mic.send(tone.substr(0, 3));  // a partial frame waits for its rest
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(devices.mic->ring->len(), 0u);
    mic.send(tone.substr(3));
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // The transfer must carry the whole tone, so it is submitted only once the first 3 bytes and
    // the later 381 are together in the ring.
    while (devices.mic->ring->len() < 384 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    host.submit_iso(10, 1, 2);
    auto reply = host.next_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::string(reply->submit.data.begin(), reply->submit.data.end()), tone);
}

// A speaker client that starts reading late keeps hearing that far behind for as long as it
// stays connected: the socket may hold only a few blocks.
TEST(PipesOverSockets, SpeakerBacklogStaysWithinAFewBlocks) {
    Pipes pipes(create_devices(40, false), options_in(fresh_dir("backlog")));
    PipeClient late(pipes.path(speaker_pipe_name));
    ASSERT_TRUE(late.connected());
    std::this_thread::sleep_for(800ms);  // 80 blocks fall due meanwhile
    int waiting = 0;
    // Asks the kernel how many bytes wait unread. All 80 blocks would be 153,600 bytes; the upper
    // bound below is 8 blocks, 15,360 bytes or 80 ms. The lower bound of one block shows that the
    // stream was running at all.
    ASSERT_EQ(::ioctl(late.fd(), FIONREAD, &waiting), 0);
    EXPECT_GE(waiting, 1920);
    EXPECT_LE(waiting, 8 * 1920) << "ms of audio waiting: " << waiting / 192;
}

TEST(PipesOverSockets, LoopbackDevicesReportTheSameCounters) {
    Pipes pipes(create_devices(40, true), options_in(fresh_dir("loop")));
    // The ring holds 40 ms, 7680 bytes, so writing 10,000 drops 2320. With loopback on, the
    // microphone must report these figures as well, though only the speaker's ring was written.
    pipes.devices.speaker->ring->write(std::vector<std::uint8_t>(10000, 1));
    PipeClient c(pipes.path(control_pipe_name));
    c.send("{\"cmd\":\"status\"}\n");
    const std::string line = c.line();
    // Cuts the reply in two at the "speaker" key, which relies on "mic" coming first. Searching
    // the whole line would let one device's counters stand in for the other's.
    const auto mic = line.substr(line.find("\"mic\""), line.find("\"speaker\"") - line.find("\"mic\""));
    const auto speaker = line.substr(line.find("\"speaker\""));
    for (const char* key : {"\"bufferedMs\":40.0", "\"droppedBytes\":2320", "\"underrunBytes\":0"}) {
        EXPECT_NE(mic.find(key), std::string::npos) << key << " in " << line;
        EXPECT_NE(speaker.find(key), std::string::npos) << key << " in " << line;
    }
}

TEST(PipesOverSockets, RefusedPeersAreClosedAtOnceAndTheControlSocketSaysWhy) {
    PipeOptions o = options_in(fresh_dir("refused"));
    o.peer_allowed = [](uid_t, gid_t) { return false; };
    Pipes pipes(create_devices(40, false), o);
    PipeClient c(pipes.path(control_pipe_name));
    c.send("{\"cmd\":\"status\"}\n");
    EXPECT_EQ(c.line(), "{\"error\":\"not admitted\"}\n");
    EXPECT_TRUE(c.closed_by_peer());
    PipeClient mic(pipes.path(mic_pipe_name));
    // True only if the next read yields no byte, so this also shows that a refused audio client is
    // sent no message, unlike one on the control socket.
    EXPECT_TRUE(mic.closed_by_peer());
}

TEST(PipePeers, OnlyAnActiveSessionAtALocalSeatLetsAUserIn) {
    constexpr uid_t someone = 4'000'000;  // neither root, nor us, nor in a "vexorandel" group here
    struct Case {
        const char* what;
        std::vector<LoginSession> sessions;
        bool allowed;
    };
    const Case cases[] = {
        {"no session", {}, false},
        {"active at a local seat", {{.active = true, .remote = false, .on_seat = true}}, true},
        {"at a local seat, switched away", {{.active = false, .remote = false, .on_seat = true}}, false},
        {"seatless (su -l, cron, machinectl shell)", {{.active = true, .remote = false, .on_seat = false}}, false},
        {"remote", {{.active = true, .remote = true, .on_seat = false}}, false},
        {"an inactive one beside an active one",
         {{.active = false, .remote = false, .on_seat = true}, {.active = true, .remote = false, .on_seat = true}},
         true},
    };
    for (const Case& c : cases) {
        const auto sessions_of = [&](uid_t uid) {
            EXPECT_EQ(uid, someone);
            return c.sessions;
        };
        EXPECT_EQ(peer_allowed(someone, someone, sessions_of), c.allowed) << c.what;
    }
    // Root and the user running the service are admitted with no login session at all.
    const auto none = [](uid_t) { return std::vector<LoginSession>{}; };
    EXPECT_TRUE(peer_allowed(0, 0, none));
    EXPECT_TRUE(peer_allowed(::getuid(), ::getgid(), none));
}

TEST(PipesOverSockets, ClientCapPerSocket) {
    PipeOptions o = options_in(fresh_dir("cap"));
    o.max_clients = 2;
    Pipes pipes(create_devices(40, false), o);
    PipeClient a(pipes.path(control_pipe_name)), b(pipes.path(control_pipe_name));
    a.send("{\"cmd\":\"status\"}\n");
    b.send("{\"cmd\":\"status\"}\n");
    // Both replies are read before the third client connects, which proves that the two places are
    // taken. Merely connecting would not, as a connection can sit in the kernel's queue before the
    // service counts it.
    EXPECT_FALSE(a.line().empty());
    EXPECT_FALSE(b.line().empty());
    PipeClient third(pipes.path(control_pipe_name));
    EXPECT_TRUE(third.closed_by_peer());
}

TEST(PipesOverSockets, SecondServerCannotTakeTheSockets) {
    // Called once and shared by both servers: a second call would delete the folder, and the first
    // server's sockets with it.
    const fs::path dir = fresh_dir("second");
    Pipes first(create_devices(40, false), options_in(dir));
    // The constructor returns at once here, because the control socket it waits for already exists
    // from the first server. The failure therefore has to be waited for separately.
    Pipes second(create_devices(40, false), options_in(dir));
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!second.outcome() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    const auto outcome = second.outcome();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    PipeClient c(first.path(control_pipe_name));
    c.send("{\"cmd\":\"status\"}\n");
    EXPECT_FALSE(c.line().empty());
}

}  // namespace
}  // namespace vx::usbip
