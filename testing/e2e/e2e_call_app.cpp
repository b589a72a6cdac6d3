// e2e-call-app: a call application as the journey test needs one, over USB/IP instead of the kernel's
// client. It imports both virtual devices from the audio service on 127.0.0.1:PORT, selects their
// streaming settings as a sound driver does, and keeps them streaming in real time:
//   - everything the "Vexorandel Mic" sends is appended to MIC_FILE (16-bit stereo PCM at 48 kHz, the
//     device's own format), as a call application would record it;
//   - the "Vexorandel Speaker" gets silence, or the sound of a file named by "play FILE" on standard
//     input (the same format), as a call application plays the other party's voice.
// Usage: e2e-call-app PORT MIC_FILE
// Prints "ready" once both devices stream and "played" after each file has gone out. It ends at
// "quit" or at the end of its standard input.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

// The audio service's own USB/IP test host; its folder moves with the service's layout.
#include "usbip-audio/usb/tests/usbip_test_client.hpp"

namespace {

using vx::usbip::Bytes;
using vx::usbip::test::TestClient;
using vx::usbip::test::setup_packet;

constexpr std::uint32_t packet_bytes = 192;  // 1 ms of 16-bit stereo at 48 kHz
constexpr std::uint32_t packets_per_transfer = 10;
constexpr int queued_transfers = 4;
constexpr std::uint32_t direction_in = 1;
constexpr std::uint32_t direction_out = 0;

std::mutex print_mutex;

void say(const std::string& line) {
    std::lock_guard lock(print_mutex);
    std::cout << line << std::endl;
}

// Imports the device and selects configuration 1 and the streaming setting of its audio interface.
bool open_device(TestClient& client, const char* bus_id) {
    if (!client.connected() || client.import(bus_id) != 0u) return false;
    client.submit_control(1, setup_packet(0x00, 9, 1, 0, 0));   // SET_CONFIGURATION 1
    client.submit_control(2, setup_packet(0x01, 11, 1, 1, 0));  // SET_INTERFACE 1, alternate 1
    for (int i = 0; i < 2; ++i) {
        auto reply = client.next_reply();
        if (!reply || reply->submit.status != 0) return false;
    }
    return true;
}

class CallApp {
public:
    CallApp(std::uint16_t port, const std::string& mic_file) : port_(port), mic_out_(mic_file, std::ios::binary) {}

    bool start() {
        if (!mic_out_) return false;
        if (!open_device(mic_, "1-1") || !open_device(speaker_, "1-2")) return false;
        mic_thread_ = std::thread([this] { record_mic(); });
        speaker_thread_ = std::thread([this] { feed_speaker(); });
        return true;
    }

    void play(Bytes sound) {
        std::lock_guard lock(queue_mutex_);
        queue_.insert(queue_.end(), sound.begin(), sound.end());
        ++plays_pending_;
    }

    void stop() {
        stopping_ = true;
        if (mic_thread_.joinable()) mic_thread_.join();
        if (speaker_thread_.joinable()) speaker_thread_.join();
    }

    bool failed() const { return failed_; }

private:
    void record_mic() {
        std::uint32_t seqnum = 10;
        for (int i = 0; i < queued_transfers; ++i)
            mic_.submit_iso(seqnum++, direction_in, packets_per_transfer, packet_bytes);
        while (!stopping_) {
            auto reply = mic_.next_reply();
            if (!reply) return fail("the microphone stopped answering");
            mic_out_.write(reinterpret_cast<const char*>(reply->submit.data.data()),
                           static_cast<std::streamsize>(reply->submit.data.size()));
            mic_out_.flush();
            mic_.submit_iso(seqnum++, direction_in, packets_per_transfer, packet_bytes);
        }
    }

    Bytes next_out_block() {
        Bytes block(packets_per_transfer * packet_bytes, 0);
        std::lock_guard lock(queue_mutex_);
        const std::size_t take = std::min(block.size(), queue_.size());
        std::copy_n(queue_.begin(), take, block.begin());
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
        if (queue_.empty() && plays_pending_ > 0) {
            plays_pending_ = 0;
            say("played");
        }
        return block;
    }

    void feed_speaker() {
        std::uint32_t seqnum = 10;
        for (int i = 0; i < queued_transfers; ++i)
            speaker_.submit_iso(seqnum++, direction_out, packets_per_transfer, packet_bytes, next_out_block());
        while (!stopping_) {
            if (!speaker_.next_reply()) return fail("the speaker stopped answering");
            speaker_.submit_iso(seqnum++, direction_out, packets_per_transfer, packet_bytes, next_out_block());
        }
    }

    void fail(const std::string& why) {
        if (stopping_) return;
        failed_ = true;
        say("failed: " + why);
    }

    std::uint16_t port_;
    TestClient mic_{port_};
    TestClient speaker_{port_};
    std::ofstream mic_out_;
    std::thread mic_thread_;
    std::thread speaker_thread_;
    std::mutex queue_mutex_;
    std::deque<std::uint8_t> queue_;
    int plays_pending_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: e2e-call-app PORT MIC_FILE\n";
        return 2;
    }
    const int port = std::atoi(argv[1]);
    if (port <= 0 || port > 65535) {
        std::cerr << "e2e-call-app: bad port " << argv[1] << "\n";
        return 2;
    }
    CallApp app(static_cast<std::uint16_t>(port), argv[2]);
    if (!app.start()) {
        say("failed: the devices could not be imported from port " + std::string(argv[1]));
        return 1;
    }
    say("ready");
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        if (line.starts_with("play ")) {
            std::ifstream in(line.substr(5), std::ios::binary);
            if (!in) {
                say("failed: cannot read " + line.substr(5));
                continue;
            }
            app.play(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        }
    }
    app.stop();
    return app.failed() ? 1 : 0;
}
