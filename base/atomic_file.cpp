/*
 * Replaces a file by filling a new one beside it and renaming that over the target, and clears
 * away temporaries left by processes that have ended. The temporary's name carries its writer's
 * process id: create_beside puts it there, and remove_stale_temporaries reads it back through
 * writer_of to ask whether that process still runs. A write keeps a fixed order: create, fill,
 * owner, mode, sync, close, hook, rename, folder sync. A failure from the fill to the rename
 * unlinks the temporary; after the rename no error is reported.
 */
#include "base/atomic_file.hpp"

#include "base/fd.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx::base {

namespace {

Error errno_error(int code) { return Error(std::strerror(code)); }

struct NewFile {
    std::filesystem::path path;
    UniqueFd fd;
};

// A bare file name has an empty parent path, which cannot be opened as a folder, so "." stands in
// for it.
std::filesystem::path folder_of(const std::filesystem::path& target) {
    return target.has_parent_path() ? target.parent_path() : ".";
}

// ".<name>.tmp-": the writer's process id, "-" and a counter follow.
std::string temporary_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + ".tmp-"; }

// The process id in a temporary's name, when the name is one of ours.
std::optional<pid_t> writer_of(std::string_view name, std::string_view prefix) {
    // For a target a.conf, ".a.conf.tmp-123-7" leaves "123-7": process 123, counter 7. Without the
    // dash or with anything but digits after it, the name is not taken as a temporary.
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Zero and negative ids are refused because kill() reads them as process groups. The test for
    // the end comes before *end, which would otherwise read past the name.
    if (error != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') return std::nullopt;
    const std::string_view counter(end + 1, static_cast<std::size_t>(name.data() + name.size() - end - 1));
    if (counter.empty() || counter.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return pid;
}

// Beside the target and hidden, named after it; O_EXCL never opens what someone else put there.
Result<NewFile> create_beside(const std::filesystem::path& target) {
    // Shared by all threads, so two writes of one target within a process get different names; the
    // process id keeps processes apart.
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path folder = folder_of(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto path =
            folder / (temporary_prefix(target) + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return NewFile{path, UniqueFd(fd)};
        // Only a name already taken, such as one left by an earlier process with the same id, is
        // worth another try with the next counter.
        if (errno != EEXIST) return fail(errno_error(errno));
    }
    return fail(errno_error(EEXIST));
}

}  // namespace

std::filesystem::path link_target(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    fs::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        // A path that does not exist is no link either, so a dangling link resolves to the missing
        // file it names.
        if (!fs::is_symlink(fs::symlink_status(current, error)) || error) return current;
        const fs::path next = fs::read_symlink(current, error);
        if (error) return current;
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return current;
}

std::size_t remove_stale_temporaries(const std::filesystem::path& target) {
    const std::string prefix = temporary_prefix(target);
    std::error_code error;
    std::filesystem::directory_iterator entries(folder_of(target), error);
    if (error) return 0;
    std::size_t removed = 0;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        const auto writer = writer_of(name, prefix);
        // Our own id is skipped because another thread may be in the middle of a write.
        if (!writer || *writer == ::getpid()) continue;
        // A writer that still runs may be about to rename its file into place.
        if (::kill(*writer, 0) == 0 || errno == EPERM) continue;
        // lstat does not follow links, so a link, a folder or another user's file with a matching
        // name stays.
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::unlink(entry.path().c_str()) == 0) ++removed;
    }
    return removed;
}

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
    // The error is built from errno before this runs, so the unlink cannot overwrite the cause.
    auto discard = [&](Error e) {
        ::unlink(file->path.c_str());
        return fail(std::move(e));
    };
    const int fd = file->fd.get();
    if (auto s = fill(fd); !s) return discard(std::move(s.error()));
    // Owner before mode: a change of owner can clear the set-user-ID and set-group-ID bits, which
    // fchmod then sets as asked.
    if (options.owner && ::fchown(fd, options.owner->user, options.owner->group) != 0)
        return discard(errno_error(errno));
    if (options.mode && ::fchmod(fd, *options.mode) != 0) return discard(errno_error(errno));
    // The contents must be on disk before the name points at them; fsync reports what close could.
    if (::fsync(fd) != 0) return discard(errno_error(errno));
    file->fd.reset();
    if (options.before_replace) {
        if (auto s = options.before_replace(); !s) return discard(std::move(s.error()));
    }
    // rename replaces a symbolic link itself, not the file it points to; link_target gives the
    // path to pass when the link should stay.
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
