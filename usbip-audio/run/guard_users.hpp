#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace vx::usbip {

// The uids (root left out) with an active session at one of this machine's seats.
using ActiveUsers = std::function<std::vector<std::uint32_t>()>;
// Runs one guard pass as the user in a child of its own; its outcome, or why it could not run.
using GuardChild = std::function<base::Result<base::ProcessResult>(std::uint32_t uid)>;
using GuardRun = std::function<base::Result<std::vector<std::string>>()>;

struct GuardDeps {
    GuardRun in_process;
    ActiveUsers users;
    GuardChild child;
};
// The guard of this process's user, sd-login's users, and "guard-user" children.
GuardDeps real_guard_deps();

// Console runs and a set PULSE_SERVER guard this process's own sound server.
bool guard_in_process(bool service_mode, const char* pulse_server);

// The watchdog's guard: in-process, or one child per active local user, whose failures are
// logged as warnings and never fail the step.
GuardRun make_guard(bool in_process, GuardDeps deps);

std::vector<std::uint32_t> active_local_users();

// "<program> guard-user" as the user, with its home, runtime folder and sound server in a
// clean environment ($XDG_STATE_HOME left to default under its home).
base::Result<base::ProcessSpec> guard_child_spec(std::uint32_t uid, const std::string& program,
                                                 std::chrono::milliseconds timeout);
base::Result<base::ProcessResult> run_guard_child(std::uint32_t uid, const std::string& program = "/proc/self/exe",
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The hidden "guard-user" subcommand: one in-process pass, its lines on standard output.
// 0, or 1 with the error on standard error.
int guard_user_command();

}  // namespace vx::usbip
