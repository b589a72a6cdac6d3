#include "usbip-audio/service/file_install.hpp"

#include "base/atomic_file.hpp"
#include "base/fd.hpp"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx::usbip {

using vx::base::Error;
using vx::base::fail;
using vx::base::Status;

namespace {

using Fd = vx::base::UniqueFd;

std::string errno_text() { return std::strerror(errno); }

// Run as root, the file is made root's whoever owned the folder.
Status replace_with(const std::filesystem::path& target, mode_t mode, const std::function<Status(int)>& fill) {
    vx::base::AtomicWriteOptions options;
    options.mode = mode;
    if (::geteuid() == 0) options.owner = vx::base::FileOwner{0, 0};
    return vx::base::write_file_atomically(target, fill, options);
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view content, mode_t mode) {
    return replace_with(target, mode, [&](int fd) { return vx::base::write_all(fd, content); });
}

Status copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target, mode_t mode,
                            std::uint64_t max_bytes) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) return fail(Error("opening " + source.string(), {errno_text()}));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(Error("reading " + source.string(), {errno_text()}));
    if (!S_ISREG(st.st_mode)) return fail(Error("reading " + source.string(), {"not a regular file"}));
    return replace_with(target, mode, [&](int out) -> Status {
        char buffer[65536];
        std::uint64_t total = 0;
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(Error("reading " + source.string(), {errno_text()}));
            }
            if (n == 0) return {};
            total += static_cast<std::uint64_t>(n);
            if (total > max_bytes) return fail(Error("reading " + source.string(), {"file too large"}));
            if (auto s = vx::base::write_all(out, std::string_view(buffer, static_cast<std::size_t>(n))); !s) return s;
        }
    });
}

}  // namespace vx::usbip
