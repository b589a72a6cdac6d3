// `vexorandel-audio serve` as a process: the real usbip tool lists its devices, the fake tool
// records the watchdog's attaches and the final detach, a signal stops it in order.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/support.hpp"
#include "usbip-audio/run/tests/pipe_client.hpp"
#include "usbip-audio/usb/tests/test_util.hpp"
#include "usbip-audio/usb/tests/usbip_test_client.hpp"

extern char** environ;

namespace vx::usbip {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::read_file;

using vx::test::free_port;
using vx::test::wait_until;

std::string fmt_list(std::uint16_t port) {
    return "/usr/sbin/usbip --tcp-port " + std::to_string(port) + " list -r 127.0.0.1 2>&1";
}

struct StartOptions {
    std::optional<fs::path> runtime_dir;  // default: dir/run
    int stderr_fd = -1;                   // default: the file dir/stderr
    std::optional<int> max_files;         // the descriptor limit, as a console or a plain unit gives
    std::vector<std::string> more_args;   // after "serve --port N"
};

class Serve : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vx-serve-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        port = free_port();
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // A tool that the service started runs in a process group of its own: it may still write its
        // files here for a moment after the service is killed.
        std::error_code error;
        wait_until(
            [&] {
                fs::remove_all(dir, error);
                return !error;
            },
            5s);
    }

    void start(std::uint16_t serve_port, const StartOptions& how = StartOptions()) {
        const std::string env_lines[] = {"VEXORANDEL_USBIP=" + std::string(VX_FAKE_USBIP),
                                         "FAKE_USBIP_STATE=" + (dir / "state").string(),
                                         "FAKE_USBIP_LOG=" + (dir / "calls").string(),
                                         "VEXORANDEL_RUNTIME_DIR=" + how.runtime_dir.value_or(dir / "run").string(),
                                         "PULSE_SERVER=unix:" + (dir / "no-pulse").string(),
                                         "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                         "HOME=" + dir.string()};
        std::vector<char*> envp;
        for (const auto& e : env_lines) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const std::string port_text = std::to_string(serve_port);
        const std::string limit = "--nofile=" + std::to_string(how.max_files.value_or(0));
        std::vector<const char*> argv;
        if (how.max_files) argv.insert(argv.end(), {"/usr/bin/prlimit", limit.c_str(), "--"});
        argv.insert(argv.end(), {VX_AUDIO_PROGRAM, "serve", "--port", port_text.c_str()});
        for (const auto& arg : how.more_args) argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (how.stderr_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, how.stderr_fd, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    // The wait status once the program has ended within `limit`.
    std::optional<int> ended_within(std::chrono::milliseconds limit) {
        std::optional<int> result;
        wait_until(
            [&] {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) == pid) result = status;
                return result.has_value();
            },
            limit);
        if (result) pid = -1;
        return result;
    }
    // -1 when the program has ended already (or was never started): never signal pid -1.
    int stop(int signal) {
        if (pid <= 0) return -1;
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string err() { return read_file(dir / "stderr"); }

    fs::path dir;
    std::uint16_t port = 0;
    pid_t pid = -1;
};

TEST_F(Serve, RunsTheWholeServiceAndStopsInOrder) {
    start(port);
    ASSERT_TRUE(wait_until([&] {
        return err().find("re-attached (had mic\u00d70, speaker\u00d70)") != std::string::npos;
    })) << err();
    if (fs::exists("/usr/sbin/usbip")) {
        const std::string out = test::run_command(fmt_list(port)).output;
        EXPECT_NE(out.find("1-1: unknown vendor : unknown product (ffff:a701)"), std::string::npos) << out;
        EXPECT_NE(out.find("1-2: unknown vendor : unknown product (ffff:a702)"), std::string::npos) << out;
    }
    EXPECT_TRUE(fs::exists(dir / "run/vexorandel-audio-control"));
    EXPECT_EQ(stop(SIGTERM), 0);
    const std::string log = err();
    for (const char* line : {"[INFO] Vexorandel Audio 0.1.0 starting",
                             "[INFO] pipe ready: ", "[INFO] USB/IP server on 127.0.0.1:", "[INFO] stop requested"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // A stop asked for is no failure of the sockets it cancels.
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    const std::string calls = read_file(dir / "calls");
    EXPECT_TRUE(calls.ends_with("port\ndetach -p 0\ndetach -p 1\n")) << calls;
    EXPECT_FALSE(fs::exists(dir / "run/vexorandel-audio-control"));
}

// A stop while a host holds both devices: their sessions end, and say so, before the program
// exits; before, their threads ran on into the exit and now and then crashed it.
TEST_F(Serve, AStopEndsTheImportedSessionsBeforeTheProgramExits) {
    for (int round = 0; round < 3; ++round) {
        start(port);
        ASSERT_TRUE(wait_until([&] { return err().find("USB/IP server on") != std::string::npos; })) << err();
        test::TestClient mic(port), speaker(port);
        ASSERT_EQ(mic.import("1-1"), 0u);
        ASSERT_EQ(speaker.import("1-2"), 0u);
        mic.submit_control(1, test::setup_packet(0x00, 9, 1, 0, 0));
        mic.submit_control(2, test::setup_packet(0x01, 11, 1, 1, 0));
        mic.submit_iso(3, 1, 250);
        ASSERT_TRUE(wait_until([&] { return err().find("imported 1-2") != std::string::npos; })) << err();
        ::kill(pid, SIGTERM);
        const auto status = ended_within(10s);
        ASSERT_TRUE(status.has_value()) << err();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "round " << round << ": " << *status;
        const std::string log = err();
        const auto stop_line = log.find("stop requested");
        EXPECT_NE(stop_line, std::string::npos) << log;
        EXPECT_NE(log.find("session closed for 1-1", stop_line), std::string::npos) << log;
        EXPECT_NE(log.find("session closed for 1-2", stop_line), std::string::npos) << log;
    }
}

// A root importer that stops reading its replies, as the kernel's client would if it hung: the
// service keeps its memory bounded rather than the OUT data of every transfer it is sent.
TEST_F(Serve, AnImporterThatStopsReadingKeepsTheServiceUnder64MiB) {
    StartOptions how;
    how.more_args = {"--buffer-ms", "400"};  // plain reads answered with 75 KiB each
    start(port, how);
    ASSERT_TRUE(wait_until([&] { return err().find("USB/IP server on") != std::string::npos; })) << err();
    test::TestClient client(port);
    ASSERT_EQ(client.import("1-1"), 0u);
    const std::uint32_t pairs = client.send_unread_pairs(400);
    const std::size_t resident = test::resident_bytes(std::to_string(pid));
    std::printf("sent %u pairs (%u MiB of OUT data); the service holds %zu MiB\n", pairs, pairs * 2, resident >> 20);
    ASSERT_GT(resident, 0u);
#if defined(__SANITIZE_THREAD__)
    constexpr std::size_t shadow = 5;  // the sanitizer's own memory follows the heap
#else
    constexpr std::size_t shadow = 1;
#endif
    EXPECT_LT(resident, shadow * (64u << 20));
}

TEST_F(Serve, PortInUseFailsBeforeTheBanner) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(fd, 1);
    start(port);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    ::close(fd);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string log = err();
    EXPECT_EQ(log.find("starting"), std::string::npos);
    EXPECT_TRUE(log.starts_with("Error: binding 127.0.0.1:" + std::to_string(port) + "\n\nCaused by:\n    ")) << log;
}

TEST_F(Serve, AClosedStandardErrorCostsTheLogLinesNotTheService) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ::close(pipe_fds[0]);  // nobody reads what it writes
    StartOptions how;
    how.stderr_fd = pipe_fds[1];
    start(port, how);
    ::close(pipe_fds[1]);
    EXPECT_TRUE(wait_until([&] { return fs::exists(dir / "run/vexorandel-audio-control"); })) << "the service died";
    EXPECT_FALSE(ended_within(300ms).has_value());
    EXPECT_EQ(stop(SIGTERM), 0);
}

TEST_F(Serve, ARuntimeFolderThatCannotBeMadeFailsTheStartWithItsReason) {
    std::ofstream(dir / "file") << "x";
    const fs::path runtime = dir / "file" / "run";
    StartOptions how;
    how.runtime_dir = runtime;
    start(port, how);
    const auto status = ended_within(10s);
    ASSERT_TRUE(status.has_value()) << "the service runs on without its sockets";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(err(),
              "Error: cannot create the runtime folder " + runtime.string() + "\n\nCaused by:\n    Not a directory\n");
}

// Any local user may connect to the USB/IP port. Idle connections of uid 65534 by the thousand,
// against the 1024 descriptors a console gives, must leave the audio sockets and root's import
// working.
TEST_F(Serve, AFloodOfIdleConnectionsFromAnotherUserLeavesStatusAndRootsImportWorking) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the flood as another user";
    // Copied where uid 65534 may run it.
    const fs::path flood = dir / "idle_connections";
    fs::copy_file(VX_IDLE_CONNECTIONS, flood);
    fs::permissions(dir, fs::perms(0755));
    StartOptions how;
    how.max_files = 1024;
    start(port, how);
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "run/vexorandel-audio-control"); })) << err();

    int to_flood[2], from_flood[2];
    ASSERT_EQ(::pipe2(to_flood, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_flood, O_CLOEXEC), 0);
    const std::string port_text = std::to_string(port);
    const char* argv[] = {"/usr/bin/setpriv", "--reuid=65534",   "--regid=65534", "--clear-groups",
                          flood.c_str(),      port_text.c_str(), "1100",          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_flood[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_flood[1], 1);
    pid_t flooder = -1;
    vx::test::Environment env(vx::test::environment_for_another_user(dir));
    ASSERT_EQ(::posix_spawn(&flooder, argv[0], &actions, nullptr, const_cast<char**>(argv), env.get()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_flood[0]);
    ::close(from_flood[1]);
    std::string report;
    char c = 0;
    while (::read(from_flood[0], &c, 1) == 1 && c != '\n') report += c;
    ::close(from_flood[0]);
    EXPECT_TRUE(report.starts_with("opened ")) << report;
    EXPECT_GE(std::stoi(report.substr(std::string("opened ").size())), 1050) << report;
    std::this_thread::sleep_for(500ms);

    test::PipeClient control(dir / "run/vexorandel-audio-control");
    ASSERT_TRUE(control.connected());
    control.send("{\"cmd\":\"status\"}\n");
    EXPECT_TRUE(control.line(5s).starts_with("{\"mic\":")) << "the control socket went silent";
    test::TestClient root(port);
    ASSERT_TRUE(root.connected());
    EXPECT_EQ(root.import("1-1"), 0u) << "root's import failed";

    ::close(to_flood[1]);  // the flood lets go
    ::waitpid(flooder, nullptr, 0);
    EXPECT_EQ(stop(SIGTERM), 0);
    EXPECT_NE(err().find("too many connections that have not imported"), std::string::npos) << err();
}

// How many times the program's threads went to sleep and were woken, all of them together.
std::uint64_t wake_ups(pid_t pid) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:")) total += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// A desktop program streaming both ways: its microphone writes a block every 10 ms and its speaker
// takes the service's blocks. The service moves each block with about one wake-up; on the
// runtime's two workers each block woke both of them, three to four wake-ups a block.
TEST_F(Serve, StreamingAudioWakesTheServiceAboutOncePerBlock) {
    start(port);
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "run/vexorandel-audio-speaker"); })) << err();
    test::PipeClient mic(dir / "run/vexorandel-audio-mic");
    test::PipeClient speaker(dir / "run/vexorandel-audio-speaker");
    ASSERT_TRUE(mic.connected() && speaker.connected());
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> written{0}, heard{0};
    std::thread writer([&] {
        const std::string block(1920, '\x01');
        auto at = std::chrono::steady_clock::now();
        while (!done) {
            at += 10ms;
            std::this_thread::sleep_until(at);
            mic.send(block);
            written += block.size();
        }
    });
    std::thread reader([&] {
        while (!done) heard += speaker.recv(1920, 200ms).size();
    });
    std::this_thread::sleep_for(500ms);  // both streams settled
    const auto wakes0 = wake_ups(pid);
    const auto blocks0 = written + heard;
    std::this_thread::sleep_for(3s);
    const auto wakes = wake_ups(pid) - wakes0;
    const double blocks = static_cast<double>(written + heard - blocks0) / 1920.0;
    done = true;
    writer.join();
    reader.join();
    EXPECT_GT(blocks, 300.0) << "the streams did not flow";
    // Other work (the watchdog's round, a timer) adds a few; a margin for a busy machine.
    EXPECT_LE(static_cast<double>(wakes), 1.6 * blocks) << wakes << " wake-ups for " << blocks << " blocks";
    EXPECT_EQ(stop(SIGTERM), 0);
}

// The system calls that the program's threads of the given names make while strace watches them,
// one line each: on this kind of machine the cost of streaming audio is the number of its calls.
class SystemCalls {
public:
    SystemCalls(pid_t pid, const std::vector<std::string>& threads, const fs::path& out) : out_(out) {
        std::vector<std::string> args{"/usr/bin/strace", "-o", out.string()};
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (std::find(threads.begin(), threads.end(), name) == threads.end()) continue;
            args.insert(args.end(), {"-p", task.path().filename().string()});
            ++threads_;
        }
        if (threads_ == 0) return;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string notes = out.string() + ".err";
        posix_spawn_file_actions_addopen(&actions, 2, notes.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::posix_spawn(&tracer_, argv[0], &actions, nullptr, argv.data(), environ) != 0) tracer_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Counting starts once strace has attached to every thread.
        attached_ =
            tracer_ > 0 && wait_until([&] {
                const std::string text = read_file(notes);
                std::size_t seen = 0;
                for (auto at = text.find("attached"); at != std::string::npos; at = text.find("attached", at + 1))
                    ++seen;
                return seen >= threads_;
            });
    }
    ~SystemCalls() { (void)stop(); }

    bool watching() const { return attached_; }
    // Stops watching: the calls made meanwhile, as strace wrote them; nothing when it did not watch.
    std::optional<std::string> stop() {
        if (tracer_ <= 0) return std::nullopt;
        ::kill(tracer_, SIGINT);
        ::waitpid(tracer_, nullptr, 0);
        tracer_ = -1;
        return read_file(out_);
    }

private:
    fs::path out_;
    std::size_t threads_ = 0;
    pid_t tracer_ = -1;
    bool attached_ = false;
};

bool have_strace() { return fs::exists("/usr/bin/strace"); }

// Calls in a trace that are named by any of `needles` (a call's name, an operation, an error).
double count_calls(const std::string& trace, const std::vector<std::string>& needles) {
    double found = 0;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        if (std::any_of(needles.begin(), needles.end(),
                        [&](const auto& n) { return line.find(n) != std::string::npos; }))
            ++found;
    }
    return found;
}

// Calls of one thread named by `needles`, per unit of work (a block, a transfer) while `units`
// counts the work: the fewest over up to three 2 s windows. A window needs 50 units (a quarter of
// what 2 s hold): a host at normal priority beside a busy neighbour per core, traced, gets through
// little more than half of them. The calls looked for are the ones a
// block or transfer made every time before (a read only to hear EAGAIN, a timer re-armed, a mutex
// unlock entering the kernel): a loaded machine adds calls of other kinds (a late request waking an
// idle thread once more), not of these, so the count does not move with the load.
std::optional<double> calls_per_unit(pid_t pid, const std::string& thread, const fs::path& out,
                                     const std::vector<std::string>& needles, const std::atomic<std::uint64_t>& units,
                                     double unit) {
    std::optional<double> fewest;
    for (int window = 0; window < 3 && !(fewest && *fewest < 0.3); ++window) {
        SystemCalls traced(pid, {thread}, out);
        if (!traced.watching()) return std::nullopt;
        const auto units0 = units.load();
        std::this_thread::sleep_for(2s);
        const auto trace = traced.stop();
        const double done = static_cast<double>(units.load() - units0) / unit;
        EXPECT_GT(done, 50.0) << "the audio did not flow";
        if (!trace || done <= 50.0) return std::nullopt;
        const double per_unit = count_calls(*trace, needles) / done;
        fewest = std::min(fewest.value_or(per_unit), per_unit);
    }
    return fewest;
}

// The audio sockets' thread sleeps until a speaker block is due or a microphone block comes, then
// sends or reads it: two system calls a block. On asio, the speaker's timer added a re-arm and a
// disarm of its timer descriptor and an extra poll of the reactor (five a block), and each
// microphone read was followed by one that only said nothing was left (three).
TEST_F(Serve, AudioSocketsCostASleepAndOneCallPerBlock) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    start(port);
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "run/vexorandel-audio-speaker"); })) << err();
    for (const bool speaker_side : {true, false}) {
        SCOPED_TRACE(speaker_side ? "speaker" : "microphone");
        test::PipeClient client(dir / (speaker_side ? "run/vexorandel-audio-speaker" : "run/vexorandel-audio-mic"));
        ASSERT_TRUE(client.connected());
        std::atomic<bool> done{false};
        std::atomic<std::uint64_t> moved{0};
        std::thread streaming([&] {
            const std::string block(1920, '\x01');
            auto at = std::chrono::steady_clock::now();
            while (!done) {
                if (speaker_side) {
                    moved += client.recv(1920, 200ms).size();
                    continue;
                }
                at += 10ms;
                std::this_thread::sleep_until(at);
                client.send(block);
                moved += block.size();
            }
        });
        std::this_thread::sleep_for(300ms);
        // The speaker's timer was re-armed twice a block; the microphone was read once more to hear EAGAIN.
        const std::vector<std::string> wasted = speaker_side ? std::vector<std::string>{"timerfd_settime", "epoll_wait"}
                                                             : std::vector<std::string>{"EAGAIN"};
        const auto per_block = calls_per_unit(pid, "vx-audio-pipes", dir / "audio.strace", wasted, moved, 1920.0);
        done = true;
        streaming.join();
        ASSERT_TRUE(per_block);
        EXPECT_LE(*per_block, 0.3) << "calls a block that only a timer or an empty socket asked for";
    }
    EXPECT_EQ(stop(SIGTERM), 0);
}

// A host streaming 10 ms isochronous transfers, three in flight as a sound driver keeps them: the
// pacing thread sleeps to each one's time and sends its reply; the reading thread waits for the
// next request and reads it. The sleep's condition took its mutex back marked as contended (an
// extra unlock call a transfer), and the reader read once more only to hear that nothing was there.
TEST_F(Serve, IsochronousStreamingCostsFewSystemCallsPerTransfer) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    struct Row {
        const char* device;
        std::uint32_t direction;  // 1: IN (the microphone), 0: OUT (the speaker)
        const char* thread;
        const char* wasted;  // the call it made for every transfer before
        double most;         // per transfer
    };
    // The pacing thread's unlock also enters the kernel whenever the reading thread is waiting for the
    // mutex: on a loaded machine, with strace slowing each of its calls, up to about 0.65 a transfer.
    const Row rows[] = {
        {"1-1", 1, "vx-usbip-pace", "FUTEX_UNLOCK_PI", 0.9},
        {"1-1", 1, "vx-usbip-read", "EAGAIN", 0.3},
        {"1-2", 0, "vx-usbip-pace", "FUTEX_UNLOCK_PI", 0.9},
        {"1-2", 0, "vx-usbip-read", "EAGAIN", 0.3},
    };
    start(port);
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "run/vexorandel-audio-speaker"); })) << err();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.device) + " " + row.thread);
        test::TestClient host(port);
        ASSERT_TRUE(host.connected());
        ASSERT_EQ(host.import(row.device), 0u);
        host.submit_control(1, test::setup_packet(0x00, 9, 1, 0, 0));   // SET_CONFIGURATION 1
        host.submit_control(2, test::setup_packet(0x01, 11, 1, 1, 0));  // SET_INTERFACE 1, alternate 1
        ASSERT_TRUE(host.next_reply() && host.next_reply());
        std::atomic<bool> done{false};
        std::atomic<std::uint64_t> completed{0};
        std::thread streaming([&] {
            const Bytes block(row.direction == 0 ? 1920 : 0, 0);
            std::uint32_t seq = 10;
            for (int k = 0; k < 3; ++k) host.submit_iso(seq++, row.direction, 10, 192, block);
            while (!done) {
                if (!host.next_reply(1s)) return;
                ++completed;
                host.submit_iso(seq++, row.direction, 10, 192, block);
            }
        });
        std::this_thread::sleep_for(300ms);
        const auto per_transfer = calls_per_unit(pid, row.thread, dir / "usb.strace", {row.wasted}, completed, 1.0);
        done = true;
        streaming.join();
        ASSERT_TRUE(per_transfer);
        EXPECT_LE(*per_transfer, row.most) << "calls a transfer that did no work";
    }
    EXPECT_EQ(stop(SIGTERM), 0);
}

}  // namespace
}  // namespace vx::usbip
