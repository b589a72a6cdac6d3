/*
 * Gives tests a free port, an environment list for a child under another user, and the pointer
 * array that exec-style calls take. The list starts as owned copies of the process's own
 * variables; where a sanitizer variable names a suppressions file, the file is copied and the
 * value rewritten around the new path. The process's own environment is left as it was.
 */
#include "testing/support.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace vx::test {

namespace fs = std::filesystem;

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0 from the zeroed address, so bind lets the kernel pick one and getsockname
    // reads it back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

namespace {

// The sanitizers' option lists: flags split by blanks, commas or colons.
bool is_flag_separator(char c) { return c == ' ' || c == ',' || c == ':' || c == '\t' || c == '\n'; }

// `options` with the file of its suppressions=... flag copied to `copy` (readable by anyone) and
// named there; unchanged when it names none or the file cannot be copied.
std::string with_suppressions_at(const std::string& options, const fs::path& copy) {
    constexpr std::string_view key = "suppressions=";
    for (std::size_t at = options.find(key); at != std::string::npos; at = options.find(key, at + 1)) {
        // Only a whole flag counts: in "my_suppressions=x" the match at 3 follows '_', so the
        // search moves on.
        if (at > 0 && !is_flag_separator(options[at - 1])) continue;
        const std::size_t start = at + key.size();
        std::size_t end = start;
        while (end < options.size() && !is_flag_separator(options[end])) ++end;
        std::error_code ec;
        fs::copy_file(options.substr(start, end - start), copy, fs::copy_options::overwrite_existing, ec);
        if (ec) return options;
        fs::permissions(copy, fs::perms(0644), ec);
        // For "a=1 suppressions=/x:b=2", start is 17 and end is 19, so "a=1 suppressions=" and
        // ":b=2" survive around the new path.
        return options.substr(0, start) + copy.string() + options.substr(end);
    }
    return options;
}

}  // namespace

std::vector<std::string> environment_for_another_user(const fs::path& dir) {
    constexpr std::array<std::string_view, 4> sanitizers{"TSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS",
                                                         "UBSAN_OPTIONS"};
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        for (const auto sanitizer : sanitizers) {
            // An entry without '=' has a name as long as itself and passes through unchanged.
            if (name != sanitizer || name.size() == entry.size()) continue;
            const fs::path copy = dir / (std::string(sanitizer) + ".supp");
            entry = std::string(sanitizer) + "=" + with_suppressions_at(entry.substr(name.size() + 1), copy);
            // `name` views the old text of `entry`, so it must not be compared again after the
            // assignment.
            break;
        }
        env.push_back(std::move(entry));
    }
    return env;
}

Environment::Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {
    pointers_.reserve(entries_.size() + 1);
    // These pointers hold only while entries_ is neither resized nor its strings changed; the null
    // added last marks the end of the array.
    for (auto& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
}

}  // namespace vx::test
