// Test helper: connects to an instance socket as whoever runs it, offers a second start and
// reports the answer. Exit 0: accepted; 3: refused (closed without an answer); 4: not reached.
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::printf("not reached: %s\n", std::strerror(errno));
        return 4;
    }
    const std::string message{"/probe\0--from-probe\0", 20};
    (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char answer = 0;
    const ssize_t n = ::read(fd, &answer, 1);
    std::printf("%s\n", n == 1 ? "accepted" : "refused");
    return n == 1 ? 0 : 3;
}
