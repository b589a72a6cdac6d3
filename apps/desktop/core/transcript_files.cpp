#include "apps/desktop/core/transcript_files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"

namespace vx::desktop {
namespace {

namespace fs = std::filesystem;

std::string shown_path(const fs::path& path) { return base::shown_value(path.string()); }

base::Error os_error(int code) {
    return base::Error(fmt::format("{} (os error {})", std::system_category().message(code), code));
}

// 0, or the errno of the write that failed.
int write_content(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// What people said is private: a new transcript is the user's alone, in a folder of their own.
constexpr mode_t private_file = 0600;
constexpr mode_t private_folder = 0700;

// A complete, synced file under a hidden temporary name in `folder`; removed again unless released.
// It is private, or takes the mode and group of `like`, the file it is to replace.
class PendingFile {
public:
    static base::Result<PendingFile> write(const fs::path& folder, std::string_view content,
                                           const struct stat* like = nullptr) {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            PendingFile file(folder / fmt::format(".vx-transcript-{}-{}.tmp", ::getpid(), counter++));
            base::UniqueFd fd(::open(file.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_file));
            if (!fd.valid()) {
                file.path_.clear();  // nothing of ours to remove
                if (errno == EEXIST) continue;
                return base::fail(os_error(errno));
            }
            if (const int code = write_content(fd.get(), content); code != 0) return base::fail(os_error(code));
            if (like) {
                if (like->st_gid != ::getegid() && ::fchown(fd.get(), static_cast<uid_t>(-1), like->st_gid) != 0)
                    return base::fail(os_error(errno));
                if (::fchmod(fd.get(), like->st_mode & 07777) != 0) return base::fail(os_error(errno));
            }
            if (::fsync(fd.get()) != 0) return base::fail(os_error(errno));
            fd.reset();
            return file;
        }
        return base::fail(os_error(EEXIST));
    }

    PendingFile(PendingFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    const fs::path& path() const { return path_; }
    // The file now lives under another name.
    void released() { path_.clear(); }

private:
    explicit PendingFile(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

enum class Placed { done, taken };

// Gives the file `target` as its name unless that name exists. renameat2 refuses atomically; where
// the file system lacks it, a hard link does the same.
base::Result<Placed> place_without_replacing(PendingFile& file, const fs::path& target) {
    if (::renameat2(AT_FDCWD, file.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        file.released();
        return Placed::done;
    }
    if (errno == EEXIST) return Placed::taken;
    if (errno != EINVAL && errno != ENOSYS) return base::fail(os_error(errno));
    if (::link(file.path().c_str(), target.c_str()) != 0) {
        if (errno == EEXIST) return Placed::taken;
        return base::fail(os_error(errno));
    }
    return Placed::done;  // the pending name goes with `file`
}

// Creates the folder and its missing parents; those made here are private (existing ones keep
// their modes).
base::Status create_private_folders(const fs::path& folder) {
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), private_folder) == 0 || errno == EEXIST) continue;
        return base::fail(os_error(errno));
    }
    // A name that exists but is no folder fails at the write, with the system's own words.
    return {};
}

// Overwrites the file where it stands: the way to write a file in a folder the user may not
// write, or one that belongs to someone else. Not atomic, so only where replacing is impossible.
base::Status overwrite_in_place(const fs::path& path, std::string_view content) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return base::fail(os_error(errno));
    if (const int code = write_content(fd.get(), content); code != 0) return base::fail(os_error(code));
    if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) return base::fail(os_error(errno));
    if (::fsync(fd.get()) != 0) return base::fail(os_error(errno));
    return {};
}

// Whether a file of ours may be given this group (ours, or one we belong to).
bool may_give_group(gid_t group) {
    if (::geteuid() == 0 || group == ::getegid()) return true;
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    return count >= 0 && std::find(groups.begin(), groups.begin() + count, group) != groups.begin() + count;
}

void sync_folder(const fs::path& folder) {
    // Best effort: the file is in place already; this makes its name survive a crash now.
    base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) ::fsync(fd.get());
}

bool is_replaced(unsigned char c) {
    switch (c) {
        case '\\':
        case '/':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|': return true;
        default: return c < 0x20;
    }
}

}  // namespace

base::Result<std::string> sanitize_file_name(std::string_view name) {
    if (name.empty()) return base::fail("the file name is empty");
    if (name == "." || name == "..") return base::fail(fmt::format("{} is not a file name", base::shown_value(name)));
    // Byte by byte is character by character here: no byte of a multi-byte UTF-8 character is ASCII.
    std::string out(name);
    for (char& c : out) {
        if (is_replaced(static_cast<unsigned char>(c))) c = '-';
    }
    return out;
}

fs::path records_folder(const Settings& settings) {
    return settings.records_dir.empty() ? default_records_dir() : fs::path(settings.records_dir);
}

base::Status check_records_dir(std::string_view records_dir) {
    // A relative folder would follow whatever folder the program happened to start in.
    if (records_dir.empty() || fs::path(records_dir).is_absolute()) return {};
    return base::fail(fmt::format("{}{}", relative_records_dir_text, base::shown_value(records_dir)));
}

base::Status create_records_folder(const Settings& settings) {
    if (auto usable = check_records_dir(settings.records_dir); !usable) return usable;
    const fs::path folder = records_folder(settings);
    if (auto made = create_private_folders(folder); !made)
        return std::unexpected(std::move(made.error()).context("cannot create the folder " + shown_path(folder)));
    return {};
}

std::string numbered_file_name(std::string_view name, unsigned number) {
    const auto dot = name.rfind('.');
    const bool has_extension = dot != std::string_view::npos && dot > 0;
    const std::string_view stem = has_extension ? name.substr(0, dot) : name;
    const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
    return fmt::format("{} ({}){}", stem, number, extension);
}

base::Result<fs::path> save_transcript_file(const Settings& settings, std::string_view file_name,
                                            std::string_view content) {
    const fs::path folder = records_folder(settings);
    auto name = sanitize_file_name(file_name);
    if (!name) return std::unexpected(std::move(name.error()));

    if (auto made = create_records_folder(settings); !made) return std::unexpected(std::move(made.error()));

    auto file = PendingFile::write(folder, content);
    if (!file) return std::unexpected(std::move(file.error()).context("cannot write in " + shown_path(folder)));
    constexpr unsigned max_number = 10000;
    for (unsigned number = 1; number <= max_number; ++number) {
        const fs::path target = folder / (number == 1 ? *name : numbered_file_name(*name, number));
        auto placed = place_without_replacing(*file, target);
        if (!placed) return std::unexpected(std::move(placed.error()).context("cannot write " + shown_path(target)));
        if (*placed == Placed::done) {
            sync_folder(folder);
            return target;
        }
    }
    return base::fail(
        os_error(EEXIST).context(fmt::format("every name from {} to {} is taken", base::shown_value(*name),
                                             base::shown_value(numbered_file_name(*name, max_number)))));
}

base::Status write_transcript(const fs::path& chosen, std::string_view content) {
    // Through a link to the file it names: the link stays, the file gets the new contents.
    const fs::path path = base::link_target(chosen);
    const auto failed = [&](base::Error error) {
        return base::fail(std::move(error).context("cannot write " + shown_path(chosen)));
    };
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    struct stat existing {};
    const bool replaces = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    // Replacing the file would change its owner or group, or is impossible in a folder the user may
    // not write: then the file is written where it stands, keeping all it was.
    if (replaces && (existing.st_uid != ::geteuid() || !may_give_group(existing.st_gid) ||
                     ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)) {
        if (auto written = overwrite_in_place(path, content); !written) return failed(std::move(written.error()));
        return {};
    }
    auto file = PendingFile::write(folder, content, replaces ? &existing : nullptr);
    if (!file) return failed(std::move(file.error()));
    if (::rename(file->path().c_str(), path.c_str()) != 0) return failed(os_error(errno));
    file->released();
    sync_folder(folder);
    return {};
}

}  // namespace vx::desktop
