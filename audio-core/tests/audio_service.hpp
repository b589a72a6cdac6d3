#pragma once
// The real `vexorandel-audio serve` for tests and benchmarks: its own runtime directory, its own
// USB/IP port, the stand-in usbip tool for its watchdog and no sound server for its device guard.
// Plus a USB/IP host that imports one of its devices and streams isochronous transfers.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/support.hpp"
#include "usbip-audio/usb/tests/usbip_test_client.hpp"

extern char** environ;

namespace vx::audio::test {

class AudioService {
public:
    explicit AudioService(std::filesystem::path dir) : dir_(std::move(dir)) { port_ = vx::test::free_port(); }
    ~AudioService() { stop(); }
    AudioService(const AudioService&) = delete;
    AudioService& operator=(const AudioService&) = delete;

    std::filesystem::path runtime_dir() const { return dir_ / "run"; }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

    // Starts the service and waits until its pipes are there; false when they never came.
    bool start() {
        std::filesystem::create_directories(runtime_dir());
        const std::string env_lines[] = {"VEXORANDEL_USBIP=" + std::string(VX_FAKE_USBIP),
                                         "FAKE_USBIP_STATE=" + (dir_ / "usbip-state").string(),
                                         "VEXORANDEL_RUNTIME_DIR=" + runtime_dir().string(),
                                         "PULSE_SERVER=unix:" + (dir_ / "no-pulse").string(),
                                         "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                         "HOME=" + dir_.string()};
        std::vector<char*> envp;
        for (const auto& e : env_lines) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const std::string port_text = std::to_string(port_);
        const char* argv[] = {VX_AUDIO_PROGRAM, "serve", "--port", port_text.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (dir_ / "service.log").string();
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int spawned =
            ::posix_spawn(&pid_, VX_AUDIO_PROGRAM, &actions, nullptr, const_cast<char**>(argv), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return false;
        return vx::test::wait_until(
            [&] {
                return std::filesystem::exists(runtime_dir() / "vexorandel-audio-mic") &&
                       std::filesystem::exists(runtime_dir() / "vexorandel-audio-speaker") && usb_ready();
            },
            std::chrono::seconds(10));
    }

    // SIGKILL stands for a crash: the service leaves its pipes and socket behind.
    void stop(int signal = SIGTERM) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    bool usb_ready() const {
        usbip::test::TestClient probe(port_);
        return probe.connected();
    }

    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// A USB/IP host holding one imported device with its streaming interface selected.
class UsbHost {
public:
    // bus "1-1" is the microphone, "1-2" the speaker.
    UsbHost(std::uint16_t port, std::string_view bus) : client_(port) {
        using usbip::test::setup_packet;
        ready_ = client_.connected() && client_.import(bus) == 0u;
        if (!ready_) return;
        client_.submit_control(1, setup_packet(0x00, 9, 1, 0, 0));   // SET_CONFIGURATION 1
        client_.submit_control(2, setup_packet(0x01, 11, 1, 1, 0));  // SET_INTERFACE 1, alternate 1
        ready_ = client_.next_reply() && client_.next_reply();
    }
    bool ready() const { return ready_; }
    usbip::test::TestClient& client() { return client_; }

private:
    usbip::test::TestClient client_;
    bool ready_ = false;
};

// How many of the 16-bit little-endian samples in `data` are louder than `threshold`.
inline std::size_t loud_samples_s16(const std::vector<std::uint8_t>& data, int threshold) {
    std::size_t loud = 0;
    for (std::size_t k = 0; k + 1 < data.size(); k += 2) {
        const auto v = static_cast<std::int16_t>(data[k] | (data[k + 1] << 8));
        if (std::abs(v) > threshold) ++loud;
    }
    return loud;
}

// A call application's system reading the virtual microphone: imports it and, on a thread of its
// own, keeps three 10 ms isochronous IN transfers in flight, handing each completed transfer's data
// and arrival time to `on_transfer` (on that thread) until it is destroyed or the service goes.
class MicReader {
public:
    using Handler =
        std::function<void(const std::vector<std::uint8_t>& data, std::chrono::steady_clock::time_point at)>;

    MicReader(std::uint16_t port, Handler on_transfer)
        : host_(port, "1-1"), on_transfer_(std::move(on_transfer)), thread_([this] { run(); }) {}
    ~MicReader() {
        stop_ = true;
        thread_.join();
    }
    MicReader(const MicReader&) = delete;
    MicReader& operator=(const MicReader&) = delete;
    bool ready() const { return host_.ready(); }

private:
    void run() {
        if (!host_.ready()) return;
        auto& usb = host_.client();
        std::uint32_t seq = 10;
        for (int i = 0; i < 3; ++i) usb.submit_iso(seq++, 1, 10);
        while (!stop_) {
            const auto reply = usb.next_reply(std::chrono::seconds(1));
            if (!reply) break;
            on_transfer_(reply->submit.data, reply->at);
            usb.submit_iso(seq++, 1, 10);
        }
    }

    UsbHost host_;
    Handler on_transfer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: it starts once everything it uses is in place
};

// A MicReader that counts the loud samples (above 300) it hears.
class LoudMicCounter {
public:
    explicit LoudMicCounter(std::uint16_t port)
        : reader_(port, [this](const std::vector<std::uint8_t>& data, auto) { loud_ += loud_samples_s16(data, 300); }) {
    }
    bool ready() const { return reader_.ready(); }
    std::size_t loud_samples() const { return loud_.load(); }

private:
    std::atomic<std::size_t> loud_{0};
    MicReader reader_;  // last: its thread counts into loud_
};

}  // namespace vx::audio::test
