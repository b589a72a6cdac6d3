// Placeholder bodies until this area is built: each refuses with a clear text.
#include "apps/desktop/core/commands.hpp"

namespace vx::desktop::commands {
namespace {
Rejection not_built(const Args& args) { return Rejection::text("command " + args.command() + " is not available yet"); }
}  // namespace

Answer real_devices(App&, const Args& args) { return std::unexpected(not_built(args)); }
Task test_tone(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Answer start_monitor(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer stop_monitor(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer monitor_level(App&, const Args& args) { return std::unexpected(not_built(args)); }
Task preview_voice(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Task sound_test_mine(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Task sound_test_theirs(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Task request_mic_permission(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Answer open_url(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer app_info(App&, const Args& args) { return std::unexpected(not_built(args)); }

}  // namespace vx::desktop::commands
