#pragma once

// Small helpers shared by the tests that look at files and run commands.

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "testing/support.hpp"

namespace vx::usbip::testing {

using vx::test::read_file;

struct CommandRun {
    int exit_code = -1;
    std::string output;
};

// Runs a shell command line and collects what it prints to the stream popen reads.
inline CommandRun run_command(const std::string& command) {
    CommandRun r;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    const int status = ::pclose(pipe);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Stops a private sound server started by private_pulse.sh and removes its folder. The daemon still
// writes there while it shuts down, so it is waited for (bounded) and the removal is retried.
inline void stop_private_pulse(int pid, const std::filesystem::path& dir) {
    if (pid > 0 && ::kill(pid, SIGTERM) == 0)
        vx::test::wait_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(5));
    std::error_code error;
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::filesystem::remove_all(dir, error);
        if (!error) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vx::usbip::testing
