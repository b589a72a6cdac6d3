#include "apps/desktop/gtk/window_host.hpp"

#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "apps/desktop/core/actions.hpp"
#include "apps/desktop/core/dispatcher.hpp"
#include "apps/desktop/gtk/page_message.hpp"
#include "base/log.hpp"

namespace vx::desktop::gtk {
namespace {

constexpr std::string_view log_target = "vexorandel_desktop::windows";

// clang-format off
constexpr std::array<WindowSpec, 3> specs{{
    {.label = "main", .page = "index.html#/", .title = "Vexorandel",
     .width = 980, .height = 720, .min_width = 820, .min_height = 600, .centred = true},
    {.label = "floating", .page = "index.html#/floating", .title = "Vexorandel 悬浮条",
     .width = 560, .height = 116, .resizable = false, .decorated = false, .transparent = true,
     .keep_above = true, .in_taskbar = false, .focus_on_map = false},
    {.label = "settings", .page = "index.html#/settings", .title = "Vexorandel 设置",
     .width = 860, .height = 640, .min_width = 760, .min_height = 560},
}};
// clang-format on

// The theme's window colour, so that a window shows no white flash in a dark theme before its
// page has painted.
GdkRGBA theme_window_colour(GtkWidget* window) {
    GdkRGBA colour{1.0, 1.0, 1.0, 1.0};
    GtkStyleContext* style = gtk_widget_get_style_context(window);
    if (!gtk_style_context_lookup_color(style, "theme_bg_color", &colour)) {
        gtk_style_context_lookup_color(style, "bg_color", &colour);
    }
    return colour;
}

// Minimum and maximum both `width` x `height`: the window manager offers no resizing.
void fix_size(GtkWindow* window, int width, int height) {
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = width;
    geometry.min_height = geometry.max_height = height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// WebKit turns every page message, reply and script result into a value of one JavaScript context
// that the whole process shares, and tears that context down once it has gone 10 s unused. With
// WebKitGTK 2.50 that teardown, 10 s after a busy run's page traffic stops, has crashed the
// program: JSC::VM::~VM met a freed string in the context's table of shared strings (a
// segmentation fault, or memory of another owner written to, such as a cairo surface's reference
// count). Our replies are made in the context their message came in, seconds later at times, and
// a reply made in a context WebKit has let go of mixes two script engines' strings. A call that does
// nothing, well within those 10 s, keeps the one context in use for as long as the program runs.
constexpr guint script_context_keep_seconds = 3;

bool is_minimized(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    return gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED);
}

// Calls `body` as a function in the page of `view` when that page is one of the program's own;
// what it returns is dropped. A page that cannot run it yet (still loading, no receiver) simply
// misses the call. `arguments` (a{sv}, floating) is consumed either way.
void call_in_own_page(WebKitWebView* view, const char* body, GVariant* arguments) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!uri || !is_app_origin(uri)) {
        if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
        return;
    }
    webkit_web_view_call_async_javascript_function(
        view, body, -1, arguments, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
        },
        nullptr);
}

}  // namespace

const WindowSpec* window_spec(std::string_view label) {
    for (const auto& spec : specs) {
        if (spec.label == label) return &spec;
    }
    return nullptr;
}

// One window's ordered way to its page. Events and replies are both posted to the main thread's
// single queue, so they reach the page in the order they were handed over.
class WindowSink final : public EventSink, public std::enable_shared_from_this<WindowSink> {
public:
    explicit WindowSink(std::shared_ptr<GtkUiThread> ui) : ui_(std::move(ui)) {}

    void attach(WebKitWebView* view) { view_ = view; }  // main thread
    void detach() {                                     // main thread
        open_ = false;
        view_ = nullptr;
    }

    bool deliver(std::string_view name, const std::string& payload_json) override {
        if (!open_) return false;
        ui_->post([self = shared_from_this(), name = std::string(name), payload = payload_json] {
            self->send_event(name, payload);
        });
        // A page that is still loading simply misses the event; that is not a failure.
        return true;
    }

    // The reply text goes back as a JS string through the message's own reply handle.
    void reply(WebKitScriptMessageReply* reply, JSCContext* js, std::string text) {
        ui_->post([reply, js, text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            g_object_unref(js);
            webkit_script_message_reply_unref(reply);
        });
    }

private:
    void send_event(const std::string& name, const std::string& payload) {
        if (!view_) return;
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert_value(&arguments, "name", g_variant_new_string(name.c_str()));
        g_variant_dict_insert_value(&arguments, "payload", g_variant_new_string(payload.c_str()));
        // Name and payload travel as arguments; neither is ever part of the script text. A page of
        // another origin (never loaded by the program) hears nothing; one that has not installed
        // its receiver yet reads the current state itself when it starts.
        call_in_own_page(view_, "window.__vexorandelEvent(name, payload)", g_variant_dict_end(&arguments));
    }

    std::shared_ptr<GtkUiThread> ui_;
    std::atomic<bool> open_{true};
    WebKitWebView* view_ = nullptr;
};

struct GtkWindowHost::Entry {
    GtkWindowHost* host = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::shared_ptr<WindowSink> sink;
    std::chrono::steady_clock::time_point last_crash{};
    int recent_crashes = 0;
};

struct HostSignals {
    using Entry = GtkWindowHost::Entry;

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* entry = static_cast<Entry*>(data);
        return entry->host->handle_close(*entry) ? TRUE : FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* entry = static_cast<Entry*>(data);
        entry->host->forget(entry);
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* entry = static_cast<Entry*>(data);
        entry->host->on_page_message(*entry, value, reply);
        return TRUE;
    }

    // Only the program's own pages, in every frame; everything else (links, redirects, frames of
    // other origins) stays where it is.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* entry = static_cast<Entry*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        const std::string_view target = uri ? uri : "";
        // Test builds let WebDriver open a blank page, to show that a foreign page hears nothing.
        const bool blank_for_test = entry->host->options_.automation && target == "about:blank";
        if (is_app_origin(target) || blank_for_test) {
            webkit_policy_decision_use(decision);
        } else {
            base::log_warn(log_target, "refused navigation of window {} away from the program's pages", entry->label);
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // No browser menu (reload, back, open link) over the program's own page; text fields keep
    // theirs for cut, copy and paste.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
        return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
    }

    // A page engine that died leaves a blank window; the page starts afresh instead.
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        auto* entry = static_cast<Entry*>(data);
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory";
        // A page that brings its engine down again and again is not loaded for ever.
        const auto now = std::chrono::steady_clock::now();
        entry->recent_crashes = now - entry->last_crash < std::chrono::minutes(1) ? entry->recent_crashes + 1 : 1;
        entry->last_crash = now;
        if (entry->recent_crashes > 3) {
            base::log_error(log_target, "the page of window {} stopped ({}) too often; it stays empty", entry->label,
                            why);
            return;
        }
        base::log_warn(log_target, "the page of window {} stopped ({}); loading it again", entry->label, why);
        const std::string uri = app_page_uri(window_spec(entry->label)->page);
        webkit_web_view_load_uri(view, uri.c_str());
    }

    // Test builds: WebDriver closes windows through the view.
    static void on_view_close(WebKitWebView*, gpointer data) {
        auto* entry = static_cast<Entry*>(data);
        gtk_widget_destroy(entry->window);
    }
};

GtkWindowHost::GtkWindowHost(std::shared_ptr<GtkUiThread> ui, WebKitWebContext* context, Options options)
    : ui_(std::move(ui)), context_(WEBKIT_WEB_CONTEXT(g_object_ref(context))), options_(options) {}

GtkWindowHost::~GtkWindowHost() {
    stop_keeping_script_context();
    destroy_all();
    g_object_unref(context_);
}

void GtkWindowHost::attach(std::weak_ptr<App> app, CloseHandler on_close) {
    app_ = std::move(app);
    on_close_ = std::move(on_close);
}

base::Status GtkWindowHost::create(std::string_view label, bool visible) {
    const WindowSpec* spec = window_spec(label);
    if (!spec) return base::fail("no window is called " + std::string(label));
    if (find(label)) return base::fail("the window " + std::string(label) + " exists already");

    auto entry = std::make_unique<Entry>();
    entry->host = this;
    entry->label = std::string(label);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return base::fail("GTK could not create the window " + std::string(label));
    entry->window = window;
    GtkWindow* gwindow = GTK_WINDOW(window);
    const std::string title = std::string(spec->title) + options_.title_suffix;
    gtk_window_set_title(gwindow, title.c_str());
    gtk_window_set_default_size(gwindow, spec->width, spec->height);
    if (!spec->resizable) {
        // The user cannot resize it (minimum = maximum), but the program still can: GTK's own
        // "not resizable" would pin it to the page's requested size.
        fix_size(gwindow, spec->width, spec->height);
    } else if (spec->min_width > 0) {
        GdkGeometry geometry{};
        geometry.min_width = spec->min_width;
        geometry.min_height = spec->min_height;
        gtk_window_set_geometry_hints(gwindow, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(gwindow, spec->decorated);
    gtk_window_set_keep_above(gwindow, spec->keep_above);
    gtk_window_set_skip_taskbar_hint(gwindow, !spec->in_taskbar);
    gtk_window_set_skip_pager_hint(gwindow, !spec->in_taskbar);
    gtk_window_set_focus_on_map(gwindow, spec->focus_on_map);
    if (spec->centred) gtk_window_set_position(gwindow, GTK_WIN_POS_CENTER);
    if (spec->transparent) {
        // Only what the page draws is visible; needs a visual with alpha.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
            gtk_widget_set_visual(window, rgba);
        }
        gtk_widget_set_app_paintable(window, TRUE);
    }

    entry->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(entry->content, "vexorandel", nullptr);
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, "enable-write-console-messages-to-stdout",
        options_.automation ? TRUE : FALSE,
        // The pages are small, local and static: drawing them in software keeps the web process
        // free of a GL driver and its buffers (about 150 MB), with no visible difference.
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    // Every window after the first shares the first one's web process: one page engine for the
    // program instead of one per window.
    Entry* first = entries_.empty() ? nullptr : entries_.begin()->second.get();
    if (first) {
        // It inherits the web context and whether automation controls it.
        entry->view =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first->view, "user-content-manager",
                                         entry->content, "settings", settings, nullptr));
    } else {
        entry->view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", entry->content, "settings", settings,
            "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
    }
    g_object_unref(settings);
    GtkWidget* view = GTK_WIDGET(entry->view);
    const GdkRGBA background = spec->transparent ? GdkRGBA{0, 0, 0, 0} : theme_window_colour(window);
    webkit_web_view_set_background_color(entry->view, &background);
    // Files dropped on a window are not opened as pages.
    gtk_drag_dest_unset(view);
    gtk_container_add(GTK_CONTAINER(window), view);

    Entry* raw = entry.get();
    g_signal_connect(entry->content, "script-message-with-reply-received::vexorandel",
                     G_CALLBACK(HostSignals::on_message), raw);
    g_signal_connect(entry->view, "decide-policy", G_CALLBACK(HostSignals::on_decide_policy), raw);
    g_signal_connect(entry->view, "create", G_CALLBACK(HostSignals::on_create), raw);
    g_signal_connect(entry->view, "context-menu", G_CALLBACK(HostSignals::on_context_menu), raw);
    g_signal_connect(entry->view, "web-process-terminated", G_CALLBACK(HostSignals::on_web_process_terminated), raw);
    if (options_.automation) g_signal_connect(entry->view, "close", G_CALLBACK(HostSignals::on_view_close), raw);
    g_signal_connect(window, "delete-event", G_CALLBACK(HostSignals::on_delete), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(HostSignals::on_destroy), raw);

    entry->sink = std::make_shared<WindowSink>(ui_);
    entry->sink->attach(entry->view);
    if (auto app = app_.lock()) app->events().add(entry->label, entry->sink);

    const std::string uri = app_page_uri(spec->page);
    webkit_web_view_load_uri(entry->view, uri.c_str());
    gtk_widget_show(view);
    if (visible) gtk_window_present(gwindow);

    {
        std::lock_guard lock(labels_mutex_);
        labels_.insert(entry->label);
    }
    const bool first_window = entries_.empty();
    entries_.emplace(entry->label, std::move(entry));
    if (first_window) keep_script_context_in_use();
    return {};
}

void GtkWindowHost::keep_script_context_in_use() {
    if (script_context_keeper_) return;
    script_context_keeper_ = g_timeout_add_seconds(
        script_context_keep_seconds,
        +[](gpointer data) -> gboolean {
            auto* host = static_cast<GtkWindowHost*>(data);
            // The main window lives as long as the program; any other page does as well.
            Entry* entry = host->find(main_window);
            if (!entry && !host->entries_.empty()) entry = host->entries_.begin()->second.get();
            if (entry) call_in_own_page(entry->view, "return null;", nullptr);
            return G_SOURCE_CONTINUE;
        },
        this);
}

void GtkWindowHost::stop_keeping_script_context() {
    if (script_context_keeper_) g_source_remove(script_context_keeper_);
    script_context_keeper_ = 0;
}

GtkWindowHost::Entry* GtkWindowHost::find(std::string_view label) const {
    auto it = entries_.find(label);
    return it == entries_.end() ? nullptr : it->second.get();
}

GtkWindow* GtkWindowHost::window(std::string_view label) const {
    Entry* entry = find(label);
    return entry ? GTK_WINDOW(entry->window) : nullptr;
}

WebKitWebView* GtkWindowHost::view(std::string_view label) const {
    Entry* entry = find(label);
    return entry ? entry->view : nullptr;
}

void GtkWindowHost::forget(Entry* entry) {
    // The label goes first: what the page was still starting sees the window gone once it is done,
    // and ends it itself, or it was stored already and the release below ends it.
    {
        std::lock_guard lock(labels_mutex_);
        labels_.erase(entry->label);
    }
    if (auto app = app_.lock()) {
        app->events().remove(entry->label);
        release_window_holds(*app, entry->label);
    }
    entry->sink->detach();
    // The content manager may outlive the view for a moment; it must not call into a freed entry.
    g_signal_handlers_disconnect_by_data(entry->content, entry);
    g_object_unref(entry->content);
    auto it = entries_.find(entry->label);
    if (it != entries_.end() && it->second.get() == entry) entries_.erase(it);
}

namespace {

struct FirstPaint {
    std::function<void()> painted;
    GtkWidget* window = nullptr;
    gulong load_handler = 0;
};

void after_paint(GdkFrameClock* clock, gpointer data) {
    auto* wait = static_cast<FirstPaint*>(data);
    g_signal_handlers_disconnect_by_data(clock, wait);
    wait->painted();
    delete wait;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* wait = static_cast<FirstPaint*>(data);
    g_signal_handler_disconnect(view, wait->load_handler);
    GdkFrameClock* clock = gtk_widget_get_frame_clock(wait->window);
    if (!clock) {  // not shown: it has no frames to wait for
        delete wait;
        return;
    }
    g_signal_connect(clock, "after-paint", G_CALLBACK(after_paint), wait);
    gtk_widget_queue_draw(wait->window);
}

}  // namespace

void GtkWindowHost::on_first_paint(std::string_view label, std::function<void()> painted) {
    Entry* entry = find(label);
    if (!entry) return;
    auto* wait = new FirstPaint{std::move(painted), entry->window, 0};
    wait->load_handler = g_signal_connect(entry->view, "load-changed", G_CALLBACK(on_load_changed), wait);
}

void GtkWindowHost::destroy_all() {
    stop_keeping_script_context();
    while (!entries_.empty()) gtk_widget_destroy(entries_.begin()->second->window);
}

std::optional<int> GtkWindowHost::exit_code() const {
    const int code = exit_code_.load();
    return code < 0 ? std::nullopt : std::optional<int>(code);
}

bool GtkWindowHost::handle_close(Entry& entry) {
    if (on_close_) return on_close_(entry.label);
    return false;
}

void GtkWindowHost::on_page_message(Entry& entry, JSCValue* value, WebKitScriptMessageReply* reply) {
    // Only the program's own pages are answered. A foreign page gets WebKit's automatic empty
    // reply: no command runs and nothing of ours reaches it.
    const char* uri = webkit_web_view_get_uri(entry.view);
    if (!uri || !is_app_origin(uri)) {
        base::log_warn(log_target, "ignored a command message from a foreign page in window {}", entry.label);
        return;
    }
    auto app = app_.lock();
    if (!app) return;

    webkit_script_message_reply_ref(reply);
    auto* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    std::shared_ptr<WindowSink> sink = entry.sink;
    ReplySlot slot([sink, reply, js](std::string text) mutable { sink->reply(reply, js, std::move(text)); });

    base::Result<PageCall> page_call = base::fail("the message is not a text");
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        page_call = parse_page_call(text ? text : "");
        g_free(text);
    }
    if (!page_call) {
        slot.reject(Rejection::text("malformed command message: " + page_call.error().one_line()));
        return;
    }
    dispatch(*app, Call{std::move(page_call->cmd), Payload(std::move(page_call->args)), entry.label, std::move(slot)});
}

bool GtkWindowHost::exists(std::string_view label) {
    std::lock_guard lock(labels_mutex_);
    return labels_.contains(label);
}

void GtkWindowHost::with_window(std::string_view label, std::function<void(Entry&)> op) {
    // Always through the queue, also on the main thread: an operation asked for inside a page's
    // message handler must not destroy or re-map that page's view under it.
    ui_->post([this, label = std::string(label), op = std::move(op)] {
        if (Entry* entry = find(label)) op(*entry);
    });
}

void GtkWindowHost::show(std::string_view label) {
    with_window(label, [](Entry& entry) {
        // A window already shown (also a minimised one) stays as it is; restoring is unminimize's.
        if (gtk_widget_get_visible(entry.window)) return;
        GtkWindow* window = GTK_WINDOW(entry.window);
        if (gtk_window_get_focus_on_map(window)) {
            gtk_window_present(window);
        } else {
            gtk_widget_show(entry.window);
        }
    });
}

void GtkWindowHost::hide(std::string_view label) {
    with_window(label, [](Entry& entry) { gtk_widget_hide(entry.window); });
}

void GtkWindowHost::unminimize(std::string_view label) {
    with_window(label, [](Entry& entry) { gtk_window_deiconify(GTK_WINDOW(entry.window)); });
}

void GtkWindowHost::focus(std::string_view label) {
    with_window(label, [](Entry& entry) {
        // Presenting a minimised window would restore it; focusing leaves that to unminimize.
        if (!gtk_widget_get_visible(entry.window) || is_minimized(entry.window)) return;
        gtk_window_present(GTK_WINDOW(entry.window));
    });
}

void GtkWindowHost::set_inner_size(std::string_view label, int width, int height) {
    with_window(label, [width, height](Entry& entry) {
        if (!window_spec(entry.label)->resizable) fix_size(GTK_WINDOW(entry.window), width, height);
        gtk_window_resize(GTK_WINDOW(entry.window), width, height);
    });
}

void GtkWindowHost::open_settings_window() {
    ui_->post([this] {
        if (find(settings_window)) return;
        if (auto made = create(settings_window, true); !made) {
            base::log_warn(log_target, "the settings window could not be opened: {}", made.error().one_line());
        }
    });
}

void GtkWindowHost::request_close(std::string_view label) {
    with_window(label, [this](Entry& entry) {
        if (!handle_close(entry)) gtk_widget_destroy(entry.window);
    });
}

void GtkWindowHost::start_dragging(std::string_view label) {
    with_window(label, [](Entry& entry) {
        GdkDisplay* display = gtk_widget_get_display(entry.window);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        if (!pointer) return;
        gint x = 0;
        gint y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(entry.window), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    });
}

void GtkWindowHost::request_exit(int code) {
    int unset = -1;
    exit_code_.compare_exchange_strong(unset, code);
    ui_->post([] {
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

}  // namespace vx::desktop::gtk
