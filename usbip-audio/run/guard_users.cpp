/*
 * Runs guard passes for the people at this machine, either in this process or in one child per
 * active user. make_guard picks the way and returns a function that can be called at each step;
 * its parts come in as GuardDeps, which real_guard_deps fills. On the child path, guard_child_spec
 * prepares the account and environment, run_guard_child starts "guard-user", and
 * guard_user_command does the pass there. The child's standard output carries the log lines back,
 * and make_guard puts the uid in front of each.
 */
#include "usbip-audio/run/guard_users.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <systemd/sd-login.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "base/log.hpp"
#include "usbip-audio/run/guard.hpp"
#include "usbip-audio/run/pipes.hpp"
#include "usbip-audio/usb/repeat_limit.hpp"

namespace vx::usbip {

namespace {
constexpr const char* log_target = "vexorandel_audio";

// The child's output, one line at most, for a warning.
std::string one_line(std::string text) {
    // Line breaks become blanks and trailing blanks are then cut, so "failed\nagain\n" becomes
    // "failed again".
    for (auto& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}
}  // namespace

bool guard_in_process(bool service_mode, const char* pulse_server) {
    // An empty PULSE_SERVER counts as unset, so a service started with PULSE_SERVER="" uses
    // children.
    return !service_mode || (pulse_server != nullptr && *pulse_server != '\0');
}

GuardDeps real_guard_deps() {
    GuardDeps deps;
    // The lambda settles which overload of default_device_guard is meant; the one for child fills
    // in run_guard_child's default program and timeout.
    deps.in_process = [] { return default_device_guard(); };
    deps.users = active_local_users;
    deps.child = [](std::uint32_t uid) { return run_guard_child(uid); };
    return deps;
}

GuardRun make_guard(bool in_process, GuardDeps deps) {
    if (in_process) return std::move(deps.in_process);
    // A user whose guard keeps failing (no sound server yet, say) is reported once a minute, not
    // at every step.
    auto limiter = std::make_shared<RepeatLimiter>();
    // Copies of the returned function share one limiter, so its counts carry over from step to
    // step.
    return [users = std::move(deps.users), child = std::move(deps.child),
            limiter]() -> base::Result<std::vector<std::string>> {
        std::vector<std::string> lines;
        for (const auto uid : users()) {
            if (uid == 0) continue;  // root's sound server is no one's desktop
            auto ran = child(uid);
            // A child that could not run and one that ended badly are treated alike: the loop goes
            // on with the next user, and no error is returned.
            if (!ran || !ran->succeeded()) {
                // The key holds the uid, so one user's repeated failures do not hold back
                // another's first warning.
                const auto held = limiter->admit(fmt::format("user {}", uid));
                if (!held) continue;
                if (!ran) {
                    base::log_warn(log_target, "default-device guard for user {} failed: {}{}", uid,
                                   ran.error().one_line(), held_back_text(*held));
                } else {
                    base::log_warn(log_target, "default-device guard for user {} failed ({}): {}{}", uid,
                                   ran->status_text(), one_line(ran->output), held_back_text(*held));
                }
                continue;
            }
            std::istringstream out(ran->output);
            for (std::string line; std::getline(out, line);)
                if (!line.empty()) lines.push_back(fmt::format("user {}: {}", uid, line));
        }
        return lines;
    };
}

std::vector<std::uint32_t> active_local_users() {
    uid_t* uids = nullptr;
    // A failure gives a negative count, which skips the loop and returns an empty list.
    const int n = sd_get_uids(&uids);
    std::vector<std::uint32_t> out;
    for (int i = 0; i < n; ++i) {
        if (uids[i] != 0 && has_active_local_session(login_sessions(uids[i]))) out.push_back(uids[i]);
    }
    std::free(uids);
    return out;
}

base::Result<base::ProcessSpec> guard_child_spec(std::uint32_t uid, const std::string& program,
                                                 std::chrono::milliseconds timeout) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r returns 0 with a null found when there is no such account, so both are checked.
    // The strings in entry point into buffer, which must stay alive while they are read below.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return base::fail(fmt::format("no account for user {}", uid));
    base::ProcessSpec spec;
    spec.argv = {program, "guard-user"};
    spec.user = base::ProcessUser{uid, entry.pw_gid, entry.pw_name};
    // Nothing of the service's environment reaches the child. With XDG_STATE_HOME unset there,
    // preferred_path falls back to the user's HOME. For uid 1000 the sound server is
    // unix:/run/user/1000/pulse/native.
    spec.inherit_env = false;
    const std::string runtime = fmt::format("/run/user/{}", uid);
    spec.extra_env = {fmt::format("HOME={}", entry.pw_dir),
                      fmt::format("USER={}", entry.pw_name),
                      fmt::format("LOGNAME={}", entry.pw_name),
                      "PATH=/usr/local/bin:/usr/bin:/bin",
                      "XDG_RUNTIME_DIR=" + runtime,
                      "PULSE_SERVER=unix:" + runtime + "/pulse/native"};
    spec.timeout = timeout;
    return spec;
}

base::Result<base::ProcessResult> run_guard_child(std::uint32_t uid, const std::string& program,
                                                  std::chrono::milliseconds timeout) {
    auto spec = guard_child_spec(uid, program, timeout);
    if (!spec) return base::fail(spec.error());
    return base::run_process(*spec);
}

int guard_user_command() {
    auto lines = default_device_guard();
    if (!lines) {
        std::fprintf(stderr, "%s\n", lines.error().one_line().c_str());
        return 1;
    }
    for (const auto& line : *lines) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace vx::usbip
