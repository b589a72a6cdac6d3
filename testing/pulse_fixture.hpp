#pragma once
// A private PulseAudio daemon for tests and benchmarks, started with testing/pulse-sandbox in a
// temporary directory and stopped by its pid when the object goes. Tests give `server()` to their
// libpulse client and add devices with pactl.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vx::test {

class PulseDaemon {
public:
    // Fails when pulseaudio is not installed or does not come up within 10 s.
    static base::Result<std::unique_ptr<PulseDaemon>> start();
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // The libpulse server string, "unix:<dir>/native".
    const std::string& server() const { return server_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Runs pactl against this daemon; its standard output on success.
    base::Result<std::string> pactl(const std::vector<std::string>& args) const;
    // pactl load-module; the module's index.
    base::Result<std::uint32_t> load_module(std::string_view module, std::string_view args) const;
    base::Status unload_module(std::uint32_t index) const;

    // A null sink named `name` with description `description`, e.g. format "s16le", rate 48000.
    base::Result<std::uint32_t> add_null_sink(std::string_view name, std::string_view description,
                                              std::string_view format, std::uint32_t rate,
                                              std::uint16_t channels = 2) const;

private:
    PulseDaemon() = default;
    std::filesystem::path dir_;
    std::string server_;
};

// Runs argv (no shell) with `extra_env` added; standard output, or an error with standard error.
// A command still running after `timeout` is killed and reported, so a hung pactl fails the test.
base::Result<std::string> run_command(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& extra_env = {},
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vx::test
