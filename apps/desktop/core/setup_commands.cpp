// The set-up wizard's commands: the environment check, the one-step installation, the driver's
// facts, the package picker and the audio service's cached status.
#include "apps/desktop/core/commands.hpp"
#include "apps/desktop/core/driver_setup.hpp"
#include "apps/desktop/core/service_status.hpp"
#include "apps/desktop/core/system_check.hpp"

namespace vx::desktop::commands {
namespace {

Rejection setup_rejection(const SetupError& error) { return Rejection{setup_error_json(error)}; }

// A job that ended abnormally still rejects with the record the page expects from these commands.
Rejection failed_job(const base::Error& error) { return setup_rejection({"installFailed", error.one_line()}); }

}  // namespace

// dpkg-query is a child process: on the pool, not on the window's thread.
Task driver_info(AppPtr app, Args) {
    auto build = [] { return build_driver_info(); };
    const auto info = co_await base::run_blocking(app->pool(), std::move(build));
    if (!info) co_return std::unexpected(Rejection::error(info.error()));
    co_return Reply::raw(driver_info_json(*info));
}

Task system_check(AppPtr app, Args) {
    SystemProbes probes;
    probes.account_url = app->state().account->client().base_url;
    if (const auto& dir = app->ports().program_dir; !dir.empty()) probes.setup_program = dir / helper_program_name;
    auto job = [webview = app->ports().webview_version, probes = std::move(probes)] {
        return collect_system_check(webview, probes);
    };
    const auto check = co_await base::run_blocking(app->pool(), std::move(job));
    if (!check) co_return std::unexpected(Rejection::error(check.error()));
    co_return Reply::raw(system_check_json(*check));
}

Task install_driver(AppPtr app, Args args) {
    auto manual_path = args.optional_text("manualPath");
    if (!manual_path) co_return std::unexpected(manual_path.error());
    auto job = [app, path = std::move(*manual_path)] { return run_driver_install(*app, path); };
    // The password prompt and the package installation hold their thread for minutes.
    const auto done = co_await base::run_blocking(app->long_pool(), std::move(job));
    if (!done) co_return std::unexpected(failed_job(done.error()));
    if (!*done) co_return std::unexpected(setup_rejection(done->error()));
    co_return Reply::null();
}

Task uninstall_driver(AppPtr app, Args) {
    auto job = [] { return uninstall_driver_task(); };
    const auto refused = co_await base::run_blocking(app->pool(), std::move(job));
    if (!refused) co_return std::unexpected(failed_job(refused.error()));
    co_return std::unexpected(setup_rejection(*refused));
}

Task pick_driver_file(AppPtr app, Args) {
    const auto dialogs = app->ports().dialogs;
    if (!dialogs) co_return Reply::null();
    auto job = [dialogs] {
        const std::vector<FileFilter> filters{{"usbip 软件包", {"deb"}}};
        return dialogs->pick_file("", filters);
    };
    const auto picked = co_await base::run_blocking(app->long_pool(), std::move(job));
    if (!picked || !*picked) co_return Reply::null();
    co_return Reply::text((*picked)->string());
}

Answer service_status(App& app, const Args&) {
    return Reply::raw(service_status_json(service_status_snapshot(app.state())));
}

}  // namespace vx::desktop::commands
