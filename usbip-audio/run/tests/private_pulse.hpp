#pragma once

// The private sound server that private_pulse.sh starts for the guard's tests.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "testing/support.hpp"

namespace vx::usbip::test {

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

}  // namespace vx::usbip::test
