#pragma once
// The one entry for every page call: matches the name exactly against the command table, reads
// the arguments and runs the body inline or as a task, and answers the call's slot once.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "apps/desktop/core/app.hpp"
#include "apps/desktop/core/args.hpp"
#include "apps/desktop/core/reply.hpp"

namespace vx::desktop {

enum class Runs { inline_body, task, task_and_pool };

struct CommandInfo {
    std::string_view name;
    Runs runs;
};

// The 49 commands of the page and the two operations on the calling window, in table order.
std::span<const CommandInfo> command_table();
// The table entry of a name: same length and bytes; nullptr when there is none. Allocates nothing.
const CommandInfo* find_command(std::string_view name);

struct Call {
    std::string name;
    Payload payload;
    std::string window;  // label of the calling window
    ReplySlot reply;
};

// False when no command has that name; the call (and its slot) is then left untouched.
// True otherwise: an inline command has been answered when it returns, a task answers later.
bool invoke_handler(App& app, Call& call);

// What the bridge calls: invoke_handler, and "Command {name} not found" for an unknown name.
void dispatch(App& app, Call call);

}  // namespace vx::desktop
