// vexorandel-desktop: the program's start. Brings the long-lived pieces up in a fixed order (log,
// settings, pipeline, account and state, windows, tray, hotkeys), then runs the GTK main loop until
// the program is asked to quit.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "account/billing_client.hpp"
#include "apps/desktop/core/actions.hpp"
#include "apps/desktop/core/app.hpp"
#include "apps/desktop/core/status_ticker.hpp"
#include "apps/desktop/core/xdg_autostart.hpp"
#include "apps/desktop/gtk/dialogs.hpp"
#include "apps/desktop/gtk/engine_environment.hpp"
#include "apps/desktop/gtk/shell_actions.hpp"
#include "apps/desktop/gtk/tray.hpp"
#include "apps/desktop/gtk/ui_thread.hpp"
#include "apps/desktop/gtk/web_context.hpp"
#include "apps/desktop/gtk/window_host.hpp"
#include "apps/desktop/model/account_state.hpp"
#include "apps/desktop/model/forget_marked_store.hpp"
#include "apps/desktop/model/libsecret_store.hpp"
#include "apps/desktop/model/settings.hpp"
#include "apps/desktop/shell/file_log.hpp"
#include "apps/desktop/shell/icons.hpp"
#include "apps/desktop/shell/paths.hpp"
#include "apps/desktop/shell/single_instance.hpp"
#include "base/log.hpp"
#include "pipeline/pipeline.hpp"

namespace vx::desktop::gtk {
namespace {

constexpr int fatal_exit = 101;
// How long after the start the tray host is looked for, when main starts hidden.
constexpr guint tray_host_settle_ms = 1500;
constexpr std::string_view log_target = "vexorandel_desktop::start";

#ifdef VX_AUTOMATION
constexpr bool automation_build = true;
#else
constexpr bool automation_build = false;
#endif

// The local trial (`scripts/run --local`): it may talk to the stand-in account server, so every
// window says it is a trial. Never installed.
#ifdef VX_TRIAL
constexpr bool trial_build = true;
#else
constexpr bool trial_build = false;
#endif
constexpr std::string_view trial_title = " · 试用版（本地测试服务器）";

// WebKit opens inspector listeners (a way to the bridge) whenever these are set. Only a test
// build started by a test, which says so explicitly, keeps them for WebDriver.
bool keep_inspector_for_test() {
    const char* marker = std::getenv("VEXORANDEL_AUTOMATION");
    return automation_build && marker && std::string_view(marker) == "1";
}

void clear_inspector_listeners() {
    if (keep_inspector_for_test()) return;
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}

// The account server: the built-in address, or in a test or trial build the one its test or trial
// names, so they can point the real program at a local stand-in. A build a user runs ignores it.
account::BillingClient account_client() {
    if constexpr (automation_build || trial_build) {
        const char* url = std::getenv("VEXORANDEL_ACCOUNT_URL");
        if (url && *url) return account::new_billing_client(url);
    }
    return account::default_billing_client();
}

bool has_minimized_flag(const std::vector<std::string>& args) {
    return std::ranges::find(args, "--minimized") != args.end();
}

int fail_start(std::string_view message) {
    std::fprintf(stderr, "vexorandel-desktop: %.*s\n", static_cast<int>(message.size()), message.data());
    return fatal_exit;
}

// A close from the title bar or the page. True holds the close back.
bool on_close_requested(App& app, std::string_view label) {
    if (label == main_window) {
        if (!settings_snapshot(app.state()).close_to_tray) {
            quit_app(app);
            return true;
        }
        if (const auto& tray = app.ports().tray; tray && !tray->has_host()) {
            // No tray host shows the icon: hidden, the window could not be found again.
            auto* host = dynamic_cast<GtkWindowHost*>(app.ports().windows.get());
            if (GtkWindow* window = host ? host->window(main_window) : nullptr) gtk_window_iconify(window);
            return true;
        }
        app.ports().windows->hide(main_window);
        app.emit("hidden-to-tray", "null");
        return true;
    }
    if (label == floating_window) {
        set_floating(app, false);
        return true;
    }
    return false;  // "settings" closes for good
}

boost::asio::awaitable<void> refresh_account_at_start(std::shared_ptr<App> app) {
    co_await app->state().account->refresh_me(app->account_emitter());
}

// The status ticker (service status, session time, auto-stop, tray refresh), started last. It runs
// until the handle goes, at the end of the program.
// A test build started by a benchmark with VEXORANDEL_BENCH_RUN set reports a made-up run instead of
// the pipeline's: "moving" has its levels and counters change at every tick as a speaking run's do,
// "still" repeats one status. The pages' cost of a status is then measured without devices or service.
TickerOptions ticker_options() {
    TickerOptions options;
    if constexpr (automation_build) {
        const char* kind = std::getenv("VEXORANDEL_BENCH_RUN");
        const std::string_view mode = kind ? kind : "";
        if (mode != "moving" && mode != "still") return options;
        options.directions = [moving = mode == "moving", tick = std::uint64_t{0}](AppState&) mutable {
            DirectionSample sample;
            sample.running = true;
            for (const pipeline::Side side : {pipeline::Side::mine, pipeline::Side::theirs}) {
                pipeline::DirectionStatus status = pipeline::initial_status(side);
                status.connected = true;
                status.state = pipeline::DirectionState::listening;
                if (moving) {
                    status.input_level = static_cast<float>((tick * 37) % 100) / 100.0f;
                    status.output_level = static_cast<float>((tick * 53) % 100) / 100.0f;
                    status.sent_packets = tick;
                    status.speech_buffered_ms = static_cast<float>(tick % 7) * 20.0f;
                }
                sample.statuses.push_back(status);
            }
            ++tick;
            return sample;
        };
    }
    return options;
}

std::unique_ptr<TickerThread> start_status_ticker(const std::shared_ptr<App>& app) {
    return std::make_unique<TickerThread>(app, ticker_options());
}

std::filesystem::path program_folder() {
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : exe.parent_path();
}

// Every window shows the program's own icon, in all its sizes, without an installed icon theme.
void set_default_window_icon() {
    GList* icons = nullptr;
    for (const ProgramIcon& icon : program_icons()) {
        GInputStream* stream =
            g_memory_input_stream_new_from_data(icon.png.data(), static_cast<gssize>(icon.png.size()), nullptr);
        if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr))
            icons = g_list_append(icons, pixbuf);
        g_object_unref(stream);
    }
    if (!icons) {
        base::log_warn(log_target, "the program's icon could not be read; windows have none");
        return;
    }
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

std::string current_folder() {
    std::error_code error;
    return std::filesystem::current_path(error).string();
}

struct Shell {
    std::shared_ptr<GtkUiThread> ui;
    std::shared_ptr<GtkWindowHost> windows;
    std::shared_ptr<App> app;
    std::optional<SingleInstance> instance;
    std::weak_ptr<App> started;  // set once the windows exist; a second start shows main then
};

int run(int argc, char** argv) {
    const auto started_at = std::chrono::steady_clock::now();
    clear_inspector_listeners();
    prepare_engine_environment();
    const std::vector<std::string> args(argv + 1, argv + argc);

    // WM_CLASS "vexorandel": desktops match the windows to the installed vexorandel.desktop.
    g_set_prgname("vexorandel");
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        return fail_start("cannot open the X11 display (is DISPLAY set and reachable?)");
    }
    g_set_application_name("Vexorandel");
    set_default_window_icon();

    Shell shell;
    shell.ui = std::make_shared<GtkUiThread>();

    // A second start hands its arguments to the running program and ends here; the running one
    // brings its main window to the front (the arguments ask for nothing more).
    if (auto folder = runtime_folder()) {
        auto on_second_start = [ui = shell.ui, shell_ptr = &shell](SecondStart) {
            ui->post([shell_ptr] {
                if (auto app = shell_ptr->started.lock()) show_main(*app);
            });
        };
        // A program that is quitting stops answering and lets its lock go within the quit bound:
        // a start meanwhile waits that long for the lock before it gives up.
        const SingleInstanceOptions options{.reach_timeout = quit_finish_limit + std::chrono::seconds(3)};
        auto claimed =
            SingleInstance::claim(*folder, SecondStart{args, current_folder()}, std::move(on_second_start), options);
        if (!claimed) {
            // Refused: a second full program would mean two trays, two tickers and two writers of
            // one settings file. The reason goes to the log as well as to standard error.
            const std::string reason = "cannot start: the single-instance guard failed: " + claimed.error().one_line();
            if (auto logs = log_folder()) (void)init_file_log(*logs);
            base::log_error(log_target, "{}", reason);
            return fail_start(reason);
        }
        if (claimed->role() == SingleInstance::Role::handed_over) {
            return 0;
        } else {
            shell.instance.emplace(std::move(*claimed));
        }
    }

    // 1. The log, when its folder is known; without it the program runs unlogged.
    if (auto logs = log_folder()) (void)init_file_log(*logs);

    // 2. The settings path; without a configuration folder nothing could be saved.
    const base::Result<std::filesystem::path> settings_path = settings_file();
    if (!settings_path) {
        return fail_start("cannot start: the configuration folder is unknown: " + settings_path.error().one_line());
    }

    // 3. Settings: a missing or broken file gives the defaults. Temporaries of a save that was
    // killed half-way are cleared (this is the only instance from here on).
    const Settings settings = load_settings(*settings_path);
    remove_stale_settings_temporaries(*settings_path);

    // 4. The application and its ports. The tray, hotkeys and start-at-login ports are added by
    // their own pieces; the code that uses them copes with their absence.
    WebKitWebContext* context = make_web_context();
    shell.windows = std::make_shared<GtkWindowHost>(
        shell.ui, context,
        GtkWindowHost::Options{.automation = automation_build,
                               .title_suffix = trial_build ? std::string(trial_title) : ""});
    if constexpr (automation_build) {
        allow_automation(context, [windows = shell.windows.get()] { return windows->view(main_window); });
    }
    g_object_unref(context);

    AppPorts ports;
    ports.ui = shell.ui;
    ports.windows = shell.windows;
    ports.dialogs = std::make_shared<GtkDialogs>(
        shell.ui, [windows = shell.windows.get()] { return windows->window(main_window); });
    ports.opener = std::make_shared<GioOpener>(engine_variables_set());
    ports.autostart = std::make_shared<XdgAutostart>(default_autostart_entry(), running_program_path());
    // The tray and the hotkeys act on the program once it runs (their events come from the main loop).
    const AppLookup running = [shell_ptr = &shell] { return shell_ptr->started.lock(); };
    ports.hotkeys = make_hotkeys(running);
    // The tray's icons are drawn into the runtime folder, where the tray host reads them.
    {
        const auto folder = runtime_folder();
        if (!folder) return fail_start("error while running Vexorandel: " + folder.error().one_line());
        auto tray = GtkTray::create(shell.ui, settings, tray_actions(running), {.icon_folder = *folder / "tray"});
        if (!tray) return fail_start("error while running Vexorandel: " + tray.error().one_line());
        ports.tray = *tray;
    }
    ports.webview_version =
        fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
    ports.program_dir = program_folder();
    ports.on_quitting = [shell_ptr = &shell] {
        if (shell_ptr->instance) shell_ptr->instance->stop_accepting();
    };
    shell.app = std::make_shared<App>(std::move(ports));
    App& app = *shell.app;

    // 5. The pipeline.
    auto pipeline = pipeline::new_pipeline();
    if (!pipeline) return fail_start("error while running Vexorandel: " + pipeline.error().one_line());

    // 6. The shared state, with the remembered login if there is one.
    // A login the user asked to forget that the keyring kept (locked) is never signed in again.
    auto keyring =
        std::make_shared<ForgetMarkedStore>(std::make_shared<LibsecretStore>(), forget_mark_path(*settings_path));
    auto account = init_account(account_client(), std::move(keyring), app.long_pool());
    app.set_state(std::make_unique<AppState>(*settings_path, std::move(account), std::move(*pipeline), settings));

    // 7. The windows: "main" and "floating" now, "settings" on demand. Main is shown below, after
    // the start-minimised rule has been applied, so that it never flashes up.
    shell.windows->attach(shell.app, [&app](std::string_view label) { return on_close_requested(app, label); });
    for (std::string_view label : {main_window, floating_window}) {
        if (auto made = shell.windows->create(label, false); !made) {
            return fail_start("error while running Vexorandel: " + made.error().one_line());
        }
    }

    // How long a start takes until the user sees the page; scripts/bench reads this line.
    shell.windows->on_first_paint(main_window, [started_at] {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
        base::log_info(log_target, "main page first painted {} ms after start", elapsed.count());
    });

    // 8. The tray was built with the ports above: the ticker and the settings reach it through them.

    // 9. Hotkeys; a key that cannot be grabbed is reported in its status only.
    if (auto hotkeys = app.ports().hotkeys) (void)hotkeys->apply(settings);

    // 10. "--minimized" (the start-at-login entry) keeps main hidden, but only once the set-up
    // wizard has been finished: before that the user has nothing else to reach it by.
    if (!(has_minimized_flag(args) && settings.onboarding_done)) {
        gtk_window_present(shell.windows->window(main_window));
    } else {
        // No window maps, so the launcher's start-up notice is ended here.
        gdk_notify_startup_complete();
        // Hidden with no tray host to show the icon, main could never be found again. The host is
        // known only once the session bus has answered, so this is decided a moment later.
        g_timeout_add(
            tray_host_settle_ms,
            +[](gpointer data) -> gboolean {
                auto* shell = static_cast<Shell*>(data);
                const auto& tray = shell->app->ports().tray;
                if (tray && !tray->has_host()) {
                    base::log_warn(log_target, "no tray host shows the icon: the main window is shown after all");
                    show_main(*shell->app);
                }
                return G_SOURCE_REMOVE;
            },
            &shell);
    }

    // 11. Refresh a remembered account in the background.
    boost::asio::co_spawn(app.runtime(), refresh_account_at_start(shell.app), boost::asio::detached);

    // 12. The status ticker, last. Without its thread nothing would show the run or stop it at
    // its limit: the program does not start.
    std::unique_ptr<TickerThread> ticker;
    try {
        ticker = start_status_ticker(shell.app);
    } catch (const std::system_error& e) {
        return fail_start(std::string("error while running Vexorandel: cannot start the status thread: ") + e.what());
    }

    shell.started = shell.app;
    // A polite termination quits like the tray's "quit" does.
    g_unix_signal_add(
        SIGTERM,
        +[](gpointer data) -> gboolean {
            quit_app(*static_cast<App*>(data));
            return G_SOURCE_REMOVE;
        },
        &app);
    g_unix_signal_add(
        SIGINT,
        +[](gpointer data) -> gboolean {
            quit_app(*static_cast<App*>(data));
            return G_SOURCE_REMOVE;
        },
        &app);

    gtk_main();

    ticker.reset();  // before the windows go: it reaches them every tick
    const int code = shell.windows->exit_code().value_or(0);
    shell.windows->destroy_all();
    app.shutdown();
    return code;
}

}  // namespace
}  // namespace vx::desktop::gtk

int main(int argc, char** argv) { return vx::desktop::gtk::run(argc, argv); }
