/*
 * Runs the desktop core's window and session commands against a test app and compares the exact
 * JSON replies, recorded window calls, recorded events and state flags. A test builds its app with
 * make_test_app, sends a command by name with t.call or calls the app's function directly, then
 * reads back what the recording windows and events saw, in order. Some effects arrive after the
 * reply, so those tests first wait for the expected events and calls. The last groups cover
 * refused starts, quitting, and controls outside the main window.
 */
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "apps/desktop/core/actions.hpp"
#include "apps/desktop/core/tests/test_app.hpp"
#include "testing/support.hpp"

namespace vx::desktop::test {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;
// Commands reply with this both when they acted and when there was nothing to act on, so a test
// also has to look at the recorded calls and events.
constexpr std::string_view null_reply = R"({"ok":true,"value":null})";

// A repeated request is not dropped as a duplicate: two "visible": true calls give two show calls
// and two "true" events before the hide.
TEST(WindowActions, FloatingBarShowsHidesAndTellsEveryTime) {
    auto t = make_test_app();
    EXPECT_EQ(t.call("set_floating", {{"visible", true}}), null_reply);
    EXPECT_EQ(t.call("set_floating", {{"visible", true}}), null_reply);
    EXPECT_TRUE(t.state().floating_visible.load());
    EXPECT_EQ(t.call("set_floating", {{"visible", false}}), null_reply);
    EXPECT_FALSE(t.state().floating_visible.load());
    EXPECT_EQ(t.windows->calls(), (Calls{"show floating", "show floating", "hide floating"}));
    EXPECT_EQ(t.events->events(),
              (std::vector<RecordedEvent>{
                  {"floating-changed", "true"}, {"floating-changed", "true"}, {"floating-changed", "false"}}));
}

TEST(WindowActions, WithoutTheFloatingWindowNothingChanges) {
    auto t = make_test_app();
    // With the window marked as absent the command still succeeds, but floating_visible must stay
    // false, or the state would report a bar that is not there.
    t.windows->set_exists("floating", false);
    EXPECT_EQ(t.call("set_floating", {{"visible", true}}), null_reply);
    EXPECT_EQ(t.call("set_floating_compact", {{"compact", true}}), null_reply);
    EXPECT_FALSE(t.state().floating_visible.load());
    EXPECT_TRUE(t.windows->calls().empty());
    EXPECT_TRUE(t.events->events().empty());
}

TEST(WindowActions, CompactAndFullSizes) {
    auto t = make_test_app();
    EXPECT_EQ(t.call("set_floating_compact", {{"compact", true}}), null_reply);
    EXPECT_EQ(t.call("set_floating_compact", {{"compact", false}}), null_reply);
    // compact true gives 210x52 and false gives 560x116; a size change, unlike a visibility
    // change, sends no event.
    EXPECT_EQ(t.windows->calls(), (Calls{"size floating 210x52", "size floating 560x116"}));
    EXPECT_TRUE(t.events->events().empty());
}

TEST(WindowActions, ShowMainRestoresShowsAndFocusesInThatOrder) {
    auto t = make_test_app();
    EXPECT_EQ(t.call("show_main"), null_reply);
    EXPECT_EQ(t.windows->calls(), (Calls{"unminimize main", "show main", "focus main"}));
    // Empties the log; otherwise the three calls from the first half would still be there and fail
    // the empty check below.
    t.windows->clear();
    t.windows->set_exists("main", false);
    EXPECT_EQ(t.call("show_main"), null_reply);
    EXPECT_TRUE(t.windows->calls().empty());
}

// Puts a remembered login into the store before the app is made, so the app starts signed in.
// Tests that use default options get the signed-out refusals instead.
TestAppOptions signed_in_options() {
    TestAppOptions options;
    options.store->entry = remembered_text({"ann", base::Secret("token-of-ann")});
    return options;
}

// The first request logs "open settings"; the second finds the window already there and logs show,
// then focus, with no second open.
TEST(WindowActions, SettingsWindowIsBuiltOnceThenShownAndFocused) {
    auto t = make_test_app(signed_in_options());
    EXPECT_EQ(t.call("open_settings"), null_reply);
    // The window is built by a job on the UI thread; the next call runs after it.
    t.ui->run([] {});
    EXPECT_EQ(t.call("open_settings"), null_reply);
    EXPECT_EQ(t.windows->calls(), (Calls{"open settings", "show settings", "focus settings"}));
}

TEST(WindowActions, SwitchesWithoutARunChangeNothing) {
    auto t = make_test_app();
    for (const auto& [name, args] :
         std::vector<std::pair<std::string, nlohmann::json>>{{"toggle_mute", {}},
                                                             {"toggle_bypass", {}},
                                                             {"toggle_pause", {}},
                                                             {"set_original_gain", {{"percent", 50}}},
                                                             {"stop_session", {}}}) {
        // The {} entries above become null JSON values, so they are replaced by an empty object
        // here; only set_original_gain brings an argument of its own.
        EXPECT_EQ(t.call(name, args.is_null() ? nlohmann::json::object() : args), null_reply) << name;
    }
    EXPECT_FALSE(is_session_running(t.state()));
    EXPECT_TRUE(t.events->events().empty());
    EXPECT_TRUE(t.windows->calls().empty());
}

TEST(SessionStart, RefusalsBeforeAnyLease) {
    struct Row {
        const char* what;
        bool mine;
        bool theirs;
        std::string error;
    };
    // No test app here is signed in, so a missing direction must be reported before the login.
    const Row rows[] = {
        {"no direction and no login", false, false, R"({"ok":false,"error":"请至少开启一个翻译方向"})"},
        {"no login", true, false, R"({"ok":false,"error":"请先登录账号"})"},
    };
    // A fresh app for each row keeps flags and events of one refusal out of the next.
    for (const auto& row : rows) {
        TestAppOptions options;
        options.settings.mine_enabled = row.mine;
        options.settings.theirs_enabled = row.theirs;
        options.settings.mic_id = "given-mic";  // no device listing needed
        auto t = make_test_app(options);
        EXPECT_EQ(t.call("start_session"), row.error) << row.what;
        EXPECT_FALSE(t.state().starting.load()) << row.what;
        // The caller gets the reason in the reply, so no event is sent; the same command called as
        // "floating" does send "app-error", as tested further down.
        EXPECT_TRUE(t.events->events().empty()) << row.what;
    }
}

TEST(SessionStart, ABackgroundStartThatFailsReportsAndShowsTheMainWindow) {
    TestAppOptions options;
    options.settings.mine_enabled = false;
    options.settings.theirs_enabled = false;
    auto t = make_test_app(options);
    // The command replies with success before the outcome is known, so the failure can be seen
    // only through the events and window calls awaited below.
    EXPECT_EQ(t.call("toggle_session"), null_reply);
    ASSERT_TRUE(t.events->wait_for([](const auto& log) { return log.size() >= 2; }));
    // The predicate ignores the event log and looks at the window calls, which may come later than
    // the events. It asks for at least three, so a surplus call is left for the exact comparison
    // at the end to catch.
    ASSERT_TRUE(t.events->wait_for([&](const auto&) { return t.windows->calls().size() >= 3; }));
    // Event payloads are JSON text, so the expected string carries its own quotation marks.
    EXPECT_EQ(t.events->events_named("app-error"),
              (std::vector<RecordedEvent>{{"app-error", R"("请至少开启一个翻译方向")"}}));
    EXPECT_EQ(t.windows->calls(), (Calls{"unminimize main", "show main", "focus main"}));
}

TEST(SessionStop, QuitWithoutARunExitsAtOnce) {
    auto t = make_test_app();
    const auto asked = std::chrono::steady_clock::now();
    t.ui->run([&] { quit_app(*t.app); });
    ASSERT_TRUE(vx::test::wait_until([&] { return t.windows->exit_code().has_value(); }));
    // The time includes the wait above; a quit that lingered for a run that does not exist would
    // exceed the second.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_EQ(t.windows->exit_code(), 0);
    EXPECT_TRUE(t.events->events().empty());
}

// A control away from the main window that cannot act (signed out, a refused start) never does
// nothing: the main window comes forward and its page gets the reason as "app-error".
TEST(ControlsAwayFromMain, ARefusalBringsTheMainWindowForwardWithTheReason) {
    // act works the control under test, reason is the JSON payload expected in "app-error", and
    // what labels the row in failure output.
    struct Row {
        const char* what;
        std::function<void(TestApp&)> act;
        std::string reason;
    };
    const Row rows[] = {
        {"the tray's settings while signed out", [](TestApp& t) { show_settings_window(*t.app); },
         R"("请先登录账号，再打开设置")"},
        {"the tray's start while signed out", [](TestApp& t) { toggle_session(*t.app); }, R"("请先登录账号")"},
        {"the floating bar's start while signed out",
         [](TestApp& t) {
             // The third argument names the calling window. The floating bar gets the refusal in
             // its reply, and the main window's page gets it as an event as well.
             EXPECT_EQ(t.call("start_session", nlohmann::json::object(), "floating"),
                       R"({"ok":false,"error":"请先登录账号"})");
         },
         R"("请先登录账号")"},
    };
    for (const auto& row : rows) {
        TestAppOptions options;
        options.settings.mic_id = "given-mic";  // no device listing needed
        auto t = make_test_app(options);
        row.act(t);
        ASSERT_TRUE(t.events->wait_for([](const auto& log) { return !log.empty(); })) << row.what;
        ASSERT_TRUE(t.events->wait_for([&](const auto&) { return t.windows->calls().size() >= 3; })) << row.what;
        EXPECT_EQ(t.events->events_named("app-error"), (std::vector<RecordedEvent>{{"app-error", row.reason}}))
            << row.what;
        // The empty job runs after those already queued on the UI thread, so an extra window call
        // from one of them would be in the log before it is compared.
        t.ui->run([] {});
        EXPECT_EQ(t.windows->calls(), (Calls{"unminimize main", "show main", "focus main"})) << row.what;
    }
}

// The main page shows the wizard until it is finished and has no start then; a start from the tray,
// a hotkey, the "toggle_session" command or the floating bar is refused with the floating bar's own
// words, and the main window comes forward with them. Nothing is asked of the account server.
TEST(ControlsAwayFromMain, AStartDuringTheWizardIsRefusedAndBringsTheMainWindowForward) {
    struct Row {
        const char* what;
        std::function<void(TestApp&)> act;
    };
    // Doubled braces are literal braces to fmt, and the single {} takes the text, giving
    // {"ok":false,"error":"..."}.
    const std::string refusal = fmt::format(R"({{"ok":false,"error":"{}"}})", wizard_unfinished_text);
    // The last row's lambda captures refusal by reference, so refusal must be declared before the
    // table and outlive it.
    const Row rows[] = {
        {"the tray's start or the hotkey", [](TestApp& t) { t.ui->run([&] { toggle_session(*t.app); }); }},
        {"the toggle_session command", [](TestApp& t) { EXPECT_EQ(t.call("toggle_session"), null_reply); }},
        {"the floating bar's start",
         [&](TestApp& t) { EXPECT_EQ(t.call("start_session", nlohmann::json::object(), "floating"), refusal); }},
    };
    for (const auto& row : rows) {
        // Signed in and with a microphone set, so neither a missing login nor a device lookup can
        // be the cause of the refusal.
        TestAppOptions options = signed_in_options();
        options.settings.mic_id = "given-mic";  // no device listing needed
        // The test relies on the default being an unfinished wizard; this stops it at once if that
        // default changes.
        ASSERT_FALSE(options.settings.onboarding_done);
        auto t = make_test_app(options);
        row.act(t);
        ASSERT_TRUE(t.events->wait_for([](const auto& log) { return !log.empty(); })) << row.what;
        ASSERT_TRUE(t.events->wait_for([&](const auto&) { return t.windows->calls().size() >= 3; })) << row.what;
        // The starting flag may drop slightly after the event is recorded, so it is waited for and
        // not read once.
        EXPECT_TRUE(vx::test::wait_until([&] { return !t.state().starting.load(); })) << row.what;
        EXPECT_EQ(t.events->events_named("app-error"),
                  (std::vector<RecordedEvent>{{"app-error", fmt::format(R"("{}")", wizard_unfinished_text)}}))
            << row.what;
        // The refusal has to come before the start asks for confirmation, so no "confirm-start"
        // may appear.
        EXPECT_TRUE(t.events->events_named("confirm-start").empty()) << row.what;
        EXPECT_FALSE(is_session_running(t.state())) << row.what;
        t.ui->run([] {});
        EXPECT_EQ(t.windows->calls(), (Calls{"unminimize main", "show main", "focus main"})) << row.what;
    }
}

}  // namespace
}  // namespace vx::desktop::test
