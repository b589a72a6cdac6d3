/*
 * Tests the command dispatcher by what a page would see: the names it knows, the thread an answer
 * arrives on and the exact JSON of replies and refusals. A test builds a TestApp, sends a call
 * through t.call or deliver, and compares the string its ReplySlot hands back; deliver also
 * reports the thread and whether a handler took the call. The table at the top is the reference
 * for names and places, and its order must match command_table(). Effects stay in the TestApp that
 * took the call, so later checks in a test see what earlier calls did.
 */
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/desktop/core/tests/test_app.hpp"
#include "apps/desktop/model/catalog.hpp"
#include "base/log.hpp"

namespace vx::desktop::test {
namespace {

using namespace std::chrono_literals;

// One row of the reference table. The position of a row counts as well as its content, because the
// first test compares it with command_table() index by index.
struct Expected {
    std::string_view name;
    Runs runs;
};

// Short names keep several entries on one table line. An inline body has answered by the time the
// dispatcher call returns; a task answers later, from another thread.
constexpr Runs in = Runs::inline_body;
constexpr Runs task = Runs::task;
constexpr Runs pool = Runs::task_and_pool;

// clang-format off
constexpr Expected table[] = {
    {"login", task}, {"logout", task}, {"catalog", in}, {"open_url", in}, {"app_info", in},
    {"register", task}, {"test_tone", pool}, {"show_main", in}, {"driver_info", pool}, {"toggle_mute", in},
    {"records_dir", in}, {"pick_folder", task}, {"list_devices", pool}, {"real_devices", pool},
    {"get_settings", in}, {"stop_monitor", in}, {"system_check", pool}, {"stop_session", in},
    {"toggle_pause", in}, {"set_floating", in}, {"account_info", in}, {"save_settings", in},
    {"hotkey_status", in}, {"preview_voice", pool}, {"start_monitor", pool}, {"monitor_level", in},
    {"start_session", task}, {"toggle_bypass", in}, {"open_settings", task}, {"server_config", task},
    {"mic_permission", in}, {"install_driver", pool}, {"cancel_install", in}, {"service_status", in},
    {"session_status", in}, {"set_onboarding", in}, {"toggle_session", in}, {"suspend_hotkeys", in},
    {"sound_test_mine", pool},
    {"refresh_account", task}, {"uninstall_driver", pool}, {"pick_driver_file", task},
    {"autostart_enabled", in}, {"open_mic_settings", in}, {"sound_test_theirs", pool},
    {"set_original_gain", in}, {"export_transcript", task}, {"set_floating_compact", in},
    {"auto_save_transcript", in}, {"request_mic_permission", pool}, {"tray_available", in},
    {"window:close", in}, {"window:start_dragging", in},
};
// clang-format on

// What a call answered and on which thread the answer was handed over.
struct Delivered {
    // Stays empty when no answer came within the ten seconds that deliver waits, so a check on the
    // text also catches a lost reply.
    std::string text;
    bool on_ui_thread = false;
    // What invoke_handler returned: a handler took the call. This is true for refused arguments
    // too, since the refusal is then the handler's own answer.
    bool handled = false;
};

// Dispatches one call as the bridge does, with any payload, from the UI thread.
Delivered deliver(TestApp& t, std::string name, Payload payload, std::string window = "main") {
    // Shared with the reply callback, because a late answer can arrive after deliver has given up
    // and returned. It takes exactly one value: a second answer to the same call would throw
    // std::future_error.
    auto answer = std::make_shared<std::promise<std::pair<std::string, bool>>>();
    auto future = answer->get_future();
    Delivered out;
    // The body captures out and the arguments by reference, so this relies on run returning only
    // after the body has finished. The Call is local to the body, and a slot destroyed unanswered
    // rejects, so a task must take the reply with it to answer later.
    t.ui->run([&] {
        Call call{std::move(name), std::move(payload), std::move(window),
                  ReplySlot([answer, ui = t.ui](std::string text) {
                      answer->set_value({std::move(text), ui->is_current()});
                  })};
        out.handled = invoke_handler(*t.app, call);
        // Answers here when no handler took the call, so the text says so instead of giving the
        // general rejection of a dropped slot.
        if (!out.handled) call.reply.reject(Rejection::text("not handled"));
    });
    // Waits after run has returned, which leaves the UI thread free while a task works. On a
    // timeout handled is still filled in, while text is empty and on_ui_thread is false.
    if (future.wait_for(10s) != std::future_status::ready) return out;
    std::tie(out.text, out.on_ui_thread) = future.get();
    return out;
}

// The text goes in unescaped, so callers pass it as it looks inside JSON, with a quote already
// written as \". The doubled braces make fmt print single ones: rejected("x") gives
// {"ok":false,"error":"x"}.
std::string rejected(std::string_view text) { return fmt::format(R"({{"ok":false,"error":"{}"}})", text); }
constexpr std::string_view null_reply = R"({"ok":true,"value":null})";

TEST(Dispatcher, TheTableHoldsEveryNameWithWhereItRuns) {
    // Must stop the test on a mismatch, because the loop below uses the index of one table in the
    // other.
    ASSERT_EQ(command_table().size(), std::size(table));
    for (std::size_t i = 0; i < std::size(table); ++i) {
        EXPECT_EQ(command_table()[i].name, table[i].name);
        EXPECT_EQ(command_table()[i].runs, table[i].runs) << table[i].name;
        // Compares addresses, so the lookup has to return the table's own entry rather than an
        // equal copy, and no earlier entry may carry the same name.
        EXPECT_EQ(find_command(table[i].name), &command_table()[i]);
    }
    int inline_count = 0, task_count = 0, pool_count = 0;
    for (const auto& entry : table) {
        inline_count += entry.runs == in;
        task_count += entry.runs == task;
        pool_count += entry.runs == pool;
    }
    // The two device listings, "start_monitor" and "driver_info" wait on the sound server or dpkg:
    // on the pool. Inline besides the 28: the two window operations and "session_status".
    EXPECT_EQ(inline_count, 28 + 2 + 1);
    // 10 tasks and 12 pool commands; with the 31 inline ones that makes the 53 rows. Moving a
    // command to another place changes these sums as well as its row.
    EXPECT_EQ(task_count + pool_count, 22);
    EXPECT_EQ(pool_count, 12);
}

// A different case, a dash for an underscore or a space at either end makes a name unknown:
// nothing is trimmed or folded, and the refusal repeats the name as it was sent.
TEST(Dispatcher, NamesAreMatchedExactly) {
    auto t = make_test_app();
    for (const char* name :
         {"Start_Session", "start-session", " start_session", "start_session ", "window:Close", ""}) {
        EXPECT_EQ(t.call(name), rejected(fmt::format("Command {} not found", name))) << name;
        EXPECT_EQ(find_command(name), nullptr) << name;
    }
}

TEST(Dispatcher, SessionAreaCommandsRunWhereTheTableSays) {
    auto t = make_test_app();
    struct Row {
        const char* name;
        nlohmann::json args;
    };
    const Row rows[] = {
        {"stop_session", {}},
        {"toggle_mute", {}},
        {"toggle_bypass", {}},
        {"toggle_pause", {}},
        {"set_original_gain", {{"percent", 40}}},
        {"set_floating", {{"visible", false}}},
        {"set_floating_compact", {{"compact", true}}},
        {"show_main", {}},
        {"open_settings", {}},
        {"catalog", {}},
        {"mic_permission", {}},
        {"cancel_install", {}},
        {"open_mic_settings", {}},
        {"window:close", {}},
        {"window:start_dragging", {}},
    };
    for (const auto& row : rows) {
        // Of these rows only open_settings is a task, so the thread check below is tested in both
        // directions.
        const auto runs = find_command(row.name)->runs;
        // An args entry written as {} is a JSON null, not an empty object, so it is replaced here
        // to send an object in every row.
        const auto got = deliver(t, row.name, row.args.is_null() ? nlohmann::json::object() : row.args);
        EXPECT_TRUE(got.handled) << row.name;
        EXPECT_TRUE(got.text.starts_with(R"({"ok":true)")) << row.name << ": " << got.text;
        // Inline bodies answer within the dispatcher call on the UI thread; tasks from the runtime.
        EXPECT_EQ(got.on_ui_thread, runs == in) << row.name;
    }
}

// The texts separate a wrong kind from a wrong range. For u32, 12.5 is an invalid type, while -1
// and 4294967296, one above the largest value 4294967295, are integers and therefore an invalid
// value. A JSON payload that is no object reads like one without the key.
TEST(Dispatcher, ArgumentRefusalsUseTheExactTexts) {
    auto t = make_test_app();
    struct Row {
        const char* what;
        const char* command;
        Payload payload;
        std::string error;
    };
    const Row rows[] = {
        {"missing key", "set_floating", nlohmann::json::object(),
         "invalid args `visible` for command `set_floating`: command set_floating missing required key visible"},
        {"payload that is no object", "set_floating", nlohmann::json::array({true}),
         "invalid args `visible` for command `set_floating`: command set_floating missing required key visible"},
        {"string true as a boolean", "set_floating", nlohmann::json{{"visible", "true"}},
         R"(invalid args `visible` for command `set_floating`: invalid type: string \"true\", expected a boolean)"},
        {"number 1 as a boolean", "set_floating_compact", nlohmann::json{{"compact", 1}},
         "invalid args `compact` for command `set_floating_compact`: invalid type: integer `1`, expected a boolean"},
        {"-1 as u32", "set_original_gain", nlohmann::json{{"percent", -1}},
         "invalid args `percent` for command `set_original_gain`: invalid value: integer `-1`, expected u32"},
        {"12.5 as u32", "set_original_gain", nlohmann::json{{"percent", 12.5}},
         "invalid args `percent` for command `set_original_gain`: invalid type: floating point `12.5`, expected u32"},
        {"2^32 as u32", "set_original_gain", nlohmann::json{{"percent", 4294967296ull}},
         "invalid args `percent` for command `set_original_gain`: invalid value: integer `4294967296`, expected u32"},
        {"bytes payload", "set_original_gain", std::vector<std::uint8_t>{1, 2, 3},
         "invalid args `percent` for command `set_original_gain`: command set_original_gain expected a value for key "
         "percent but the IPC call used a bytes payload"},
    };
    for (const auto& row : rows) {
        const auto got = deliver(t, row.command, row.payload);
        EXPECT_TRUE(got.handled) << row.what;
        EXPECT_EQ(got.text, rejected(row.error)) << row.what;
    }
    // A refused call ran no body: the floating bar was never touched.
    EXPECT_TRUE(t.windows->calls().empty());
    // One app serves all the rows, so an empty list here covers every refusal above.
    EXPECT_TRUE(t.events->events().empty());
}

// A payload as deep as a hostile page can make one, built without recursion.
nlohmann::json nested_objects(int depth) {
    // Built from the inside out: depth 0 gives 1, and depth 2 gives {"x":{"x":1}}. Each level is
    // moved into the next, since copying would walk the whole chain again, one call deeper per
    // level.
    nlohmann::json value = 1;
    for (int i = 0; i < depth; ++i) {
        nlohmann::json outer = nlohmann::json::object();
        outer["x"] = std::move(value);
        value = std::move(outer);
    }
    return value;
}

TEST(Dispatcher, ADeeplyNestedSettingsArgumentIsReadInPlace) {
    auto t = make_test_app();
    nlohmann::json payload = nlohmann::json::object();
    // The depth sits under a key the command does read. The payload is then moved into deliver,
    // because a copy made by the test would itself recurse through all 30,000 levels.
    payload["settings"] = nested_objects(30'000);
    // An unknown key is skipped whatever it holds: the record reads as the defaults, without a copy
    // of the payload (which recursed once per level and overflowed the stack).
    const auto got = deliver(t, "save_settings", std::move(payload));
    EXPECT_TRUE(got.handled);
    EXPECT_TRUE(got.text.starts_with(R"({"ok":true)")) << got.text.substr(0, 200);
}

TEST(Dispatcher, AWrongTypedValueIsDescribedByAShortPrefix) {
    auto t = make_test_app();
    struct Row {
        const char* command;
        nlohmann::json payload;
    };
    const std::string huge(5'000'000, 'x');
    const Row rows[] = {
        {"set_floating", {{"visible", huge}}},
        {"set_original_gain", {{"percent", huge}}},
        {"save_settings", {{"settings", {{"micId", 1}, {"theme", nlohmann::json::array({huge})}}}}},
        {"save_settings", {{"settings", {{"theme", huge}, {"micId", true}, {"speed", huge}}}}},
        {"save_settings", {{"settings", {{"speed", huge}}}}},
    };
    // The bound holds wherever the long value sits: directly in an argument, in a field of the
    // settings record, or inside an array in such a field. Five million bytes must come back as
    // fewer than 300.
    for (const auto& row : rows) {
        const auto got = deliver(t, row.command, row.payload);
        EXPECT_TRUE(got.text.starts_with(R"({"ok":false)")) << row.command;
        EXPECT_LT(got.text.size(), 300u) << got.text.substr(0, 300);
    }
    const auto got = deliver(t, "set_floating", nlohmann::json{{"visible", huge}});
    EXPECT_EQ(got.text,
              rejected(R"(invalid args `visible` for command `set_floating`: invalid type: string )"
                       R"(\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx…\" (5000000 bytes), expected a boolean)"));
}

TEST(Dispatcher, AnUnknownNameIsEchoedByAShortPrefix) {
    auto t = make_test_app();
    std::string answer;
    const std::string name(1'000'000, 'n');
    // Goes through dispatch rather than deliver, because dispatch itself words the refusal of an
    // unknown name. The answer is read right after run without waiting, so the refusal has to come
    // before dispatch returns.
    t.ui->run([&] {
        dispatch(*t.app, Call{name, nlohmann::json::object(), "main",
                              ReplySlot([&](std::string text) { answer = std::move(text); })});
    });
    EXPECT_EQ(answer, rejected("Command " + std::string(64, 'n') + "… not found"));
}

TEST(Dispatcher, EveryRefusalIsLoggedWithItsNativeText) {
    // The sink is in place before the app is built, and is destroyed after it, so the app logs
    // into the capture for its whole life.
    auto capture = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped(capture);
    auto t = make_test_app();
    // Inline and task commands alike: the page shows its own words, the log keeps these.
    EXPECT_TRUE(deliver(t, "set_floating", nlohmann::json::object()).text.starts_with(R"({"ok":false)"));
    // The login refusal comes from a task. The log is searched as soon as the answer has arrived,
    // so the warning must be written before the reply is handed over.
    EXPECT_TRUE(deliver(t, "login", std::vector<std::uint8_t>{0}).text.starts_with(R"({"ok":false)"));
    EXPECT_TRUE(
        capture->contains("WARN vexorandel_desktop::commands: command set_floating refused: \"invalid args "
                          "`visible` for command `set_floating`"))
        << (capture->lines().empty() ? "" : capture->lines().front());
    EXPECT_TRUE(capture->contains("WARN vexorandel_desktop::commands: command login refused: "));
    EXPECT_EQ(t.call("set_floating", {{"visible", true}}), null_reply);
    EXPECT_FALSE(capture->contains("command set_floating refused: true")) << "an answer is no refusal";
}

TEST(Dispatcher, ExtraKeysAreIgnored) {
    auto t = make_test_app();
    EXPECT_EQ(t.call("set_floating", {{"visible", true}, {"app", 1}, {"state", "x"}, {"other", nullptr}}), null_reply);
    EXPECT_EQ(t.events->events_named("floating-changed"), (std::vector<RecordedEvent>{{"floating-changed", "true"}}));
    // 250 is accepted, so percent is not limited to 100 here; the refusals tested above concern
    // only its type and the u32 range.
    EXPECT_EQ(t.call("set_original_gain", {{"percent", 250}, {"extra", 1}}), null_reply);
}

TEST(Dispatcher, ATaskCommandWithBadArgumentsIsHandledThenRejected) {
    auto t = make_test_app();
    // Bad arguments of a task are read in the task, after the dispatcher already reported the call handled.
    const auto got = deliver(t, "login", std::vector<std::uint8_t>{0});
    EXPECT_TRUE(got.handled);
    EXPECT_FALSE(got.on_ui_thread);
    // A timeout would also leave on_ui_thread false; this check tells a real rejection from an
    // answer that never came.
    EXPECT_TRUE(got.text.starts_with(R"({"ok":false,"error":)")) << got.text;
}

TEST(Dispatcher, ADroppedSlotRejectsInsteadOfLeavingThePageWaiting) {
    std::string text;
    {
        ReplySlot slot([&](std::string reply) { text = std::move(reply); });
    }
    EXPECT_EQ(text, rejected("the command ended without a reply"));

    // Replacing an unanswered slot rejects the first one too.
    std::string first;
    // The string is declared before the slot so that it outlives it. The replacement has an empty
    // callback, which absorbs its own rejection when it is destroyed at the end of the test.
    ReplySlot slot([&](std::string reply) { first = std::move(reply); });
    slot = ReplySlot([](std::string) {});
    EXPECT_EQ(first, rejected("the command ended without a reply"));
}

TEST(Dispatcher, TheSmallBodiesOfTheDispatcher) {
    auto t = make_test_app();
    const auto catalog = t.call("catalog");
    EXPECT_EQ(catalog, R"({"ok":true,"value":)" + serialize_catalog(load_catalog()) + "}");
    EXPECT_EQ(t.call("catalog"), catalog);
    EXPECT_EQ(t.call("mic_permission"), R"({"ok":true,"value":"granted"})");
    EXPECT_EQ(t.call("open_mic_settings"), null_reply);
    // The flag starts out false, so the change below is the command's doing. It is set although no
    // install runs, and a second cancel leaves it set.
    EXPECT_FALSE(t.state().install_cancel.load());
    EXPECT_EQ(t.call("cancel_install"), null_reply);
    EXPECT_TRUE(t.state().install_cancel.load());
    EXPECT_EQ(t.call("cancel_install"), null_reply);
    EXPECT_TRUE(t.state().install_cancel.load());
    EXPECT_TRUE(t.windows->calls().empty());
}

TEST(Dispatcher, WindowOperationsActOnTheCallingWindow) {
    auto t = make_test_app();
    // The third argument is the label of the calling window. The recorded list shows that each
    // operation acted on that window, in the order of the calls.
    EXPECT_EQ(t.call("window:close", {}, "settings"), null_reply);
    EXPECT_EQ(t.call("window:start_dragging", {}, "floating"), null_reply);
    EXPECT_EQ(t.windows->calls(), (std::vector<std::string>{"close settings", "drag floating"}));
}

}  // namespace
}  // namespace vx::desktop::test
