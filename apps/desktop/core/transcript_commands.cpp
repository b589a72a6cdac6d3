// Placeholder bodies until this area is built: each refuses with a clear text.
#include "apps/desktop/core/commands.hpp"

namespace vx::desktop::commands {
namespace {
Rejection not_built(const Args& args) { return Rejection::text("command " + args.command() + " is not available yet"); }
}  // namespace

Answer records_dir(App&, const Args& args) { return std::unexpected(not_built(args)); }
Task pick_folder(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Task export_transcript(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Answer auto_save_transcript(App&, const Args& args) { return std::unexpected(not_built(args)); }

}  // namespace vx::desktop::commands
