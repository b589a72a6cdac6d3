#pragma once
// The application handle that every command body, action and shell handler receives: the shared
// state, the event hub, the runtime and blocking pool, and the platform ports. It lives until the
// process ends; tasks hold it through shared_from_this.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/core/app_state.hpp"
#include "apps/desktop/core/events.hpp"
#include "apps/desktop/core/runtime.hpp"
#include "apps/desktop/core/shell_ports.hpp"
#include "apps/desktop/core/ui_thread.hpp"
#include "apps/desktop/core/window_host.hpp"
#include "base/blocking_pool.hpp"

namespace vx::desktop {

struct AppPorts {
    std::shared_ptr<UiThread> ui;
    std::shared_ptr<WindowHost> windows;
    std::shared_ptr<HotkeyPort> hotkeys;
    std::shared_ptr<AutostartPort> autostart;
    std::shared_ptr<DialogPort> dialogs;
    std::shared_ptr<OpenerPort> opener;
    std::shared_ptr<TrayPort> tray;
    // Facts the shell reports: the web view's version ("2.50.4") and the folder of the running
    // program, where the installed helper programs sit beside it.
    std::optional<std::string> webview_version;
    std::filesystem::path program_dir;
    // Called once as quitting begins, on the thread that asked: the shell stops answering second
    // starts, which would otherwise be handed to a program that is about to end.
    std::function<void()> on_quitting;
};

class App : public std::enable_shared_from_this<App> {
public:
    // The runtime and the pool are made first: the account's tasks and pool jobs need them.
    App(AppPorts ports, std::size_t runtime_threads = 2);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Set once by the start-up, before any window or command exists.
    void set_state(std::unique_ptr<AppState> state) { state_ = std::move(state); }
    AppState& state() { return *state_; }

    EventHub& events() { return events_; }
    // Serialises nothing; an emission that reaches no window is dropped. An event whose news a
    // status shows as well (a run's start or end, the floating bar, the account) rings the status
    // bell, so that the windows get that status without waiting for the ticker's next idle tick.
    bool emit(std::string_view name, const std::string& payload_json);
    // Emits "account-changed" with the snapshot.
    AccountEmitter account_emitter();

    boost::asio::any_io_executor runtime() { return runtime_.executor(); }
    // Short blocking work: files, child processes, device listings, opening and closing streams.
    base::BlockingPool& pool() { return pool_; }
    // Work that waits on a person or a sound: dialogs, keyring prompts, playback, the elevated
    // set-up. A lane of its own that grows as needed, so that short jobs (a logout, a sound test's
    // recording) never queue behind these, nor these behind each other.
    base::BlockingPool& long_pool() { return long_pool_; }
    const AppPorts& ports() const { return ports_; }

    // Stops the runtime and the pool; pending tasks are destroyed. Tests call it at their end; the
    // program leaves it to the process exit.
    void shutdown();

private:
    AppPorts ports_;
    EventHub events_;
    base::BlockingPool pool_;
    base::BlockingPool long_pool_;
    AppRuntime runtime_;
    std::unique_ptr<AppState> state_;
};

}  // namespace vx::desktop
