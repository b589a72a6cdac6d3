/*
 * Replaces files atomically, hashes them, and opens files with the rights of a chosen user. The
 * write and copy functions differ in how they fill a descriptor: each hands a callback to
 * replace_with, which leaves the temporary file and rename to vx::base. open_user_file takes a
 * FileUser such as file_user builds and, for the length of the call, switches the process's
 * effective ids through the ActingAs guard. Failures come back as Result or Status, except that a
 * failed return to root ends the process.
 */
#include "usbip-audio/service/file_install.hpp"

#include "base/atomic_file.hpp"
#include "base/fd.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx::usbip {

using vx::base::Error;
using vx::base::fail;
using vx::base::Result;
using vx::base::Status;

namespace {

using Fd = vx::base::UniqueFd;

std::string errno_text() { return std::strerror(errno); }

// Run as root, the file is made root's whoever owned the folder.
Status replace_with(const std::filesystem::path& target, mode_t mode, const std::function<Status(int)>& fill) {
    vx::base::AtomicWriteOptions options;
    options.mode = mode;
    // An owner is set only as root, because an unprivileged process may not give a file to root.
    if (::geteuid() == 0) options.owner = vx::base::FileOwner{0, 0};
    return vx::base::write_file_atomically(target, fill, options);
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view content, mode_t mode) {
    return replace_with(target, mode, [&](int fd) { return vx::base::write_all(fd, content); });
}

Status copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target, mode_t mode,
                            std::uint64_t max_bytes) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; copy_fd_atomically then
    // refuses it by its type.
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) return fail(Error("opening " + source.string(), {errno_text()}));
    return copy_fd_atomically(in.get(), source.string(), target, mode, max_bytes);
}

// Reads from the descriptor's current offset and moves it. The type is checked before replace_with
// runs, so a refused source never touches the target.
Status copy_fd_atomically(int source, std::string_view name, const std::filesystem::path& target, mode_t mode,
                          std::uint64_t max_bytes) {
    const std::string label = "reading " + std::string(name);
    struct stat st {};
    if (::fstat(source, &st) != 0) return fail(Error(label, {errno_text()}));
    if (!S_ISREG(st.st_mode)) return fail(Error(label, {"not a regular file"}));
    return replace_with(target, mode, [&](int out) -> Status {
        char buffer[65536];
        std::uint64_t total = 0;
        for (;;) {
            const ssize_t n = ::read(source, buffer, sizeof buffer);
            if (n < 0) {
                // A signal arrived before any data was read, so trying again loses nothing.
                if (errno == EINTR) continue;
                return fail(Error(label, {errno_text()}));
            }
            if (n == 0) return {};
            total += static_cast<std::uint64_t>(n);
            // Tested before the chunk is written, on bytes really read and not on the size fstat
            // gave, so a file that grows meanwhile is still caught. With a limit of 100000, a
            // first read of 65536 passes; a second of 34465 makes 100001 and fails.
            if (total > max_bytes) return fail(Error(label, {"file too large"}));
            if (auto s = vx::base::write_all(out, std::string_view(buffer, static_cast<std::size_t>(n))); !s) return s;
        }
    });
}

Result<std::string> sha256_hex(int fd) {
    // The deleter frees the context on each early return below.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return fail(Error("computing a SHA-256 digest", {"OpenSSL could not start one"}));
    }
    std::vector<unsigned char> buffer(65536);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error("computing a SHA-256 digest", {errno_text()}));
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
            return fail(Error("computing a SHA-256 digest", {"OpenSSL failed"}));
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return fail(Error("computing a SHA-256 digest", {"OpenSSL failed"}));
    }
    std::string text;
    // Two digits per byte, zero padded: 0x0a gives "0a". The 32 bytes of SHA-256 thus always give
    // 64 characters.
    for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
    return text;
}

Result<FileUser> file_user(uid_t uid) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // An unknown uid is not an error to getpwuid_r: it returns 0 and leaves the result null, so
    // both are tested. The strings in entry point into buffer, which must outlive the use of
    // pw_name below.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return fail(fmt::format("no account has the uid {}", uid));
    }
    FileUser user{uid, entry.pw_gid, {}};
    int count = 64;
    for (int attempt = 0; attempt < 8; ++attempt) {
        user.groups.resize(static_cast<std::size_t>(count));
        const int wanted = count;
        // getgrouplist fails when the array is too small and then puts the number needed in count.
        // With 100 groups, the first try offers 64 and the second 100. On success count is the
        // number filled in, so the resize drops the unused tail.
        if (::getgrouplist(entry.pw_name, entry.pw_gid, user.groups.data(), &count) >= 0) {
            user.groups.resize(static_cast<std::size_t>(count));
            return user;
        }
        // If the failed call did not raise count, doubling it still makes the next try larger, 64
        // to 128, within the limit of eight tries.
        if (count <= wanted) count = wanted * 2;
    }
    return fail(fmt::format("cannot list the groups of uid {}", uid));
}

namespace {

// Takes a user's effective ids for its lifetime, so that the kernel checks that user's rights.
class ActingAs {
public:
    static Result<ActingAs> take(const FileUser& user) {
        ActingAs acting;
        if (::geteuid() != 0) {
            // Without root nothing can be switched, so only the user the process already is will
            // do. switched_ stays false and the destructor has nothing to undo.
            if (user.uid == ::geteuid()) return acting;
            return fail(fmt::format("cannot act as uid {} without root's rights", user.uid));
        }
        const int count = ::getgroups(0, nullptr);
        if (count < 0) return fail(Error("reading this process's groups", {errno_text()}));
        acting.groups_.resize(static_cast<std::size_t>(count));
        if (::getgroups(count, acting.groups_.data()) < 0) {
            return fail(Error("reading this process's groups", {errno_text()}));
        }
        acting.gid_ = ::getegid();
        // Set before the first change, so if one of the calls below fails halfway, the destructor
        // of acting restores what was already switched.
        acting.switched_ = true;
        // The user id goes last: once it is no longer root, the process may not change its groups.
        if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setegid(user.gid) != 0 ||
            ::seteuid(user.uid) != 0) {
            // Saved first, since formatting the message could overwrite errno.
            const std::string why = errno_text();
            return fail(Error(fmt::format("taking the rights of uid {}", user.uid), {why}));
        }
        return acting;
    }
    // The moved-from object gives up its duty to restore. Otherwise the temporary in
    // open_user_file would return the process to root before the file is opened.
    ActingAs(ActingAs&& o) noexcept
        : switched_(std::exchange(o.switched_, false)), gid_(o.gid_), groups_(std::move(o.groups_)) {}
    ActingAs& operator=(ActingAs&&) = delete;
    ~ActingAs() {
        if (!switched_) return;
        // Going on as root with a user's groups, or as the user, would be worse than stopping.
        if (::seteuid(0) != 0 || ::setegid(gid_) != 0 || ::setgroups(groups_.size(), groups_.data()) != 0) {
            std::fputs("cannot take back root's rights; stopping\n", stderr);
            std::abort();
        }
    }

private:
    ActingAs() = default;
    bool switched_ = false;
    gid_t gid_ = 0;
    std::vector<gid_t> groups_;
};

}  // namespace

Result<vx::base::UniqueFd> open_user_file(const std::filesystem::path& path, const std::optional<FileUser>& user) {
    if (!path.is_absolute()) return fail(Error("opening " + path.string(), {"not an absolute path"}));
    // Lives until the function returns, so both opens below run with the user's ids. It stays
    // empty when no user is given.
    std::optional<ActingAs> acting;
    if (user) {
        auto taken = ActingAs::take(*user);
        if (!taken) return fail(std::move(taken.error()).context("opening " + path.string()));
        acting.emplace(std::move(*taken));
    }
    // O_PATH reaches the file without opening it: a device node or FIFO has no effect yet.
    Fd reached(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (reached.get() < 0) return fail(Error("opening " + path.string(), {errno_text()}));
    struct stat st {};
    if (::fstat(reached.get(), &st) != 0) return fail(Error("opening " + path.string(), {errno_text()}));
    if (!S_ISREG(st.st_mode)) return fail(Error("opening " + path.string(), {"not a regular file"}));
    // Opened again through the descriptor, so the file looked at is the file read, with the
    // acting user's read permission checked.
    const std::string through = fmt::format("/proc/self/fd/{}", reached.get());
    // Opening the /proc entry leads to the inode already held, so a path renamed or relinked in
    // between changes nothing.
    Fd opened(::open(through.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (opened.get() < 0) return fail(Error("opening " + path.string(), {errno_text()}));
    return opened;
}

}  // namespace vx::usbip
