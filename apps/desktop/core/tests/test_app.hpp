#pragma once
// What the core's tests share: recording fakes of the ports, a UI thread of their own, an event
// recorder standing for the windows, and an App built around them.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "account/billing_client.hpp"
#include "apps/desktop/core/app.hpp"
#include "apps/desktop/core/dispatcher.hpp"
#include "apps/desktop/model/tests/memory_credential_store.hpp"
#include "pipeline/pipeline.hpp"

namespace vx::desktop::test {

// Runs posted jobs in order on one thread, as the GTK main loop does in the program.
class ThreadUi final : public UiThread {
public:
    ThreadUi();
    ~ThreadUi() override;
    void post(std::move_only_function<void()> job) override;
    bool is_current() const override { return std::this_thread::get_id() == thread_.get_id(); }
    // Runs `job` on the UI thread and waits for it.
    void run(std::move_only_function<void()> job);

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// Records every window operation as "op label" (sizes as "size floating 560x116").
class RecordingWindows final : public WindowHost {
public:
    bool exists(std::string_view label) override;
    void show(std::string_view label) override { record("show", label); }
    void hide(std::string_view label) override { record("hide", label); }
    void unminimize(std::string_view label) override { record("unminimize", label); }
    void focus(std::string_view label) override { record("focus", label); }
    void set_inner_size(std::string_view label, int width, int height) override;
    void open_settings_window() override;
    void request_close(std::string_view label) override { record("close", label); }
    void start_dragging(std::string_view label) override { record("drag", label); }
    void request_exit(int code) override;

    std::vector<std::string> calls() const;
    void clear();
    void set_exists(std::string_view label, bool exists);
    std::optional<int> exit_code() const;

private:
    void record(std::string_view op, std::string_view label);
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> existing_{"main", "floating"};
    std::vector<std::string> calls_;
    std::optional<int> exit_code_;
};

struct RecordedEvent {
    std::string name;
    std::string payload;
    bool operator==(const RecordedEvent&) const = default;
};

// Stands for one window: keeps every event and every reply, in the order they were delivered.
class EventRecorder final : public EventSink {
public:
    bool deliver(std::string_view name, const std::string& payload_json) override;
    void add_reply(std::string reply_text);

    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> events_named(std::string_view name) const;
    // Events and replies together, replies recorded with the name "reply".
    std::vector<RecordedEvent> log() const;
    bool wait_for(std::function<bool(const std::vector<RecordedEvent>&)> done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedEvent> log_;
};

struct TestAppOptions {
    std::filesystem::path settings_path;  // empty: a fresh temporary folder
    Settings settings = default_settings();
    std::optional<account::BillingClient> billing;  // empty: an address where nothing listens
    pipeline::PipelineOptions pipeline;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    // When set, the account uses this store instead of `store` (e.g. the Secret Service).
    std::shared_ptr<CredentialStore> credential_store;
};

// An App with the recording fakes; `events` is registered as the window "main".
struct TestApp {
    std::shared_ptr<App> app;
    std::shared_ptr<ThreadUi> ui;
    std::shared_ptr<RecordingWindows> windows;
    std::shared_ptr<EventRecorder> events;
    std::filesystem::path folder;  // removed at the end when it was made here

    TestApp() = default;
    TestApp(TestApp&&) = default;
    // Shuts the replaced app down first, as its destructor would.
    TestApp& operator=(TestApp&& other) noexcept;
    ~TestApp();

    AppState& state() { return app->state(); }
    // Dispatches on the UI thread as the bridge does; the reply text arrives through the recorder
    // too. Waits for the answer (at most `timeout`) and returns it, or "" when none came.
    std::string call(std::string name, nlohmann::json args = nlohmann::json::object(), std::string window = "main",
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    void release();
};

// Other ports (hotkeys, autostart, dialogs, opener, tray) stay empty unless set in `ports`.
TestApp make_test_app(TestAppOptions options = {}, AppPorts ports = {});

}  // namespace vx::desktop::test
