#pragma once

#include "base/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx::base {

// The identity a child takes before its program starts: the user's groups, then gid and uid.
struct ProcessUser {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string name;  // for the supplementary groups
};

struct ProcessSpec {
    // argv[0] without a "/" is looked up on PATH; nothing goes through a shell.
    std::vector<std::string> argv;
    // Extra "NAME=value" entries on top of this process's environment.
    std::vector<std::string> extra_env;
    // False: the child's environment is extra_env alone.
    bool inherit_env = true;
    // Set: the child runs as this user (the caller must be allowed to switch to it).
    std::optional<ProcessUser> user;
    // Standard output and error are read into ProcessResult::output (output first, then error
    // output); otherwise the child writes to this process's streams.
    bool capture = true;
    // With capture: error output is put here instead of after the output.
    std::string* error_output = nullptr;
    // A chatty child cannot fill our memory: of each stream only the last this many bytes are kept.
    std::size_t output_limit = std::size_t{1} << 20;
    // The child and its process group are killed once this passes.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

struct ProcessResult {
    int exit_code = -1;  // -1 when a signal ended the child
    int signal = 0;
    std::string output;

    bool succeeded() const { return signal == 0 && exit_code == 0; }
    // "exit code: 3" or "signal: 9".
    std::string status_text() const;
};

// Runs a child with an empty standard input, the default signal mask and dispositions, and only
// descriptors 0 to 2 open. Fails when it cannot start, with "... timed out after N ms", or when
// waiting on it fails (the child's process group is then killed).
Result<ProcessResult> run_process(const ProcessSpec& spec);

// Where argv[0] would be found: itself when it holds a "/", else the first executable on PATH.
std::optional<std::string> find_program(const std::string& name);

}  // namespace vx::base
