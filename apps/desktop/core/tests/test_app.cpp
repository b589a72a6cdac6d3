/*
 * Builds a complete App for tests and drives it the way a window would. A call is posted to a
 * private UI thread, dispatched there, and its reply goes first to the event recorder and then to
 * the waiting test. Window operations and events are only written down, each recorder under its
 * own mutex, because commands may finish on other threads. Tear-down has an order: the app is shut
 * down while its UI thread and folder still exist, and the folder goes last.
 */
#include "apps/desktop/core/tests/test_app.hpp"

#include <future>
#include <random>

#include <fmt/format.h>

namespace vx::desktop::test {

ThreadUi::ThreadUi() {
    thread_ = std::thread([this] {
        // The lock is held whenever the queue is looked at and released only while waiting or
        // while a job runs.
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // Reached with an empty queue only when stopping, so jobs posted before the destructor
            // still run before the thread ends.
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // A job may post further jobs; with the lock still held that would deadlock.
            lock.unlock();
            job();
            lock.lock();
        }
    });
}

// Must run on a thread other than the UI thread, since a thread cannot join itself.
ThreadUi::~ThreadUi() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ThreadUi::post(std::move_only_function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
}

void ThreadUi::run(std::move_only_function<void()> job) {
    // On the UI thread the job runs directly; posting it and waiting would block the very thread
    // that has to run it.
    if (is_current()) {
        job();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // The references stay valid because this function does not return before the job has signalled
    // that it is done.
    post([&] {
        job();
        done.set_value();
    });
    finished.wait();
}

bool RecordingWindows::exists(std::string_view label) {
    std::lock_guard lock(mutex_);
    return existing_.contains(label);
}

void RecordingWindows::set_inner_size(std::string_view label, int width, int height) {
    record("size", fmt::format("{} {}x{}", label, width, height));
}

void RecordingWindows::open_settings_window() {
    // record takes the same mutex, which is not recursive, so the lock for the other members is
    // taken only after it has returned.
    record("open", "settings");
    std::lock_guard lock(mutex_);
    existing_.insert("settings");
}

void RecordingWindows::request_exit(int code) {
    record("exit", std::to_string(code));
    std::lock_guard lock(mutex_);
    exit_code_ = code;
}

std::vector<std::string> RecordingWindows::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void RecordingWindows::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void RecordingWindows::set_exists(std::string_view label, bool exists) {
    std::lock_guard lock(mutex_);
    if (exists) {
        existing_.insert(std::string(label));
    } else {
        existing_.erase(std::string(label));
    }
}

std::optional<int> RecordingWindows::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

void RecordingWindows::record(std::string_view op, std::string_view label) {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("{} {}", op, label));
}

bool EventRecorder::deliver(std::string_view name, const std::string& payload_json) {
    {
        std::lock_guard lock(mutex_);
        log_.push_back({std::string(name), payload_json});
    }
    changed_.notify_all();
    return true;
}

void EventRecorder::add_reply(std::string reply_text) {
    {
        std::lock_guard lock(mutex_);
        log_.push_back({"reply", std::move(reply_text)});
    }
    changed_.notify_all();
}

std::vector<RecordedEvent> EventRecorder::events() const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& entry : log_) {
        // Replies share the log with events and are told apart by name alone, so an event that was
        // itself called "reply" would be left out too.
        if (entry.name != "reply") out.push_back(entry);
    }
    return out;
}

std::vector<RecordedEvent> EventRecorder::events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& entry : log_) {
        if (entry.name == name) out.push_back(entry);
    }
    return out;
}

std::vector<RecordedEvent> EventRecorder::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

bool EventRecorder::wait_for(std::function<bool(const std::vector<RecordedEvent>&)> done,
                             std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate runs with the mutex held: it must judge by the log it is given and not call
    // back into this recorder.
    return changed_.wait_for(lock, timeout, [&] { return done(log_); });
}

void EventRecorder::clear() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

TestApp::~TestApp() { release(); }

TestApp& TestApp::operator=(TestApp&& other) noexcept {
    if (this != &other) {
        release();
        app = std::move(other.app);
        ui = std::move(other.ui);
        windows = std::move(other.windows);
        events = std::move(other.events);
        // Emptying the other folder keeps its destructor from deleting the folder that now belongs
        // to this object.
        folder = std::exchange(other.folder, {});
    }
    return *this;
}

// Also runs on a moved-from or already released object, where the null app and empty folder make
// it do nothing.
void TestApp::release() {
    if (app) app->shutdown();
    app.reset();
    ui.reset();
    if (!folder.empty()) {
        // Taking an error code keeps a failed removal from throwing, which would end the program
        // when this is called from the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        folder.clear();
    }
}

std::string TestApp::call(std::string name, nlohmann::json args, std::string window,
                          std::chrono::milliseconds timeout) {
    // Shared with the reply slot, because an answer may still arrive after the wait has timed out
    // and this function has returned.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    Call call{std::move(name), Payload(std::move(args)), std::move(window),
              ReplySlot([answer, recorder = events](std::string text) {
                  // Recorded before the promise is set, so a test that has its answer also finds
                  // the reply in the log.
                  recorder->add_reply(text);
                  answer->set_value(std::move(text));
              })};
    ui->post([app = app, call = std::move(call)]() mutable { dispatch(*app, std::move(call)); });
    if (future.wait_for(timeout) != std::future_status::ready) return "";
    return future.get();
}

TestApp make_test_app(TestAppOptions options, AppPorts ports) {
    TestApp t;
    // With a settings path from the caller, folder stays empty and nothing is deleted at the end.
    if (options.settings_path.empty()) {
        std::random_device random;
        t.folder = std::filesystem::temp_directory_path() / fmt::format("vx-desktop-test-{:x}", random());
        std::filesystem::create_directories(t.folder);
        options.settings_path = t.folder / "settings.json";
    }
    t.ui = std::make_shared<ThreadUi>();
    t.windows = std::make_shared<RecordingWindows>();
    t.events = std::make_shared<EventRecorder>();
    // A port given by the caller wins. The recorder in the result is still made, but the app then
    // does not report to it.
    if (!ports.ui) ports.ui = t.ui;
    if (!ports.windows) ports.windows = t.windows;
    t.app = std::make_shared<App>(std::move(ports));
    // Port 9 (discard) on loopback: nothing listens, so every request fails as unreachable at once.
    auto billing = options.billing ? *options.billing : account::new_billing_client("http://127.0.0.1:9");
    std::shared_ptr<CredentialStore> store = options.credential_store;
    if (!store) store = options.store;
    auto account = init_account(std::move(billing), std::move(store), t.app->long_pool());
    auto pipeline = pipeline::new_pipeline(options.pipeline);
    if (!pipeline) throw std::runtime_error(pipeline.error().one_line());
    // The state can only be set now: its account needs the thread pool of the app that was made
    // above.
    t.app->set_state(std::make_unique<AppState>(options.settings_path, std::move(account), std::move(*pipeline),
                                                std::move(options.settings)));
    t.app->events().add("main", t.events);
    return t;
}

}  // namespace vx::desktop::test
