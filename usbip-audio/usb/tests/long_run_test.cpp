// The devices' long-run rate: the audio time they deliver keeps up with the wall clock even when
// the host is late now and then and every core has a busy neighbour. VX_LONG_RUN_SECONDS sets
// the length (120 by default; 600 for the drift run).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "usbip-audio/usb/pacing.hpp"
#include "usbip-audio/usb/tests/busy_neighbours.hpp"
#include "usbip-audio/usb/tests/running_server.hpp"
#include "usbip-audio/usb/tests/usbip_test_client.hpp"

namespace vx::usbip {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::BusyNeighbours;
using test::RunningServer;
using test::TestClient;
using test::setup_packet;

std::chrono::seconds run_length() {
    const char* text = std::getenv("VX_LONG_RUN_SECONDS");
    return std::chrono::seconds(text ? std::max(10, std::atoi(text)) : 120);
}

struct Stream {
    std::string bus_id;
    std::uint32_t direction;  // 1: IN (microphone), 0: OUT (speaker)
    std::uint32_t packets;    // per transfer
    int depth;                // transfers the host keeps queued
};

// A stall is a wait longer than this; a new grid after one is the right answer.
constexpr auto stall_after = 90ms;

// What one host saw over the run.
struct HostRun {
    double behind_ms = 1e9;  // how far the delivered audio fell behind the wall clock
    // Waits for a completion longer than `stall_after` past the transfer's own length: this host's
    // thread or the machine under it did not run (a virtual CPU the hypervisor left idle, which no
    // watcher on another one sees), and how long they took past that length in all.
    int stalls = 0;
    double stalled_ms = 0;
};

// How far the audio delivered by the device falls behind the wall clock over the run, in ms:
// each completion's time against the time its cumulative packet count stands for, the typical
// value over the last tenth against the one over the first tenth. A host that is 20 ms late
// every 5 s (past its queue, not a stall) must not cost anything.
HostRun delivered_behind_wall_clock(const Stream& s, std::uint16_t port, std::chrono::seconds length) {
    HostRun run;
    // A kernel host answers its completions from interrupt context; a thread of ours at normal
    // priority beside a busy neighbour per core can be left waiting for longer than a stall.
    raise_to_realtime(pacing_priority);
    TestClient client(port);
    if (client.import(s.bus_id) != 0u) return run;
    client.submit_control(1, setup_packet(0x00, 9, 1, 0, 0));
    client.submit_control(2, setup_packet(0x01, 11, 1, 1, 0));
    if (!client.next_reply() || !client.next_reply()) return run;
    const Bytes out(s.direction == 0 ? s.packets * 192 : 0, 0);
    std::uint32_t seq = 10;
    auto submit = [&] { client.submit_iso(seq++, s.direction, s.packets, 192, out); };
    for (int i = 0; i < s.depth; ++i) submit();
    const auto start = Clock::now();
    auto next_late = start + 5s;
    std::vector<double> offsets;  // completion time minus the time of its last packet, from the first one
    std::uint64_t packets = 0;
    Clock::time_point origin;
    Clock::time_point previous;
    const auto interval = std::chrono::milliseconds(s.packets);
    while (Clock::now() - start < length) {
        auto reply = client.next_reply();
        if (!reply) return run;
        if (packets > 0 && reply->at - previous > interval + stall_after) {
            ++run.stalls;
            run.stalled_ms += std::chrono::duration<double, std::milli>(reply->at - previous - interval).count();
        }
        previous = reply->at;
        if (packets == 0) origin = reply->at - std::chrono::milliseconds(s.packets);
        packets += s.packets;
        offsets.push_back(std::chrono::duration<double, std::milli>(reply->at - origin).count() -
                          static_cast<double>(packets));
        if (reply->at >= next_late) {
            std::this_thread::sleep_for(20ms);
            next_late += 5s;
        }
        submit();
    }
    const std::size_t tenth = offsets.size() / 10;
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    run.behind_ms = median({offsets.end() - static_cast<std::ptrdiff_t>(tenth), offsets.end()}) -
                    median({offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(tenth)});
    return run;
}

// Stalls of the machine itself, seen by a 1 ms absolute-deadline sleep loop at the hosts'
// priority: a virtual machine that is not scheduled for 100 ms stops the host as well, and then a
// new grid is the right answer. Counts wake-ups later than `limit` and adds up their lateness.
class StallWatch {
public:
    explicit StallWatch(std::chrono::milliseconds limit) : limit_(limit), thread_([this] { run(); }) {}
    ~StallWatch() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int stalls() const { return stalls_; }
    double stalled_ms() const { return stalled_ms_; }

private:
    void run() {
        raise_to_realtime(pacing_priority);
        auto next = Clock::now();
        while (!done_) {
            next += 1ms;
            std::this_thread::sleep_until(next);
            const auto late = Clock::now() - next;
            if (late > limit_) {
                ++stalls_;
                stalled_ms_ += std::chrono::duration<double, std::milli>(late).count();
            }
            next = std::max(next, Clock::now() - 1ms);
        }
    }

    std::chrono::milliseconds limit_;
    std::atomic<bool> done_{false};
    int stalls_ = 0;
    double stalled_ms_ = 0;
    std::thread thread_;
};

TEST(LongRun, AudioTimeKeepsUpWithTheWallClockThroughBothDevices) {
    // The hosts stand for a kernel answering from interrupt context, and the service paces at
    // real-time priority: without it both wait behind the busy neighbours, which says nothing of
    // the service.
    bool realtime = false;
    std::thread([&] { realtime = raise_to_realtime(pacing_priority); }).join();
    if (!realtime) GTEST_SKIP() << "no right to real-time priority here (RTPRIO limit 0, not root)";
    auto log = std::make_shared<base::CaptureSink>();
    base::add_sink(log);
    base::set_max_level(base::Level::debug);
    RunningServer server;
    BusyNeighbours neighbours;
    StallWatch machine(stall_after);
    const auto length = run_length();
    const std::vector<Stream> streams{{"1-1", 1, 1, 8}, {"1-2", 0, 8, 2}};
    std::vector<HostRun> behind(streams.size());
    std::vector<std::thread> hosts;
    for (std::size_t i = 0; i < streams.size(); ++i)
        hosts.emplace_back([&, i] { behind[i] = delivered_behind_wall_clock(streams[i], server.port, length); });
    for (auto& h : hosts) h.join();
    machine.stop();
    std::printf("the machine stalled %d time(s) for over 90 ms, %.1f ms in all\n", machine.stalls(),
                machine.stalled_ms());
    base::remove_sink(log);
    // Only what stalls took may be missing, and only they may restart a grid: the machine's, as the
    // watcher saw them, and those each host saw itself (the watcher's virtual CPU may have run on
    // while the host's did not: this machine's hypervisor leaves one idle for 100 ms at a time).
    // Lateness under `stall_after` is not counted as a stall, yet next to one it lengthens the same
    // idle spell (the host's planned 20 ms, a thread that comes back slowly on the one virtual CPU
    // left): each stall may cost up to that much more. Without a stall nothing may be missing.
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const HostRun& r = behind[i];
        const std::string& bus = streams[i].bus_id;
        RecordProperty("behind_ms_" + bus, std::to_string(r.behind_ms));
        std::printf("%s: %.3f ms behind the wall clock after %lld s; its host saw %d stall(s), %.1f ms in all\n",
                    bus.c_str(), r.behind_ms, static_cast<long long>(length.count()), r.stalls, r.stalled_ms);
        const int stalls = machine.stalls() + r.stalls;
        const double allowed_ms = 1.0 + machine.stalled_ms() + r.stalled_ms +
                                  stalls * std::chrono::duration<double, std::milli>(stall_after).count();
        EXPECT_LE(std::abs(r.behind_ms), allowed_ms) << bus << " is " << r.behind_ms << " ms behind the wall clock";
        std::vector<std::string> restarts;
        for (const auto& line : log->lines())
            if (line.find(" " + bus + ": ") != std::string::npos && line.find("grid starts again") != std::string::npos)
                restarts.push_back(line);
        for (const auto& line : restarts) std::printf("%s\n", line.c_str());
        EXPECT_LE(restarts.size(), static_cast<std::size_t>(stalls)) << ::testing::PrintToString(restarts);
    }
}

}  // namespace
}  // namespace vx::usbip
