#include "testing/pulse_fixture.hpp"

#include "base/process.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <system_error>

namespace vx::test {

namespace {

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

base::Result<std::string> run_command(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                                      std::chrono::milliseconds timeout) {
    if (argv.empty()) return base::fail("run_command: empty command");
    std::string error_output;
    base::ProcessSpec spec;
    spec.argv = argv;
    spec.extra_env = extra_env;
    spec.error_output = &error_output;
    spec.timeout = timeout;
    auto r = base::run_process(spec);
    if (!r) return std::unexpected(r.error());
    if (!r->succeeded())
        return base::fail(fmt::format("{} failed: {}", fmt::join(argv, " "),
                                      error_output.empty() ? r->status_text() : trim(error_output)));
    return std::move(r->output);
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

}  // namespace vx::test
