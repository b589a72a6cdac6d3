#include "base/atomic_file.hpp"

#include "base/fd.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx::base {

namespace {

Error errno_error(int code) { return Error(std::strerror(code)); }

struct NewFile {
    std::filesystem::path path;
    UniqueFd fd;
};

// Beside the target and hidden, named after it; O_EXCL never opens what someone else put there.
Result<NewFile> create_beside(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto path = folder / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(counter++));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return NewFile{path, UniqueFd(fd)};
        if (errno != EEXIST) return fail(errno_error(errno));
    }
    return fail(errno_error(EEXIST));
}

}  // namespace

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status write_file_atomically(const std::filesystem::path& target, const std::function<Status(int fd)>& fill,
                             const AtomicWriteOptions& options) {
    auto file = create_beside(target);
    if (!file) return fail(std::move(file.error()));
    auto discard = [&](Error e) {
        ::unlink(file->path.c_str());
        return fail(std::move(e));
    };
    const int fd = file->fd.get();
    if (auto s = fill(fd); !s) return discard(std::move(s.error()));
    if (options.owner && ::fchown(fd, options.owner->user, options.owner->group) != 0)
        return discard(errno_error(errno));
    if (options.mode && ::fchmod(fd, *options.mode) != 0) return discard(errno_error(errno));
    // The contents must be on disk before the name points at them; fsync reports what close could.
    if (::fsync(fd) != 0) return discard(errno_error(errno));
    file->fd.reset();
    if (options.before_replace) {
        if (auto s = options.before_replace(); !s) return discard(std::move(s.error()));
    }
    if (::rename(file->path.c_str(), target.c_str()) != 0) return discard(errno_error(errno));
    // Best effort: the new file is in place already; this only makes the rename durable now rather
    // than at the file system's next commit.
    if (options.sync_folder) {
        UniqueFd folder(::open(file->path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.valid()) ::fsync(folder.get());
    }
    return {};
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view content,
                             const AtomicWriteOptions& options) {
    return write_file_atomically(
        target, [&](int fd) { return write_all(fd, content); }, options);
}

}  // namespace vx::base
