#include "testing/pulse_fixture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

extern char** environ;

namespace vx::testing {

namespace {

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return out;
        }
    }
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

base::Result<std::string> run_command(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    if (argv.empty()) return base::fail("run_command: empty command");
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const auto& e : extra_env) env_text.push_back(e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> args_text(argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& a : args_text) args.push_back(a.data());
    args.push_back(nullptr);

    // Standard error goes to a temporary file so a full pipe can never block the child.
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) < 0) return base::fail(std::system_category().message(errno));
    char err_name[] = "/tmp/vx-cmd-err-XXXXXX";
    int err_fd = ::mkstemp(err_name);
    if (err_fd < 0) return base::fail(std::system_category().message(errno));
    ::unlink(err_name);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_fd);
        return base::fail(fmt::format("{}: {}", argv[0], std::system_category().message(rc)));
    }
    std::string out = read_all(out_pipe[0]);
    ::close(out_pipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::lseek(err_fd, 0, SEEK_SET);
    std::string err = read_all(err_fd);
    ::close(err_fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return base::fail(fmt::format("{} failed: {}", fmt::join(argv, " "), trim(err)));
    return out;
}

base::Result<std::unique_ptr<PulseDaemon>> PulseDaemon::start() {
    char dir_name[] = "/tmp/vx-pulse-XXXXXX";
    if (!::mkdtemp(dir_name)) return base::fail(std::system_category().message(errno));
    std::unique_ptr<PulseDaemon> d(new PulseDaemon());
    d->dir_ = dir_name;
    auto out = run_command({VX_PULSE_SANDBOX, "start", d->dir_.string(), std::to_string(::getpid())});
    if (!out) return std::unexpected(out.error().context("starting a private PulseAudio daemon"));
    d->server_ = "unix:" + (d->dir_ / "native").string();
    return d;
}

PulseDaemon::~PulseDaemon() {
    (void)run_command({VX_PULSE_SANDBOX, "stop", dir_.string()});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

base::Result<std::string> PulseDaemon::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, {"PULSE_SERVER=" + server_});
}

base::Result<std::uint32_t> PulseDaemon::load_module(std::string_view module, std::string_view args) const {
    auto out = pactl({"load-module", std::string(module), std::string(args)});
    if (!out) return std::unexpected(out.error());
    const std::string text = trim(*out);
    std::uint32_t index = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (ec != std::errc() || p != text.data() + text.size())
        return base::fail("pactl load-module printed no module index: " + text);
    return index;
}

base::Status PulseDaemon::unload_module(std::uint32_t index) const {
    auto out = pactl({"unload-module", std::to_string(index)});
    if (!out) return std::unexpected(out.error());
    return {};
}

base::Result<std::uint32_t> PulseDaemon::add_null_sink(std::string_view name, std::string_view description,
                                                       std::string_view format, std::uint32_t rate,
                                                       std::uint16_t channels) const {
    return load_module(
        "module-null-sink",
        fmt::format("sink_name={} format={} rate={} channels={} sink_properties='device.description=\"{}\"'", name,
                    format, rate, channels, description));
}

}  // namespace vx::testing
