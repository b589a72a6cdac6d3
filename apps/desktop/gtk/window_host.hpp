#pragma once
// The program's windows: one GtkWindow with one WebKit view per label, the page bridge of each
// view and its event queue. The table of windows is owned and touched on the GTK main thread only;
// the WindowHost calls may come from any thread and are carried there in order.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/core/app.hpp"
#include "apps/desktop/core/window_host.hpp"
#include "apps/desktop/gtk/ui_thread.hpp"
#include "base/error.hpp"

namespace vx::desktop::gtk {

// How one window is made. Sizes are logical pixels of the page area.
struct WindowSpec {
    std::string_view label;
    std::string_view page;
    std::string_view title;
    int width = 0;
    int height = 0;
    int min_width = 0;  // 0: no minimum
    int min_height = 0;
    bool resizable = true;
    bool decorated = true;
    bool transparent = false;
    bool keep_above = false;
    bool in_taskbar = true;
    bool focus_on_map = true;
    bool centred = false;
};

// The three windows; nullptr for any other label.
const WindowSpec* window_spec(std::string_view label);

class WindowSink;

class GtkWindowHost final : public WindowHost {
public:
    // Runs on the main thread when a close is requested by the window manager or by the page;
    // true holds the close back (the window stays), false lets the window be destroyed.
    using CloseHandler = std::function<bool(std::string_view label)>;

    struct Options {
        bool automation = false;   // views controlled by WebDriver (test builds only)
        std::string title_suffix;  // after every window's title: a trial build says so
    };

    GtkWindowHost(std::shared_ptr<GtkUiThread> ui, WebKitWebContext* context, Options options);
    ~GtkWindowHost() override;
    GtkWindowHost(const GtkWindowHost&) = delete;
    GtkWindowHost& operator=(const GtkWindowHost&) = delete;

    // Before the first window: the app whose dispatcher answers the pages and whose hub carries
    // the events, and the close policy.
    void attach(std::weak_ptr<App> app, CloseHandler on_close);

    // Main thread. Builds the window of `label` with its page, shown or hidden.
    base::Status create(std::string_view label, bool visible);
    // Main thread. nullptr when there is no such window.
    GtkWindow* window(std::string_view label) const;
    WebKitWebView* view(std::string_view label) const;
    // Main thread. Calls `painted` once, on the main thread, at the first frame the window draws
    // after its page has loaded.
    void on_first_paint(std::string_view label, std::function<void()> painted);
    // Main thread. Destroys every window (at the end of the program).
    void destroy_all();
    // The code given to request_exit, once it has been asked for.
    std::optional<int> exit_code() const;

    bool exists(std::string_view label) override;
    void show(std::string_view label) override;
    void hide(std::string_view label) override;
    void unminimize(std::string_view label) override;
    void focus(std::string_view label) override;
    void set_inner_size(std::string_view label, int width, int height) override;
    void open_settings_window() override;
    void request_close(std::string_view label) override;
    void start_dragging(std::string_view label) override;
    void request_exit(int code) override;

    struct Entry;

private:
    // Posts `op` to run on the main thread with the window of `label`, if it still exists then.
    void with_window(std::string_view label, std::function<void(Entry&)> op);
    Entry* find(std::string_view label) const;
    void forget(Entry* entry);
    bool handle_close(Entry& entry);
    void on_page_message(Entry& entry, JSCValue* value, WebKitScriptMessageReply* reply);
    // Main thread. Keeps WebKit's shared script context of this process in use (see the .cpp).
    void keep_script_context_in_use();
    void stop_keeping_script_context();

    std::shared_ptr<GtkUiThread> ui_;
    WebKitWebContext* context_;
    Options options_;
    std::weak_ptr<App> app_;
    CloseHandler on_close_;
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;  // main thread only
    guint script_context_keeper_ = 0;                                     // main thread only

    mutable std::mutex labels_mutex_;
    std::set<std::string, std::less<>> labels_;  // mirror of entries_ for callers on other threads
    std::atomic<int> exit_code_{-1};

    friend struct HostSignals;
};

}  // namespace vx::desktop::gtk
