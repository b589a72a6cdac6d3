#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "base/log.hpp"
#include "usbip-audio/usb/pacing.hpp"
#include "usbip-audio/usb/peer.hpp"
#include "usbip-audio/usb/tests/running_server.hpp"
#include "usbip-audio/usb/tests/test_util.hpp"
#include "usbip-audio/usb/tests/usbip_test_client.hpp"

namespace vx::usbip {
namespace {

using namespace std::chrono_literals;
using test::RunningServer;
using test::TestClient;
using test::setup_packet;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

void start_streaming(TestClient& client, std::uint32_t& seq) {
    client.submit_control(seq++, setup_packet(0x00, 9, 1, 0, 0));
    client.submit_control(seq++, setup_packet(0x01, 11, 1, 1, 0));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.next_reply());
}

// The scheduling policy of each thread of this process that carries the name.
std::vector<int> policies_of(const std::string& name) {
    std::vector<int> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm = vx::test::read_file(task.path() / "comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) out.push_back(::sched_getscheduler(std::stoi(task.path().filename().string())));
    }
    return out;
}

bool realtime_allowed() {
    bool raised = false;
    std::thread([&] { raised = raise_to_realtime(pacing_priority); }).join();
    return raised;
}

class ServerTest : public ::testing::Test {
protected:
    std::shared_ptr<base::CaptureSink> log = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped{log};
    RunningServer server;
};

TEST_F(ServerTest, DeviceListIsAnsweredAndClosed) {
    TestClient client(server.port);
    const auto reply = client.device_list();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, devlist_reply(std::vector{server.devices.mic, server.devices.speaker}));
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_FALSE(log->contains("imported"));
    EXPECT_FALSE(log->contains("session closed"));
}

TEST_F(ServerTest, ImportMatchesTheBusIdExactly) {
    struct Case {
        std::string field;
        bool accepted;
    };
    const Case cases[] = {
        {"1-1", true}, {"1-2", true}, {"1-1 ", false}, {std::string("1-1\0x", 5), false}, {"1-3", false}};
    for (const auto& c : cases) {
        TestClient client(server.port);
        const auto status = client.import(c.field);
        ASSERT_TRUE(status) << c.field;
        EXPECT_EQ(*status, c.accepted ? 0u : 1u) << c.field;
        if (!c.accepted) {
            EXPECT_TRUE(client.closed_by_server());
        }
    }
}

TEST_F(ServerTest, ImportCountFollowsSessions) {
    {
        TestClient a(server.port), b(server.port);
        ASSERT_EQ(a.import("1-1"), 0u);
        ASSERT_EQ(b.import("1-1"), 0u);
        EXPECT_TRUE(eventually([&] { return server.devices.mic->import_count == 2; }));
        EXPECT_TRUE(log->contains("imported 1-1 (Vexorandel Mic)"));
    }
    EXPECT_TRUE(eventually([&] { return server.devices.mic->import_count == 0; }));
    EXPECT_TRUE(eventually([&] { return log->contains("session closed for 1-1"); }));
}

TEST_F(ServerTest, ProtocolViolationsEndOnlyTheirSession) {
    struct Case {
        const char* what;
        Bytes after_import;  // empty: the op request itself is bad
        Bytes op_request;
    };
    Bytes huge = TestClient::submit_bytes(1, 1, 1, 16'777'217, 0, 0, {});
    Bytes too_many = TestClient::submit_bytes(1, 1, 1, 0, 4097, 0, {});
    Bytes negative = TestClient::submit_bytes(1, 1, 1, 0, 0x80000000, 0, {});
    Bytes unknown_command = TestClient::unlink_bytes(1, 1);
    unknown_command[3] = 7;
    const Case cases[] = {
        {"bad version", {}, TestClient::op_request(OP_REQ_DEVLIST, {}, 0x0110)},
        {"bad opcode", {}, TestClient::op_request(0x8004)},
        {"huge transfer", huge, {}},
        {"too many packets", too_many, {}},
        {"negative packet count", negative, {}},
        {"unknown command", unknown_command, {}},
        {"op header in urb phase", TestClient::op_request(OP_REQ_DEVLIST), {}},
    };
    for (const auto& c : cases) {
        TestClient client(server.port);
        if (c.after_import.empty()) {
            ASSERT_TRUE(client.send(c.op_request));
        } else {
            ASSERT_EQ(client.import("1-2"), 0u);
            ASSERT_TRUE(client.send(c.after_import));
        }
        EXPECT_TRUE(client.closed_by_server()) << c.what;
        TestClient other(server.port);
        EXPECT_TRUE(other.device_list()) << c.what;
    }
    EXPECT_TRUE(eventually([&] { return server.devices.speaker->import_count == 0; }));
}

TEST_F(ServerTest, LargestAllowedValuesAreAccepted) {
    TestClient client(server.port);
    ASSERT_EQ(client.import("1-2"), 0u);
    // 16 MiB of OUT data on the control endpoint, then 4096 packets of an IN transfer: both answered.
    ASSERT_TRUE(client.submit_control(1, setup_packet(0x00, 1, 0, 0, 0), Bytes(16'777'216, 0)));
    auto reply = client.next_reply(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->submit.actual_length, 16'777'216u);
    ASSERT_TRUE(client.send(TestClient::submit_bytes(2, 1, 0, 0, 4096, 0, setup_packet(0x80, 0, 0, 0, 2))));
    reply = client.next_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->submit.number_of_packets, 4096u);
}

TEST_F(ServerTest, ClientGoneBetweenUrbsEndsQuietly) {
    base::set_max_level(base::Level::debug);
    {
        TestClient client(server.port);
        ASSERT_EQ(client.import("1-1"), 0u);
        std::uint32_t seq = 1;
        start_streaming(client, seq);
        client.submit_iso(seq++, 1, 50);  // left waiting
    }
    EXPECT_TRUE(eventually([&] { return log->contains("session closed for 1-1"); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(log->contains("ended:"));
    TestClient other(server.port);
    EXPECT_TRUE(other.device_list());
    base::set_max_level(base::Level::info);
}

TEST_F(ServerTest, ClientGoneMidHeaderEndsWithAnIoError) {
    base::set_max_level(base::Level::debug);
    {
        TestClient client(server.port);
        ASSERT_EQ(client.import("1-1"), 0u);
        client.send(Bytes{0, 0, 0, 1, 0, 0});
    }
    EXPECT_TRUE(eventually([&] { return log->contains("ended:"); }));
    const auto lines = log->lines();
    const auto closed = std::find_if(lines.begin(), lines.end(),
                                     [](auto& l) { return l.find("session closed for 1-1") != std::string::npos; });
    const auto ended =
        std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find("ended:") != std::string::npos; });
    EXPECT_LT(closed, ended);
    base::set_max_level(base::Level::info);
}

TEST_F(ServerTest, ControlIsAnsweredWhileIsochronousTransfersWait) {
    TestClient client(server.port);
    ASSERT_EQ(client.import("1-1"), 0u);
    std::uint32_t seq = 1;
    start_streaming(client, seq);
    const auto sent = std::chrono::steady_clock::now();
    client.submit_iso(100, 1, 200);
    client.submit_control(101, setup_packet(0x80, 6, 0x0100, 0, 18));
    client.send(TestClient::submit_bytes(102, 1, 1, 192, 0, 0, {}));  // non-isochronous on endpoint 1
    client.note_direction(102, 1);
    auto first = client.next_reply();
    auto second = client.next_reply();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->submit.seqnum, 101u);
    EXPECT_EQ(first->submit.actual_length, 18u);
    EXPECT_EQ(second->submit.seqnum, 102u);
    EXPECT_LT(second->at - sent, 100ms);
    auto third = client.next_reply();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->submit.seqnum, 100u);
}

// A reading thread at real-time priority took the CPU from the host's sending thread at each
// transfer, so that a host on a busy machine handed its transfers over one by one and fell behind.
TEST_F(ServerTest, OnlyThePacingThreadRunsAtRealTimePriority) {
    const int pacing_policy = realtime_allowed() ? SCHED_FIFO : SCHED_OTHER;
    TestClient client(server.port);
    ASSERT_EQ(client.import("1-1"), 0u);
    std::uint32_t seq = 1;
    start_streaming(client, seq);
    for (int i = 0; i < 3; ++i) client.submit_iso(seq++, 1, 20);
    ASSERT_TRUE(eventually([] { return !policies_of("vx-usbip-pace").empty(); }));
    EXPECT_EQ(policies_of("vx-usbip-read"), std::vector<int>{SCHED_OTHER});
    EXPECT_EQ(policies_of("vx-usbip-pace"), std::vector<int>{pacing_policy});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.next_reply());
}

// The pacing thread held up (here by the device's state lock) finds many transfers due at once:
// it completes them in short batches with pauses between them, all in order and none lost.
TEST_F(ServerTest, AHeldUpPacingThreadCatchesUpInShortBatches) {
    constexpr std::uint32_t transfers = 3 * max_realtime_batch;
    // The first transfer is long, so that the host hands all of them over before any is due
    // even instrumented on a busy machine: none may be past due on arrival.
    constexpr std::uint32_t first_packets = 200;
    {
        TestClient client(server.port);
        ASSERT_EQ(client.import("1-1"), 0u);
        std::uint32_t seq = 1;
        start_streaming(client, seq);
        {
            std::lock_guard held(server.devices.mic->state_mutex);
            for (std::uint32_t i = 0; i < transfers; ++i) client.submit_iso(100 + i, 1, i == 0 ? first_packets : 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(first_packets + transfers + 30));
        }
        for (std::uint32_t i = 0; i < transfers; ++i) {
            auto reply = client.next_reply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->submit.seqnum, 100 + i);
        }
    }
    ASSERT_TRUE(eventually([&] { return log->contains("session closed for 1-1"); }));
    EXPECT_TRUE(log->contains(fmt::format("isochronous transfers {};", transfers)))
        << ::testing::PrintToString(log->lines());
    EXPECT_TRUE(log->contains("catch-ups in steps: 2")) << ::testing::PrintToString(log->lines());
}

// A host that comes after its slot is answered by the reading thread, which counts it.
TEST(ServerLateHost, ALateHostIsAnsweredOnArrivalAndCounted) {
    auto log = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped{log};
    ServerOptions options = default_server_options();
    // The pacing thread must not answer first however slowly this thread reads on a busy machine.
    options.catch_up_grace = std::chrono::seconds(30);
    // Nor may the grid start again when this thread's 30 ms pause overruns by 100 ms on a busy machine.
    options.pacing_restart_after = std::chrono::seconds(30);
    RunningServer server(options);
    {
        TestClient client(server.port);
        ASSERT_EQ(client.import("1-1"), 0u);
        std::uint32_t seq = 1;
        start_streaming(client, seq);
        // Long enough not to be past due on arrival however late this session's thread reads it.
        client.submit_iso(seq++, 1, 50);
        ASSERT_TRUE(client.next_reply());
        std::this_thread::sleep_for(30ms);
        client.submit_iso(seq++, 1, 4);
        client.submit_iso(seq++, 1, 4);
        ASSERT_TRUE(client.next_reply());
        ASSERT_TRUE(client.next_reply());
    }
    ASSERT_TRUE(eventually([&] { return log->contains("session closed for 1-1"); }));
    EXPECT_TRUE(log->contains("isochronous transfers 3;")) << ::testing::PrintToString(log->lines());
    EXPECT_TRUE(log->contains("answered on arrival, their time past: 2;")) << ::testing::PrintToString(log->lines());
}

TEST_F(ServerTest, UnlinkOfAWaitingTransferIsItsOnlyReply) {
    TestClient client(server.port);
    ASSERT_EQ(client.import("1-1"), 0u);
    std::uint32_t seq = 1;
    start_streaming(client, seq);
    client.submit_iso(10, 1, 100);
    client.unlink(11, 10);
    auto reply = client.next_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->command, USBIP_RET_UNLINK);
    EXPECT_EQ(reply->unlink.seqnum, 11u);
    EXPECT_EQ(reply->unlink.status, -104);
    EXPECT_FALSE(client.next_reply(300ms)) << "no RET_SUBMIT may follow the RET_UNLINK";
}

TEST_F(ServerTest, UnlinkAfterCompletionIsAnsweredWithZero) {
    TestClient client(server.port);
    ASSERT_EQ(client.import("1-1"), 0u);
    std::uint32_t seq = 1;
    start_streaming(client, seq);
    client.submit_iso(10, 1, 2);
    auto done = client.next_reply();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->submit.seqnum, 10u);
    client.unlink(11, 10);
    client.unlink(12, 999);  // never seen
    for (std::uint32_t expected : {11u, 12u}) {
        auto reply = client.next_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->command, USBIP_RET_UNLINK);
        EXPECT_EQ(reply->unlink.seqnum, expected);
        EXPECT_EQ(reply->unlink.status, 0);
    }
}

TEST_F(ServerTest, RacingUnlinksNeverFollowWithASubmitReply) {
    TestClient client(server.port);
    ASSERT_EQ(client.import("1-1"), 0u);
    std::uint32_t seq = 1;
    start_streaming(client, seq);
    std::mt19937 random(7);
    constexpr std::uint32_t transfers = 300;
    std::map<std::uint32_t, std::uint32_t> unlink_of;  // unlink seqnum -> target
    for (std::uint32_t i = 0; i < transfers; ++i) {
        const std::uint32_t target = 1000 + 2 * i;
        client.submit_iso(target, 1, 1);
        if (random() % 2) std::this_thread::sleep_for(std::chrono::microseconds(random() % 1500));
        client.unlink(target + 1, target);
        unlink_of[target + 1] = target;
    }
    std::map<std::uint32_t, int> submits;  // target -> RET_SUBMIT count
    std::set<std::uint32_t> unlinked;      // targets whose unlink said -104
    std::set<std::uint32_t> answered_unlinks;
    for (std::uint32_t n = 0; n < 2 * transfers;) {
        auto reply = client.next_reply(2s);
        if (!reply) break;
        if (reply->command == USBIP_RET_SUBMIT) {
            EXPECT_FALSE(unlinked.contains(reply->submit.seqnum))
                << "RET_SUBMIT after RET_UNLINK of " << reply->submit.seqnum;
            ++submits[reply->submit.seqnum];
            EXPECT_EQ(reply->submit.status, 0);
            ++n;
        } else {
            const std::uint32_t target = unlink_of.at(reply->unlink.seqnum);
            answered_unlinks.insert(target);
            if (reply->unlink.status == -104)
                unlinked.insert(target);
            else
                EXPECT_EQ(submits[target], 1) << "status 0 only after the transfer's own reply";
            ++n;
        }
    }
    EXPECT_EQ(answered_unlinks.size(), transfers);
    for (std::uint32_t i = 0; i < transfers; ++i) {
        const std::uint32_t target = 1000 + 2 * i;
        EXPECT_EQ(submits[target] + (unlinked.contains(target) ? 1 : 0), 1) << target;
    }
    EXPECT_FALSE(client.next_reply(100ms));
}

TEST(ServerLimits, AClientThatReadsNothingIsNotReadEither) {
    RunningServer server;
    TestClient client(server.port);
    const int small = 65'536;  // no receive-buffer autotuning: the kernel must not hold it all for us
    ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_EQ(client.import("1-1"), 0u);
    // Thousands of plain microphone reads whose replies (tens of MB) are never taken, then a
    // configuration request: it must wait until the client reads its replies.
    constexpr std::uint32_t reads = 4000;
    Bytes requests;
    for (std::uint32_t seq = 1; seq <= reads; ++seq) {
        client.note_direction(seq, 1);
        const Bytes one = TestClient::submit_bytes(seq, 1, 1, 16'777'216, not_isochronous, 0, {});
        requests.insert(requests.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(client.send(requests));
    ASSERT_TRUE(client.submit_control(reads + 1, setup_packet(0x00, 9, 1, 0, 0)));
    const auto configuration = [&] {
        std::lock_guard lock(server.devices.mic->state_mutex);
        return server.devices.mic->state.configuration;
    };
    EXPECT_FALSE(eventually([&] { return configuration() == 1; }, 1500ms));

    for (std::uint32_t i = 1; i <= reads; ++i) {
        const auto reply = client.next_reply();
        ASSERT_TRUE(reply) << i;
        ASSERT_EQ(reply->submit.seqnum, i);
        ASSERT_EQ(reply->submit.actual_length, server.devices.mic->ring->capacity());
    }
    const auto last = client.next_reply();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->submit.seqnum, reads + 1);
    EXPECT_EQ(configuration(), 1);
}

// A host that stops reading: reads with large replies stop the writer, and then each 2 MiB OUT
// transfer would hold its data until its reply is written, which never happens. The session must
// stop reading instead of holding the data of every transfer it is sent.
TEST(ServerLimits, AHostThatStopsReadingCannotMakeTheServiceHoldItsOutData) {
    RunningServer server(default_server_options(), 400);  // plain reads answered with 75 KiB each
    TestClient client(server.port);
    ASSERT_EQ(client.import("1-1"), 0u);
    const std::size_t before = test::resident_bytes();
    ASSERT_GT(before, 0u);

    const std::uint32_t pairs = client.send_unread_pairs(400);
    const std::size_t after = test::resident_bytes();
    const std::size_t held = after - std::min(before, after);
    std::printf("sent %u pairs (%u MiB of OUT data); the process grew by %zu MiB\n", pairs, pairs * 2, held >> 20);
    EXPECT_LT(pairs, 400u) << "the session never stopped reading";
#if defined(__SANITIZE_THREAD__)
    constexpr std::size_t shadow = 5;  // the sanitizer's own memory follows the heap
#else
    constexpr std::size_t shadow = 1;
#endif
    EXPECT_LT(held, shadow * (40u << 20)) << "bytes held for a host that reads nothing";
}

TEST(ServerLimits, TooManyWaitingTransfersEndTheSession) {
    ServerOptions options = default_server_options();
    options.max_pending_urbs = 16;
    RunningServer server(options);
    TestClient client(server.port);
    ASSERT_EQ(client.import("1-1"), 0u);
    for (std::uint32_t i = 0; i < 16; ++i) client.submit_iso(i, 1, 250);
    EXPECT_FALSE(client.closed_by_server(50ms));
    client.submit_iso(16, 1, 250);
    EXPECT_TRUE(client.closed_after_replies());
}

// Each waiting transfer may hold, or make at its completion, a buffer of its length: 1024 of them
// at 16 MiB would be 16 GiB. Their lengths together are bounded instead.
TEST(ServerLimits, WaitingTransfersHaveAByteBudget) {
    RunningServer server;
    TestClient client(server.port);
    ASSERT_EQ(client.import("1-1"), 0u);
    const std::size_t budget = default_server_options().max_pending_bytes;
    // Transfers fall due one after another, 250 ms apart at most, and give their share back then.
    // Small ones go first, so that the budget stays full for 4 s: the one too many is refused
    // however late a loaded machine reads it.
    constexpr std::uint32_t small = 16, small_packets = 250, small_length = 1;
    std::uint32_t seqnum = 0;
    for (; seqnum < small; ++seqnum) ASSERT_TRUE(client.submit_iso(seqnum, 1, small_packets, small_length));
    constexpr std::uint32_t packets = 256, packet_length = 4096;  // 1 MiB each
    const std::size_t fit = (budget - small * small_packets * small_length) / (packets * packet_length);
    ASSERT_GE(fit, 1u);
    for (std::size_t i = 0; i < fit; ++i, ++seqnum) ASSERT_TRUE(client.submit_iso(seqnum, 1, packets, packet_length));
    EXPECT_FALSE(client.closed_by_server(100ms));
    client.submit_iso(seqnum, 1, packets, packet_length);
    EXPECT_TRUE(client.closed_after_replies()) << "the session holds more than its budget";
}

TEST(ServerLimits, AConnectionWithoutACompleteFirstRequestIsClosedAtItsDeadline) {
    ServerOptions options = default_server_options();
    options.first_request_timeout = 1s;
    RunningServer server(options);
    struct Case {
        const char* name;
        Bytes sent;
    };
    const Case cases[] = {
        {"nothing", {}},
        {"half an operation header", Bytes{0x01, 0x11, 0x80}},
        {"an import header without its bus id", Bytes{0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        TestClient client(server.port);
        ASSERT_TRUE(client.send(c.sent)) << c.name;
        EXPECT_FALSE(client.closed_by_server(100ms)) << c.name;
        EXPECT_TRUE(client.closed_by_server()) << c.name;
    }
    TestClient importer(server.port);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(importer.import("1-1"), 0u);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(importer.submit_control(1, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0}));
    EXPECT_TRUE(importer.next_reply()) << "the deadline ends with the first request";
}

// Owners by the client's port, as the kernel's socket table would give them.
class OwnerTable {
public:
    void set(const TestClient& client, uid_t uid) {
        sockaddr_in mine{};
        socklen_t len = sizeof mine;
        ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&mine), &len);
        std::lock_guard lock(mutex_);
        owners_[ntohs(mine.sin_port)] = uid;
    }
    std::optional<uid_t> owner(std::uint16_t port) {
        std::lock_guard lock(mutex_);
        const auto it = owners_.find(port);
        return it == owners_.end() ? std::nullopt : std::optional<uid_t>(it->second);
    }

private:
    std::mutex mutex_;
    std::map<std::uint16_t, uid_t> owners_;
};

TEST(ServerLimits, WaitingConnectionsAreCappedPerUserAndInAllButImportersAlwaysGetIn) {
    auto owners = std::make_shared<OwnerTable>();
    ServerOptions options = default_server_options();
    options.max_waiting_per_user = 2;
    options.max_waiting = 3;
    // A client's owner is known once it is connected; the server asks a moment later, at accept.
    options.peer_owner = [owners](const auto& peer, const auto&) {
        for (int i = 0; i < 100; ++i) {
            if (auto uid = owners->owner(peer.port())) return uid;
            std::this_thread::sleep_for(1ms);
        }
        return std::optional<uid_t>{};
    };
    RunningServer server(options);
    const uid_t nobody = ::getuid() + 4242;
    const uid_t someone = nobody + 1;
    std::vector<std::unique_ptr<TestClient>> held;
    const auto connect_as = [&](uid_t uid) {
        held.push_back(std::make_unique<TestClient>(server.port));
        owners->set(*held.back(), uid);
        return held.back().get();
    };
    struct Step {
        const char* name;
        uid_t uid;
        bool kept;
    };
    const Step steps[] = {
        {"first of a user", nobody, true},         {"second of a user", nobody, true},
        {"third of a user", nobody, false},        {"another user's first", someone, true},
        {"beyond the total", someone, false},      {"root", 0, true},
        {"this process's user", ::getuid(), true},
    };
    for (const auto& step : steps) {
        TestClient* client = connect_as(step.uid);
        // A refusal may take a while on a busy machine; a kept connection is watched for a moment.
        EXPECT_EQ(step.kept ? client->closed_by_server(300ms) : client->closed_by_server(), !step.kept) << step.name;
    }
    TestClient& importer = *connect_as(0);
    EXPECT_EQ(importer.import("1-1"), 0u) << "root imports while the waiting places are taken";

    // A closed connection gives its place back once the server reads its end, which a busy machine
    // may put off for a while.
    held[0].reset();
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    bool kept = false;
    while (!kept && std::chrono::steady_clock::now() < deadline) {
        kept = !connect_as(nobody)->closed_by_server(300ms);
        if (!kept) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(kept) << "the place of a closed connection is still taken";
}

TEST(ServerPeers, ImportIsRefusedToOtherUsersButListsAreOpen) {
    ServerOptions options = default_server_options();
    options.peer_owner = [](const auto&, const auto&) -> std::optional<uid_t> { return ::getuid() + 4242; };
    RunningServer server(options);
    TestClient lister(server.port);
    EXPECT_TRUE(lister.device_list());
    TestClient importer(server.port);
    EXPECT_EQ(importer.import("1-1"), 1u);
    EXPECT_TRUE(importer.closed_by_server());
    EXPECT_EQ(server.devices.mic->import_count, 0u);
}

TEST(ServerPeers, SocketOwnerIsFoundForALoopbackConnection) {
    RunningServer server;
    TestClient client(server.port);
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&mine), &len);
    const boost::asio::ip::tcp::endpoint peer(boost::asio::ip::make_address_v4("127.0.0.1"), ntohs(mine.sin_port));
    const boost::asio::ip::tcp::endpoint local(boost::asio::ip::make_address_v4("127.0.0.1"), server.port);
    EXPECT_EQ(loopback_socket_owner(peer, local), ::getuid());
    const boost::asio::ip::tcp::endpoint stranger(boost::asio::ip::make_address_v4("127.0.0.1"), 1);
    EXPECT_EQ(loopback_socket_owner(stranger, local), std::nullopt);
}

TEST(ServerBind, PortInUseNamesTheAddress) {
    RunningServer first;
    boost::asio::io_context io;
    auto second = bind_listener(io.get_executor(), first.port);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), fmt::format("binding 127.0.0.1:{}", first.port));
    EXPECT_FALSE(second.error().causes().empty());
}

}  // namespace
}  // namespace vx::usbip
