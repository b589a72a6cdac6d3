// Placeholder bodies until this area is built: each refuses with a clear text.
#include "apps/desktop/core/commands.hpp"

namespace vx::desktop::commands {
namespace {
Rejection not_built(const Args& args) { return Rejection::text("command " + args.command() + " is not available yet"); }
}  // namespace

Task login(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Task register_account(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Task logout(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Task refresh_account(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Answer account_info(App&, const Args& args) { return std::unexpected(not_built(args)); }
Task server_config(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }

}  // namespace vx::desktop::commands
