#include "base/process.hpp"

#include "base/fd.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vx::base {

namespace {

using Fd = UniqueFd;

struct Pipe {
    Fd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::vector<std::string> child_environment(const std::vector<std::string>& extra, bool inherit) {
    std::map<std::string, std::string> by_name;
    std::vector<std::string> order;
    auto put = [&](const std::string& entry) {
        const auto name = entry.substr(0, entry.find('='));
        if (by_name.find(name) == by_name.end()) order.push_back(name);
        by_name[name] = entry;
    };
    if (inherit) {
        for (char** e = environ; e && *e; ++e) put(*e);
    }
    for (const auto& entry : extra) put(entry);
    std::vector<std::string> env;
    env.reserve(order.size());
    for (const auto& name : order) env.push_back(by_name[name]);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    p.reserve(texts.size() + 1);
    for (auto& t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

// Keeps the last `limit` bytes; trims only once twice that has gathered, so each byte moves at
// most once or twice however much the child writes.
void keep_tail(std::string& text, std::size_t limit, bool final) {
    if (text.size() > (final ? limit : 2 * limit)) text.erase(0, text.size() - limit);
}

// Reads what is there without waiting; false once the writer side is closed.
bool drain(int fd, std::string& into, std::size_t limit) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            keep_tail(into, limit, false);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

// Owns the spawn attributes and file actions for the length of one spawn.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        ::posix_spawnattr_init(&attr);
        ::posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Result<std::vector<gid_t>> group_list(const ProcessUser& user) {
    std::vector<gid_t> groups(32);
    for (int attempt = 0; attempt < 8; ++attempt) {
        int n = static_cast<int>(groups.size());
        if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<std::size_t>(n));
            return groups;
        }
        groups.resize(static_cast<std::size_t>(n) > groups.size() ? static_cast<std::size_t>(n) : groups.size() * 2);
    }
    return fail(fmt::format("cannot list the groups of {}", user.name));
}

// posix_spawn cannot change the identity, so this child does the same set-up by hand; between
// fork and exec it makes only async-signal-safe calls (the groups were listed beforehand).
Result<pid_t> fork_as_user(const char* program, char** argv, char** envp, const ProcessUser& user,
                           const std::vector<gid_t>& groups, int out_fd, int err_fd) {
    const pid_t pid = ::fork();
    if (pid < 0) return fail(std::strerror(errno));
    if (pid > 0) {
        ::setpgid(pid, pid);  // also done in the child: whichever runs first
        return pid;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::setpgid(0, 0);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0) ::_exit(127);
    if (out_fd >= 0 && (::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0)) ::_exit(127);
    ::close_range(3, ~0U, 0);
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
        ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    ::_exit(127);
}

}  // namespace

std::string ProcessResult::status_text() const {
    if (signal != 0) return fmt::format("signal: {}", signal);
    return fmt::format("exit code: {}", exit_code);
}

std::optional<std::string> find_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

Result<ProcessResult> run_process(const ProcessSpec& spec) {
    if (spec.argv.empty()) return fail("running a program: no program given");
    const std::string label = fmt::format("running {}", spec.argv.front());
    const auto program = find_program(spec.argv.front());
    if (!program) return fail(Error(label, {"program not found"}));

    std::vector<std::string> argv = spec.argv;
    std::vector<std::string> env = child_environment(spec.extra_env, spec.inherit_env);
    std::vector<gid_t> groups;
    if (spec.user) {
        auto listed = group_list(*spec.user);
        if (!listed) return fail(Error(label, {listed.error().text()}));
        groups = std::move(*listed);
    }
    auto argv_p = pointers(argv);
    auto env_p = pointers(env);

    Pipe out, err;
    if (spec.capture) {
        auto o = make_pipe();
        auto e = make_pipe();
        if (!o || !e) return fail(Error(label, {(o ? e : o).error().text()}));
        out = std::move(*o);
        err = std::move(*e);
    }

    SpawnSetup setup;
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // The caller may block signals (the service does); the child must not inherit that.
    ::posix_spawnattr_setsigmask(&setup.attr, &none);
    ::posix_spawnattr_setsigdefault(&setup.attr, &all);
    ::posix_spawnattr_setpgroup(&setup.attr, 0);
    ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (spec.capture) {
        ::posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
        ::posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
    }
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    pid_t pid = -1;
    if (spec.user) {
        auto forked = fork_as_user(program->c_str(), argv_p.data(), env_p.data(), *spec.user, groups,
                                   spec.capture ? out.write.get() : -1, spec.capture ? err.write.get() : -1);
        if (!forked) return fail(Error(label, {forked.error().text()}));
        pid = *forked;
    } else if (const int rc =
                   ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv_p.data(), env_p.data());
               rc != 0) {
        return fail(Error(label, {std::strerror(rc)}));
    }
    out.write.reset();
    err.write.reset();

    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.get() < 0) {
        const int e = errno;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return fail(Error(label, {std::strerror(e)}));
    }
    for (const Fd* fd : {&out.read, &err.read}) {
        if (fd->get() >= 0) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
    }

    ProcessResult result;
    std::string err_text;
    const auto deadline = std::chrono::steady_clock::now() + spec.timeout;
    bool out_open = out.read.get() >= 0, err_open = err.read.get() >= 0;
    bool timed_out = false;
    int poll_error = 0;
    const std::size_t limit = spec.output_limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd fds[3] = {{pidfd.get(), POLLIN, 0},
                         {out_open ? out.read.get() : -1, POLLIN, 0},
                         {err_open ? err.read.get() : -1, POLLIN, 0}};
        const int n = ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            poll_error = errno;
            break;
        }
        if (out_open && fds[1].revents) out_open = drain(out.read.get(), result.output, limit);
        if (err_open && fds[2].revents) err_open = drain(err.read.get(), err_text, limit);
        // Output written before the exit is still in the pipes; a grandchild holding them open
        // must not keep us waiting, so take what is there and stop.
        if (fds[0].revents) {
            if (out_open) drain(out.read.get(), result.output, limit);
            if (err_open) drain(err.read.get(), err_text, limit);
            break;
        }
    }
    // Without a working poll nothing would bound the wait below, so the child goes as on a time-out.
    if (timed_out || poll_error != 0) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) {
        return fail(Error(label, {fmt::format("timed out after {} ms", spec.timeout.count())}));
    }
    if (poll_error != 0) {
        return fail(Error(label, {fmt::format("waiting for it: {}", std::strerror(poll_error))}));
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    keep_tail(result.output, limit, true);
    keep_tail(err_text, limit, true);
    if (spec.error_output)
        *spec.error_output = std::move(err_text);
    else
        result.output += err_text;
    return result;
}

}  // namespace vx::base
