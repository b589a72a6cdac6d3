// Placeholder bodies until this area is built: each refuses with a clear text.
#include "apps/desktop/core/commands.hpp"

namespace vx::desktop::commands {
namespace {
Rejection not_built(const Args& args) { return Rejection::text("command " + args.command() + " is not available yet"); }
}  // namespace

Task start_session(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Answer stop_session(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer toggle_session(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer toggle_mute(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer toggle_bypass(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer toggle_pause(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer set_original_gain(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer set_floating(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer set_floating_compact(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer show_main(App&, const Args& args) { return std::unexpected(not_built(args)); }
Task open_settings(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Answer window_close(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer window_start_dragging(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer catalog(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer list_devices(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer mic_permission(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer cancel_install(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer open_mic_settings(App&, const Args& args) { return std::unexpected(not_built(args)); }

}  // namespace vx::desktop::commands
