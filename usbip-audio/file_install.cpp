#include "usbip-audio/file_install.hpp"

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

Status write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Creates the temporary file, lets `fill` write it, then makes it `target`.
Status replace_with(const std::filesystem::path& target, mode_t mode, const std::function<Status(int)>& fill) {
    std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return fail(errno_text());
    auto cleanup = [&](Error e) {
        ::unlink(temp.c_str());
        return fail(std::move(e));
    };
    if (auto s = fill(fd.get()); !s) return cleanup(std::move(s.error()));
    if (::geteuid() == 0 && ::fchown(fd.get(), 0, 0) != 0) return cleanup(Error(errno_text()));
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) return cleanup(Error(errno_text()));
    if (::rename(temp.c_str(), target.c_str()) != 0) return cleanup(Error(errno_text()));
    return {};
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view content, mode_t mode) {
    return replace_with(target, mode, [&](int fd) { return write_all(fd, content.data(), content.size()); });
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
            if (auto s = write_all(out, buffer, static_cast<std::size_t>(n)); !s) return s;
        }
    });
}

}  // namespace vx::usbip
