// Runs inside the QEMU guest beside vexorandel-audio: writes and reads the service's Unix sockets and
// checks the audio that went through the kernel's USB audio driver. Linked statically so the initramfs
// needs nothing else. Every verdict is one line starting with "VX: " for run.sh to find on the console.
//
// The test audio is 48 kHz 16-bit stereo. Frame n of a pattern carries n itself: the left sample holds
// n's low 16 bits, the right sample a direction tag in its high byte and bits 16-23 of n in its low
// byte. The right sample is never zero, so a pattern frame is never mistaken for silence, and a lost,
// repeated or reordered frame breaks the count at the exact place it happened.
//
// The microphone's pattern comes after a quarter second of lead-in frames (a constant, tagged apart).
// The service pads a transfer that finds its buffer short with silence, which is right while audio is
// only starting to arrive; the lead-in takes that start, so the counted frames meet a stocked buffer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Frame = std::array<std::uint8_t, 4>;

constexpr std::uint8_t mic_tag = 0xA5;
constexpr std::uint8_t speaker_tag = 0x5A;
constexpr Frame lead_in_frame = {0xFF, 0x7F, 0x00, 0xC3};
constexpr std::uint32_t lead_in_frames = 12'000;
constexpr std::size_t frames_per_second = 48'000;

volatile sig_atomic_t stop_requested = 0;

Frame pattern_frame(std::uint8_t tag, std::uint32_t n) {
    return {static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>((n >> 8) & 0xFF),
            static_cast<std::uint8_t>((n >> 16) & 0xFF), tag};
}

bool is_silence(const std::uint8_t* f) { return f[0] == 0 && f[1] == 0 && f[2] == 0 && f[3] == 0; }

// Frame i of what is written to the microphone: the lead-in, then the pattern.
Frame mic_stream_frame(std::uint32_t i) {
    return i < lead_in_frames ? lead_in_frame : pattern_frame(mic_tag, i - lead_in_frames);
}

std::string frame_text(const std::uint8_t* f) {
    char text[32];
    std::snprintf(text, sizeof text, "%02x%02x %02x%02x", f[1], f[0], f[3], f[2]);
    return text;
}

std::optional<std::uint8_t> tag_of(std::string_view direction) {
    if (direction == "mic") return mic_tag;
    if (direction == "speaker") return speaker_tag;
    return std::nullopt;
}

int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One request line and its reply on a kept control connection; nothing when the reply does not come
// within ten seconds (an emulated guest on a busy machine can be that slow).
class Control {
public:
    explicit Control(const std::string& dir) : fd_(connect_to(dir + "/vexorandel-audio-control")) {}
    ~Control() {
        if (fd_ >= 0) ::close(fd_);
    }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    bool connected() const { return fd_ >= 0; }

    std::optional<std::string> status() {
        static constexpr std::string_view request = "{\"cmd\":\"status\"}\n";
        if (!write_all(fd_, reinterpret_cast<const std::uint8_t*>(request.data()), request.size())) return std::nullopt;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || pending_.size() > 8192) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[1024];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string pending_;
};

// The object of one device in a status line: keys in a fixed order, no nested objects.
std::string_view device_object(std::string_view status, std::string_view device) {
    const std::string key = "\"" + std::string(device) + "\":{";
    const auto at = status.find(key);
    if (at == std::string_view::npos) return {};
    const auto end = status.find('}', at);
    if (end == std::string_view::npos) return {};
    return status.substr(at + key.size(), end - at - key.size());
}

bool streaming(std::string_view device) {
    return device.find("\"attached\":true") != std::string_view::npos &&
           device.find("\"inUse\":true") != std::string_view::npos;
}

std::optional<double> buffered_ms(std::string_view device) {
    constexpr std::string_view key = "\"bufferedMs\":";
    const auto at = device.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string number(device.substr(at + key.size(), 32));
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (end == number.c_str()) return std::nullopt;
    return value;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// pattern <mic|speaker> <frames> <file>
int write_pattern(std::uint8_t tag, std::uint32_t frames, const char* path) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(frames) * 4);
    for (std::uint32_t n = 0; n < frames; ++n) {
        const Frame f = pattern_frame(tag, n);
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    FILE* out = std::fopen(path, "wb");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
        std::printf("VX: cannot write %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    return 0;
}

// feed-mic <runtime dir> <seconds>: once the microphone streams, writes the mic pattern into its pipe,
// topping the service's buffer (asked of the control socket every 100 ms) up to one second, so that it
// neither runs dry nor overflows its two seconds however slowly the guest runs. Ends when the
// microphone stops streaming, on SIGTERM, or after <seconds>.
int feed_mic(const std::string& dir, int seconds) {
    Control control(dir);
    const int mic = connect_to(dir + "/vexorandel-audio-mic");
    if (!control.connected() || mic < 0) {
        std::printf("VX: feed-mic cannot connect in %s: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    constexpr double target_ms = 1000;
    constexpr std::uint32_t chunk_frames = 4'800;  // 100 ms
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::uint8_t> chunk(chunk_frames * 4);
    std::uint32_t next = 0;
    bool started = false;
    std::string ended = "time limit";
    while (Clock::now() < deadline) {
        if (stop_requested) {
            ended = "stopped";
            break;
        }
        const auto status = control.status();
        if (!status) {
            ended = "no status reply";
            break;
        }
        const auto device = device_object(*status, "mic");
        if (!streaming(device)) {
            if (started) {
                ended = "mic no longer in use";
                break;
            }
            pause_ms(20);
            continue;
        }
        started = true;
        const double level = buffered_ms(device).value_or(0);
        for (double filled = level; filled < target_ms; filled += 100) {
            for (std::uint32_t i = 0; i < chunk_frames; ++i) {
                const Frame f = mic_stream_frame(next + i);
                std::memcpy(chunk.data() + i * 4, f.data(), 4);
            }
            if (!write_all(mic, chunk.data(), chunk.size())) {
                std::printf("VX: feed-mic write failed: %s\n", std::strerror(errno));
                ::close(mic);
                return 1;
            }
            next += chunk_frames;
        }
        // A second in stock lasts; asking more often only takes the emulated guest's CPU from the
        // streams under test.
        pause_ms(100);
    }
    ::close(mic);
    std::printf("VX: mic fed %u lead-in and %u pattern frames (%s)\n", std::min(next, lead_in_frames),
                next - std::min(next, lead_in_frames), ended.c_str());
    return started ? 0 : 1;
}

// read-speaker <runtime dir> <frames> <seconds> <ready file>: reads the speaker pipe (connected before
// anything plays, so its buffer holds nothing older) until the whole speaker pattern has come. The pipe
// fills the time when nothing was played with silence; those frames are counted and skipped, every
// other frame must be the next pattern frame.
int read_speaker(const std::string& dir, std::uint32_t frames, int seconds, const char* ready_file) {
    const int fd = connect_to(dir + "/vexorandel-audio-speaker");
    if (fd < 0) {
        std::printf("VX: read-speaker cannot connect in %s: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    if (FILE* ready = std::fopen(ready_file, "w")) std::fclose(ready);
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::uint8_t> buffer(4096);
    std::size_t carried = 0;
    std::uint32_t matched = 0;
    std::uint64_t silent_before = 0;
    std::uint64_t silent_inside = 0;
    std::uint64_t bytes_read = 0;
    while (matched < frames) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t n = ::read(fd, buffer.data() + carried, buffer.size() - carried);
        if (n <= 0) break;
        bytes_read += static_cast<std::uint64_t>(n);
        const std::size_t total = carried + static_cast<std::size_t>(n);
        std::size_t at = 0;
        for (; at + 4 <= total && matched < frames; at += 4) {
            const std::uint8_t* f = buffer.data() + at;
            if (is_silence(f)) {
                (matched == 0 ? silent_before : silent_inside) += 1;
                continue;
            }
            const Frame want = pattern_frame(speaker_tag, matched);
            if (std::memcmp(f, want.data(), 4) != 0) {
                std::printf("VX: speaker pattern broken at frame %u: got %s, expected %s\n", matched,
                            frame_text(f).c_str(), frame_text(want.data()).c_str());
                ::close(fd);
                return 1;
            }
            ++matched;
        }
        carried = total - at;
        std::memmove(buffer.data(), buffer.data() + at, carried);
    }
    ::close(fd);
    if (matched < frames) {
        std::printf("VX: speaker pattern incomplete: %u of %u frames came (%llu bytes read)\n", matched, frames,
                    static_cast<unsigned long long>(bytes_read));
        return 1;
    }
    std::printf("VX: speaker pattern exact: %u frames, %llu bytes compared; silent frames %llu before, %llu between\n",
                matched, static_cast<unsigned long long>(matched) * 4, static_cast<unsigned long long>(silent_before),
                static_cast<unsigned long long>(silent_inside));
    return 0;
}

// check-mic <recording> <minimum frames>: the recording may open with silence and lead-in frames in any
// mix; from the first pattern frame to its end every frame must be the next one, starting at frame 0.
int check_mic(const char* path, std::uint32_t minimum) {
    FILE* in = std::fopen(path, "rb");
    if (!in) {
        std::printf("VX: cannot read %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(in);
    const std::size_t frames = bytes.size() / 4;
    std::size_t start = 0;
    std::size_t lead_in = 0;
    for (; start < frames; ++start) {
        const std::uint8_t* f = bytes.data() + start * 4;
        if (std::memcmp(f, lead_in_frame.data(), 4) == 0) {
            ++lead_in;
        } else if (!is_silence(f)) {
            break;
        }
    }
    for (std::size_t i = start; i < frames; ++i) {
        const Frame want = pattern_frame(mic_tag, static_cast<std::uint32_t>(i - start));
        if (std::memcmp(bytes.data() + i * 4, want.data(), 4) != 0) {
            std::printf(
                "VX: mic pattern broken at frame %zu of the recording (pattern frame %zu): got %s, expected %s\n", i,
                i - start, frame_text(bytes.data() + i * 4).c_str(), frame_text(want.data()).c_str());
            return 1;
        }
    }
    const std::size_t compared = frames - start;
    if (compared < minimum) {
        std::printf("VX: mic pattern too short: %zu frames after %zu lead-in and %zu silent ones, at least %u wanted\n",
                    compared, lead_in, start - lead_in, minimum);
        return 1;
    }
    std::printf("VX: mic pattern exact: %zu frames, %zu bytes compared after %zu lead-in and %zu silent frames\n",
                compared, compared * 4, lead_in, start - lead_in);
    return 0;
}

// status <runtime dir> <seconds>: asks until both devices are attached and streaming (or time runs
// out) and prints the last reply as it came.
int print_status(const std::string& dir, int seconds) {
    Control control(dir);
    if (!control.connected()) {
        std::printf("VX: status cannot connect in %s: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::string last = "(no reply)";
    for (;;) {
        const auto status = control.status();
        if (status) last = *status;
        const bool both =
            status && streaming(device_object(*status, "mic")) && streaming(device_object(*status, "speaker"));
        if (both || Clock::now() >= deadline) break;
        pause_ms(100);
    }
    std::printf("VX: status %s\n", last.c_str());
    return 0;
}

std::optional<std::uint32_t> count_arg(const char* text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value == 0 || value > (1u << 24)) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

int usage() {
    std::fputs(
        "usage: qemu_guest_audio pattern <mic|speaker> <frames> <file>\n"
        "       qemu_guest_audio feed-mic <runtime dir> <seconds>\n"
        "       qemu_guest_audio read-speaker <runtime dir> <frames> <seconds> <ready file>\n"
        "       qemu_guest_audio check-mic <recording> <minimum frames>\n"
        "       qemu_guest_audio status <runtime dir> <seconds>\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction on_term {};
    on_term.sa_handler = [](int) { stop_requested = 1; };
    ::sigaction(SIGTERM, &on_term, nullptr);
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    if (command == "pattern" && argc == 5) {
        const auto tag = tag_of(argv[2]);
        const auto frames = count_arg(argv[3]);
        return tag && frames ? write_pattern(*tag, *frames, argv[4]) : usage();
    }
    if (command == "feed-mic" && argc == 4) {
        const auto seconds = count_arg(argv[3]);
        return seconds ? feed_mic(argv[2], static_cast<int>(*seconds)) : usage();
    }
    if (command == "read-speaker" && argc == 6) {
        const auto frames = count_arg(argv[3]);
        const auto seconds = count_arg(argv[4]);
        return frames && seconds ? read_speaker(argv[2], *frames, static_cast<int>(*seconds), argv[5]) : usage();
    }
    if (command == "check-mic" && argc == 4) {
        const auto minimum = count_arg(argv[3]);
        return minimum ? check_mic(argv[2], *minimum) : usage();
    }
    if (command == "status" && argc == 4) {
        const auto seconds = count_arg(argv[3]);
        return seconds ? print_status(argv[2], static_cast<int>(*seconds)) : usage();
    }
    return usage();
}
