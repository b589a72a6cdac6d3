// Placeholder bodies until this area is built: each refuses with a clear text.
#include "apps/desktop/core/commands.hpp"
#include "apps/desktop/core/service_status.hpp"

namespace vx::desktop::commands {
namespace {
Rejection not_built(const Args& args) { return Rejection::text("command " + args.command() + " is not available yet"); }
}  // namespace

Answer driver_info(App&, const Args& args) { return std::unexpected(not_built(args)); }
Task system_check(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Task install_driver(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Task uninstall_driver(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
Task pick_driver_file(AppPtr, Args args) { co_return std::unexpected(not_built(args)); }
// The status as the ticker last cached it; the socket is never asked from here.
Answer service_status(App& app, const Args&) {
    ServiceStatus status;
    {
        std::lock_guard lock(app.state().service_status_mutex);
        status = app.state().service_status;
    }
    return Reply::raw(service_status_json(status));
}

}  // namespace vx::desktop::commands
