#pragma once

// A USB/IP client over loopback TCP that speaks to the server the way the Linux vhci driver
// does: one operation request, then CMD_SUBMIT / CMD_UNLINK and their replies.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "usbip-audio/usb/wire.hpp"

namespace vx::usbip::test {

struct RetSubmit {
    std::uint32_t seqnum = 0;
    std::int32_t status = 0;
    std::uint32_t actual_length = 0;
    std::uint32_t start_frame = 0;
    std::uint32_t number_of_packets = 0;
    std::uint32_t error_count = 0;
    Bytes data;
    std::vector<IsoPacket> packets;
};

struct RetUnlink {
    std::uint32_t seqnum = 0;
    std::int32_t status = 0;
};

struct Reply {
    std::uint32_t command = 0;  // 3 or 4
    RetSubmit submit;
    RetUnlink unlink;
    std::chrono::steady_clock::time_point at;
};

class TestClient {
public:
    explicit TestClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~TestClient() { close(); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Half-close: the server sees end of stream while we still read.
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // Sends what the socket takes; false once it took nothing for `patience` (the server stopped
    // reading) or failed.
    bool send_within(const Bytes& bytes, std::chrono::milliseconds patience) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return false;
        }
        return true;
    }

    // A host that stops reading its replies: plain microphone reads (answered with what the ring
    // holds) to fill the way back, each followed by a 2 MiB OUT transfer whose data the server would
    // keep until its reply is written. Returns the pairs sent before the server stopped taking them.
    std::uint32_t send_unread_pairs(std::uint32_t max_pairs) {
        const int small = 65'536;  // no receive-buffer autotuning: the kernel must not hold it all for us
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        constexpr std::uint32_t out_length = 2 << 20;
        const Bytes out(out_length, 0x5a);
        std::uint32_t pairs = 0;
        for (std::uint32_t seq = 1; pairs < max_pairs; seq += 2, ++pairs) {
            Bytes pair = submit_bytes(seq, 1, 1, 16'777'216, not_isochronous, 0, {});
            const Bytes write = submit_bytes(seq + 1, 0, 1, out_length, not_isochronous, 0, {}, out);
            pair.insert(pair.end(), write.begin(), write.end());
            if (!send_within(pair, std::chrono::seconds(1))) break;
        }
        return pairs;
    }

    bool send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Exactly n bytes, or nothing when the peer closed or the time ran out.
    std::optional<Bytes> recv(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        Bytes out(n);
        std::size_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (done < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) return std::nullopt;
            const ssize_t got = ::recv(fd_, out.data() + done, n - done, 0);
            if (got <= 0) return std::nullopt;
            done += static_cast<std::size_t>(got);
        }
        return out;
    }

    // True when the server closed the connection (end of stream) within the timeout.
    bool closed_by_server(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        std::uint8_t b;
        return ::recv(fd_, &b, 1, 0) == 0;
    }

    // Whether the server closes the connection within `timeout`, whatever replies come first (on
    // a slow machine earlier transfers may fall due before the server reads the one that ends it).
    bool closed_after_replies(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::uint8_t b[4096];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            const ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n == 0) return true;
            if (n < 0) return false;
        }
    }

    static Bytes op_request(std::uint16_t code, std::string_view bus_id = {}, std::uint16_t version = usbip_version) {
        Bytes b;
        put_u16(b, version);
        put_u16(b, code);
        put_u32(b, 0);
        if (code == OP_REQ_IMPORT) {
            Bytes field(32, 0);
            std::copy(bus_id.begin(), bus_id.end(), field.begin());
            b.insert(b.end(), field.begin(), field.end());
        }
        return b;
    }

    std::optional<Bytes> device_list() {
        if (!send(op_request(OP_REQ_DEVLIST))) return std::nullopt;
        return recv(652);
    }

    // The import reply's status (0 ok, 1 refused), or nothing on a broken connection.
    std::optional<std::uint32_t> import(std::string_view bus_id) {
        if (!send(op_request(OP_REQ_IMPORT, bus_id))) return std::nullopt;
        auto header = recv(8);
        if (!header) return std::nullopt;
        const std::uint32_t status = get_u32(*header, 4);
        if (status == 0 && !recv(312)) return std::nullopt;
        return status;
    }

    static Bytes submit_bytes(std::uint32_t seqnum, std::uint32_t direction, std::uint32_t ep, std::uint32_t length,
                              std::uint32_t packets, std::uint32_t packet_length,
                              const std::array<std::uint8_t, 8>& setup, const Bytes& out = {}) {
        Bytes b;
        for (std::uint32_t v : {USBIP_CMD_SUBMIT, seqnum, 0x10002u, direction, ep, 0u, length, 0u, packets, 1u})
            put_u32(b, v);
        b.insert(b.end(), setup.begin(), setup.end());
        b.insert(b.end(), out.begin(), out.end());
        if (packets != 0 && packets <= max_iso_packets) {  // a refused count is sent without its descriptors
            for (std::uint32_t i = 0; i < packets; ++i) {
                for (std::uint32_t v : {i * packet_length, packet_length, 0u, 0u}) put_u32(b, v);
            }
        }
        return b;
    }

    bool submit_iso(std::uint32_t seqnum, std::uint32_t direction, std::uint32_t packets,
                    std::uint32_t packet_length = 192, const Bytes& out = {}) {
        directions_[seqnum] = direction;
        return send(submit_bytes(seqnum, direction, 1, packets * packet_length, packets, packet_length, {}, out));
    }

    // A non-isochronous transfer on endpoint 1.
    bool submit_bulk(std::uint32_t seqnum, std::uint32_t direction, std::uint32_t length, const Bytes& out = {}) {
        directions_[seqnum] = direction;
        return send(submit_bytes(seqnum, direction, 1, length, 0, 0, {}, out));
    }

    bool submit_control(std::uint32_t seqnum, const std::array<std::uint8_t, 8>& setup, const Bytes& out = {}) {
        const std::uint32_t direction = (setup[0] & 0x80) ? 1 : 0;
        directions_[seqnum] = direction;
        const std::uint32_t length = direction == 1 ? static_cast<std::uint32_t>(setup[6] | (setup[7] << 8))
                                                    : static_cast<std::uint32_t>(out.size());
        return send(submit_bytes(seqnum, direction, 0, length, 0, 0, setup, out));
    }

    static Bytes unlink_bytes(std::uint32_t seqnum, std::uint32_t target) {
        Bytes b;
        for (std::uint32_t v : {USBIP_CMD_UNLINK, seqnum, 0x10002u, 0u, 0u, target}) put_u32(b, v);
        b.resize(48, 0);
        return b;
    }
    bool unlink(std::uint32_t seqnum, std::uint32_t target) { return send(unlink_bytes(seqnum, target)); }

    std::optional<Reply> next_reply(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto header = recv(48, timeout);
        if (!header) return std::nullopt;
        Reply r;
        r.at = std::chrono::steady_clock::now();
        r.command = get_u32(*header, 0);
        if (r.command == USBIP_RET_UNLINK) {
            r.unlink = {get_u32(*header, 4), static_cast<std::int32_t>(get_u32(*header, 20))};
            return r;
        }
        RetSubmit& s = r.submit;
        s.seqnum = get_u32(*header, 4);
        s.status = static_cast<std::int32_t>(get_u32(*header, 20));
        s.actual_length = get_u32(*header, 24);
        s.start_frame = get_u32(*header, 28);
        s.number_of_packets = get_u32(*header, 32);
        s.error_count = get_u32(*header, 36);
        if (directions_[s.seqnum] == 1 && s.status == 0 && s.actual_length > 0) {
            auto data = recv(s.actual_length, timeout);
            if (!data) return std::nullopt;
            s.data = std::move(*data);
        }
        if (s.number_of_packets != not_isochronous && s.number_of_packets != 0) {
            auto packets = recv(16 * std::size_t{s.number_of_packets}, timeout);
            if (!packets) return std::nullopt;
            for (std::size_t i = 0; i < s.number_of_packets; ++i)
                s.packets.push_back(decode_iso_packet(std::span(*packets).subspan(16 * i).first<16>()));
        }
        return r;
    }

    int fd() const { return fd_; }
    // For requests sent as raw bytes: how to read their replies.
    void note_direction(std::uint32_t seqnum, std::uint32_t direction) { directions_[seqnum] = direction; }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::map<std::uint32_t, std::uint32_t> directions_;
};

inline std::array<std::uint8_t, 8> setup_packet(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                                                std::uint16_t index, std::uint16_t length) {
    return {type,
            request,
            static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8)};
}

}  // namespace vx::usbip::test
