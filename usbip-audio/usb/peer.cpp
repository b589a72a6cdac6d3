#include "usbip-audio/usb/peer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <string>

#include "base/fd.hpp"

namespace vx::usbip {

namespace {

// /proc/net/tcp writes an IPv4 address as the in-memory (network order) word printed in host
// order, then the port in hex: 127.0.0.1:3241 is "0100007F:0CA9" on little-endian machines.
std::string proc_address(const boost::asio::ip::tcp::endpoint& ep) {
    const auto bytes = ep.address().to_v4().to_bytes();
    std::uint32_t word = 0;
    static_assert(sizeof(word) == bytes.size());
    __builtin_memcpy(&word, bytes.data(), sizeof(word));
    return fmt::format("{:08X}:{:04X}", word, ep.port());
}

// The kernel's socket diagnostics, asked for the one socket at `peer` connected to `local`: a
// lookup by address that costs the same however many connections are open (reading /proc/net/tcp
// grows with them, and a flood makes it slow).
struct Asked {
    bool answered = false;  // false: the interface cannot be used
    std::optional<uid_t> owner;
};

Asked ask_socket_owner(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& local) {
    if (!peer.address().is_v4() || !local.address().is_v4()) return Asked{};
    base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) return Asked{};
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(peer.port());
    message.request.id.idiag_dport = htons(local.port());
    const auto source = peer.address().to_v4().to_bytes();
    const auto destination = local.address().to_v4().to_bytes();
    std::memcpy(&message.request.id.idiag_src[0], source.data(), source.size());
    std::memcpy(&message.request.id.idiag_dst[0], destination.data(), destination.size());
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return Asked{};
    alignas(nlmsghdr) char reply[8192];
    ssize_t length = 0;
    do {
        length = ::recv(fd.get(), reply, sizeof reply, 0);
    } while (length < 0 && errno == EINTR);
    if (length < 0) return Asked{};
    auto* answer = reinterpret_cast<nlmsghdr*>(reply);
    int left = static_cast<int>(length);
    for (; NLMSG_OK(answer, left); answer = NLMSG_NEXT(answer, left)) {
        if (answer->nlmsg_type == NLMSG_ERROR) {
            // ENOENT also comes from a kernel whose TCP diagnostics are not loaded (a module that
            // is not built in), so an error never settles the question: /proc/net/tcp is read.
            return Asked{};
        }
        if (answer->nlmsg_type == SOCK_DIAG_BY_FAMILY && answer->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return Asked{true, static_cast<const inet_diag_msg*>(NLMSG_DATA(answer))->idiag_uid};
        }
    }
    return Asked{};
}

}  // namespace

std::optional<uid_t> find_socket_owner(std::string_view listing, const boost::asio::ip::tcp::endpoint& peer,
                                       const boost::asio::ip::tcp::endpoint& local) {
    if (!peer.address().is_v4() || !local.address().is_v4()) return std::nullopt;
    const std::string want_local = proc_address(peer);
    const std::string want_remote = proc_address(local);
    // Found by a plain search: the listing is long while many connections are open, and it is
    // read for each new one.
    const std::string pair = " " + want_local + " " + want_remote + " ";
    for (std::size_t at = listing.find(pair); at != std::string_view::npos; at = listing.find(pair, at + 1)) {
        const std::size_t newline = listing.rfind('\n', at);
        const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
        const std::size_t end = listing.find('\n', at);
        const std::size_t length = end == std::string_view::npos ? std::string_view::npos : end - start;
        std::istringstream fields{std::string(listing.substr(start, length))};
        std::string slot, local_addr, remote_addr, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local_addr >> remote_addr >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (local_addr != want_local || remote_addr != want_remote) continue;
        uid_t value = 0;
        const auto [last, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
        if (ec != std::errc{} || last != uid.data() + uid.size()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::optional<uid_t> loopback_socket_owner(const boost::asio::ip::tcp::endpoint& peer,
                                           const boost::asio::ip::tcp::endpoint& local) {
    if (const Asked asked = ask_socket_owner(peer, local); asked.answered) return asked.owner;
    std::ifstream file("/proc/net/tcp");
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    return find_socket_owner(text.str(), peer, local);
}

}  // namespace vx::usbip
