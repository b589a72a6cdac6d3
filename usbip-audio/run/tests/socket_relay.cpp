// Connects to the Unix socket PATH and relays: standard input to the socket, the socket to standard
// output. Ends when the socket ends (exit 0) or when standard input closes (the connection is
// dropped, exit 0); exit 3 when it cannot connect. The pipe tests run it as other users.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool write_all(int fd, const char* data, ssize_t n) {
    while (n > 0) {
        const ssize_t sent = fd == STDOUT_FILENO ? ::write(fd, data, static_cast<std::size_t>(n))
                                                 : ::send(fd, data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        n -= sent;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: socket_relay PATH\n");
        return 2;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return 3;
    }
    char buffer[65536];
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) return 1;
        if (fds[1].revents) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !write_all(STDOUT_FILENO, buffer, n)) return 0;
        }
        if (fds[0].revents) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) return 0;
            if (!write_all(fd, buffer, n)) {
                fds[0].fd = -1;  // the service is gone for writing; wait for its end of stream
            }
        }
    }
}
