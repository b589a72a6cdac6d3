// Placeholder bodies until this area is built: each refuses with a clear text.
#include "apps/desktop/core/commands.hpp"

namespace vx::desktop::commands {
namespace {
Rejection not_built(const Args& args) { return Rejection::text("command " + args.command() + " is not available yet"); }
}  // namespace

Answer driver_info(App&, const Args& args) { return std::unexpected(not_built(args)); }
Task system_check(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Task install_driver(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Task uninstall_driver(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Task pick_driver_file(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Answer service_status(App&, const Args& args) { return std::unexpected(not_built(args)); }

}  // namespace vx::desktop::commands
