// The window table as GTK holds it, on a private X server: sizes, hints, visuals, backgrounds, what
// a window refuses, and the life of each label.
#include "apps/desktop/gtk/window_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/gtk/web_context.hpp"

namespace vx::desktop::gtk::test {
namespace {

class WindowHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_ = gtk_init_check(nullptr, nullptr); }

    void SetUp() override {
        if (!display_) GTEST_SKIP() << "no X display (the test runs under xvfb-run)";
        ui_ = std::make_shared<GtkUiThread>();
        WebKitWebContext* context = make_web_context();
        host_ = std::make_shared<GtkWindowHost>(ui_, context, GtkWindowHost::Options{});
        g_object_unref(context);
        host_->attach({}, [this](std::string_view label) {
            closes_.emplace_back(label);
            return label != settings_window;  // main and floating stay, as in the program
        });
    }

    void TearDown() override {
        if (host_) host_->destroy_all();
        host_.reset();
        drain();
    }

    // Runs the main loop until the queued window operations are done.
    void drain() {
        bool done = false;
        ui_->post([&] { done = true; });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    }

    static inline bool display_ = false;
    std::shared_ptr<GtkUiThread> ui_;
    std::shared_ptr<GtkWindowHost> host_;
    std::vector<std::string> closes_;
};

struct Expected {
    const char* label;
    const char* title;
    int width, height, min_width, min_height;
    bool resizable, decorated, in_taskbar, focus_on_map, rgba;
};

TEST_F(WindowHostTest, EachWindowIsMadeAsItsTableSays) {
    const Expected rows[] = {
        {"main", "Vexorandel", 980, 720, 820, 600, true, true, true, true, false},
        {"floating", "Vexorandel 悬浮条", 560, 116, 0, 0, false, false, false, false, true},
        {"settings", "Vexorandel 设置", 860, 640, 760, 560, true, true, true, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_TRUE(host_->create(row.label, false));
        GtkWindow* window = host_->window(row.label);
        ASSERT_TRUE(window);
        EXPECT_STREQ(gtk_window_get_title(window), row.title);
        int width = 0;
        int height = 0;
        gtk_window_get_default_size(window, &width, &height);
        EXPECT_EQ(width, row.width);
        EXPECT_EQ(height, row.height);
        // Whether the user may resize it is the size hints' (checked on the X server by the
        // program tests): the program itself must still be able to resize every window.
        EXPECT_TRUE(gtk_window_get_resizable(window));
        EXPECT_EQ(gtk_window_get_decorated(window), row.decorated);
        EXPECT_EQ(gtk_window_get_skip_taskbar_hint(window), !row.in_taskbar);
        EXPECT_EQ(gtk_window_get_skip_pager_hint(window), !row.in_taskbar);
        EXPECT_EQ(gtk_window_get_focus_on_map(window), row.focus_on_map);
        EXPECT_TRUE(gtk_window_get_accept_focus(window));  // a click may still focus it
        const bool rgba = gtk_widget_get_visual(GTK_WIDGET(window)) ==
                          gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window)));
        EXPECT_EQ(rgba, row.rgba);
        GdkRGBA background{};
        webkit_web_view_get_background_color(host_->view(row.label), &background);
        EXPECT_EQ(background.alpha, row.rgba ? 0.0 : 1.0);
        // Files dropped on a window are not taken.
        EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET(host_->view(row.label))), nullptr);
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
        EXPECT_TRUE(host_->exists(row.label));
    }
}

TEST_F(WindowHostTest, LabelsAreKnownAndMadeOnce) {
    EXPECT_FALSE(host_->create("other", true));
    ASSERT_TRUE(host_->create("main", false));
    auto again = host_->create("main", false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "the window main exists already");
    EXPECT_FALSE(host_->exists("floating"));
}

TEST_F(WindowHostTest, CloseRequestsFollowThePolicyAndSettingsIsMadeAgainOnDemand) {
    ASSERT_TRUE(host_->create("main", true));
    ASSERT_TRUE(host_->create("floating", false));
    host_->open_settings_window();
    drain();
    ASSERT_TRUE(host_->exists("settings"));
    host_->open_settings_window();  // a second request makes no second window
    drain();

    host_->request_close("main");
    host_->request_close("floating");
    host_->request_close("settings");
    drain();
    EXPECT_EQ(closes_, (std::vector<std::string>{"main", "floating", "settings"}));
    EXPECT_TRUE(host_->exists("main"));
    EXPECT_TRUE(host_->exists("floating"));
    EXPECT_FALSE(host_->exists("settings"));
    EXPECT_EQ(host_->window("settings"), nullptr);

    host_->open_settings_window();
    drain();
    EXPECT_TRUE(host_->exists("settings"));
}

TEST_F(WindowHostTest, OperationsFromAnotherThreadReachTheWindowsInOrder) {
    ASSERT_TRUE(host_->create("floating", false));
    std::thread other([&] {
        host_->show("floating");
        host_->set_inner_size("floating", 210, 52);
        host_->hide("floating");
        host_->show("floating");
        host_->set_inner_size("floating", 560, 116);
        host_->hide("missing");  // no such window: nothing happens
    });
    other.join();
    drain();
    GtkWindow* window = host_->window("floating");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
}

// WebKit turns page messages and script results into values of one JavaScript context that the
// process shares, and tears it down after 10 s unused; that teardown after a busy run has crashed
// the program. A context marked before a quiet spell of 13 s is the one the next message arrives in.
struct ContextProbe {
    int messages = 0;
    bool marked_before = false;
};

gboolean on_probe(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer data) {
    auto* probe = static_cast<ContextProbe*>(data);
    JSCContext* context = jsc_value_get_context(value);
    JSCValue* mark = jsc_context_get_value(context, "contextProbeMark");
    probe->marked_before = jsc_value_is_boolean(mark);
    g_object_unref(mark);
    JSCValue* yes = jsc_value_new_boolean(context, TRUE);
    jsc_context_set_value(context, "contextProbeMark", yes);
    g_object_unref(yes);
    ++probe->messages;
    return FALSE;  // WebKit answers the page itself
}

TEST_F(WindowHostTest, TheSharedScriptContextOutlivesAQuietSpell) {
    ASSERT_TRUE(host_->create("main", true));
    WebKitWebView* view = host_->view("main");
    const auto pump_until = [](const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
        return done();
    };
    ASSERT_TRUE(pump_until([view] { return !webkit_web_view_is_loading(view); }, std::chrono::seconds(60)));

    ContextProbe probe;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    const gulong handler =
        g_signal_connect(content, "script-message-with-reply-received::probe", G_CALLBACK(on_probe), &probe);
    ASSERT_TRUE(webkit_user_content_manager_register_script_message_handler_with_reply(content, "probe", nullptr));
    const auto post = [view] {
        webkit_web_view_evaluate_javascript(view, "window.webkit.messageHandlers.probe.postMessage('probe'); null", -1,
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    };

    post();
    ASSERT_TRUE(pump_until([&] { return probe.messages == 1; }, std::chrono::seconds(30)));
    // Longer than WebKit's 10 s without use, with nothing of the test's own in between.
    pump_until([] { return false; }, std::chrono::seconds(13));
    post();
    ASSERT_TRUE(pump_until([&] { return probe.messages == 2; }, std::chrono::seconds(30)));
    EXPECT_TRUE(probe.marked_before) << "the page's message arrived in a new script context: the old one was torn down";

    webkit_user_content_manager_unregister_script_message_handler(content, "probe");
    g_signal_handler_disconnect(content, handler);
}

TEST_F(WindowHostTest, ExitIsAskedOnceWithTheFirstCode) {
    EXPECT_FALSE(host_->exit_code());
    host_->request_exit(0);
    host_->request_exit(3);
    EXPECT_EQ(host_->exit_code(), 0);
}

}  // namespace
}  // namespace vx::desktop::gtk::test
