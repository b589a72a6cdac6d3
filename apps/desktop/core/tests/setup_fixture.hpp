#pragma once
// Folders and small programs that the set-up tests build: a private folder, a fake pkexec that
// records its arguments and exits with a given code, and a helper the ownership check accepts.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apps/desktop/core/driver_setup.hpp"

namespace vx::desktop::test {

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::random_device random;
        path = std::filesystem::temp_directory_path() / fmt::format("vx-setup-{:x}", random());
        std::filesystem::create_directories(path);
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
};

// Polls `condition` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline void write_program(const std::filesystem::path& path, const std::string& script) {
    std::ofstream(path) << "#!/bin/sh\n" << script;
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One argument a line, as the fake pkexec wrote them.
inline std::vector<std::string> recorded_argv(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A program folder with a helper, a fake pkexec and the options that point at them. The helper
// must belong to the test's own user here, as it must belong to root in the program.
struct SetupRig {
    TempFolder folder;
    std::filesystem::path bin = folder.path / "bin";
    std::filesystem::path argv_log = folder.path / "pkexec-argv";
    DriverInstallOptions options;

    explicit SetupRig(int pkexec_exit = 0) {
        std::filesystem::create_directories(bin);
        std::filesystem::permissions(bin, std::filesystem::perms(0755));
        write_program(bin / std::string(helper_program_name), "exit 0\n");
        set_pkexec_exit(pkexec_exit);
        options.program_dir = bin;
        options.helper_owner = static_cast<std::uint32_t>(::getuid());
        options.status.runtime_dir = folder.path;
        options.poll_interval = std::chrono::milliseconds(20);
        options.device_wait = std::chrono::seconds(5);
    }
    // The fake pkexec writes `error_output` to its standard error before it exits with `code`.
    void set_pkexec_exit(int code, const std::string& error_output = "") {
        options.pkexec = folder.path / "pkexec";
        const auto said = folder.path / "pkexec-stderr";
        std::ofstream(said) << error_output;
        write_program(options.pkexec, fmt::format("printf '%s\\n' \"$@\" > '{}'\ncat '{}' >&2\nexit {}\n",
                                                  argv_log.string(), said.string(), code));
    }
};

}  // namespace vx::desktop::test
