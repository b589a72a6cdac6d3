#pragma once

// Small helpers shared by the tests that look at files and run commands.

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/support.hpp"

namespace vx::usbip::test {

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

// The resident memory of a process (this one by default), from the kernel's own count; 0 when
// it cannot be read.
inline std::size_t resident_bytes(const std::string& pid = "self") {
    const std::string status = read_file("/proc/" + pid + "/status");
    const auto at = status.find("VmRSS:");
    if (at == std::string::npos) return 0;
    return std::stoul(status.substr(at + 6)) * 1024;
}

}  // namespace vx::usbip::test
