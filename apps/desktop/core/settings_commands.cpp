// Placeholder bodies until this area is built: each refuses with a clear text.
#include "apps/desktop/core/commands.hpp"

namespace vx::desktop::commands {
namespace {
Rejection not_built(const Args& args) { return Rejection::text("command " + args.command() + " is not available yet"); }
}  // namespace

Answer get_settings(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer save_settings(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer set_onboarding(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer hotkey_status(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer suspend_hotkeys(App&, const Args& args) { return std::unexpected(not_built(args)); }
Answer autostart_enabled(App&, const Args& args) { return std::unexpected(not_built(args)); }

}  // namespace vx::desktop::commands
