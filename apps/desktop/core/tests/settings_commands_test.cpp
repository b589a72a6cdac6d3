/*
 * Runs the settings, onboarding, hotkey and start-at-login commands through a test app and
 * compares the replies as JSON text, so key order and spacing count as well as values. The fixture
 * keeps shared ownership of the recording fakes it hands to the app, which lets a test see what a
 * command did to hotkeys, tray and start-at-login entry. Typical tests start an app, send a
 * command, then check the reply, the live record, the file, the fakes and the announced events
 * against each other. Options and replaced fakes must be in place before the app is started.
 */
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/core/tests/fake_shell_ports.hpp"
#include "apps/desktop/core/tests/test_app.hpp"

namespace vx::desktop::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The value is pasted in as it stands, so it must already be JSON: ok("null") gives
// {"ok":true,"value":null}, while a text value would need its own quotes.
std::string ok(const std::string& value) { return R"({"ok":true,"value":)" + value + "}"; }
// Dumping the text through json adds the quotes and escapes, so an error that itself holds quotes
// still matches the reply.
std::string refused(const std::string& text) { return R"({"ok":false,"error":)" + json(text).dump() + "}"; }

json settings_json(const Settings& settings) { return json::parse(serialize_settings(settings)); }

// Written by hand because the plain json type sorts its keys, which would put error before keys.
// Action and keys are inserted without escaping, so they must not contain quotes or backslashes;
// the error is escaped.
std::string statuses_text(const std::vector<HotkeyStatus>& statuses) {
    std::string out = "[";
    for (const auto& s : statuses) {
        // The opening bracket already counts as one character, so only a longer text means an
        // entry came before.
        if (out.size() > 1) out += ",";
        out += fmt::format(R"({{"action":"{}","keys":"{}","ok":{},"error":{}}})", s.action, s.keys, s.ok,
                           s.error ? json(*s.error).dump() : "null");
    }
    return out + "]";
}

// A record that differs from the defaults in the fields these commands act on.
Settings changed_record() {
    // Fields not set here keep their defaults, which is why the bypass and floating hotkeys still
    // show Ctrl+Alt+B and Ctrl+Alt+F after this record is saved.
    Settings s;
    s.autostart = true;
    s.hotkey_toggle = "Ctrl+Shift+1";
    s.hotkey_mute = "Ctrl+Shift+2";
    s.speed = 0.9f;
    s.glossary = "Vexorandel";
    return s;
}

// A temporary folder of the test's own, removed at its end.
struct Scratch {
    Scratch() {
        // mkdtemp overwrites the six X characters in the buffer it is given, so the pattern has to
        // be a writable string of our own.
        std::string pattern = (fs::temp_directory_path() / "vx-settings-commands-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
    }
    // Tests declare the Scratch before the app, so the app is destroyed first and the folder goes
    // only after it.
    ~Scratch() { fs::remove_all(folder); }
    fs::path folder;
};

class SettingsCommands : public ::testing::Test {
protected:
    TestApp start(TestAppOptions options = {}) {
        AppPorts ports;
        // The ports are copied from the members at this moment; a fake swapped in later would not
        // reach an app that is already running.
        ports.hotkeys = hotkeys;
        ports.tray = tray;
        ports.autostart = autostart;
        return make_test_app(std::move(options), std::move(ports));
    }

    // GoogleTest builds a new fixture object for each test, so recorded calls never carry over
    // from one test to the next.
    std::shared_ptr<RecordingHotkeys> hotkeys = std::make_shared<RecordingHotkeys>();
    std::shared_ptr<RecordingTray> tray = std::make_shared<RecordingTray>();
    std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
};

TEST_F(SettingsCommands, AFailedWriteRejectsWithTheErrorAndChangesNothingElse) {
    // Tests run as root, so a folder's mode cannot make the write fail; a file in the folder's place does.
    const Scratch scratch;
    const fs::path blocker = scratch.folder / "blocker";
    // The unnamed stream closes at the end of this statement, so the file is in place before the
    // next write is tried.
    std::ofstream(blocker) << "a file, not a folder";
    const fs::path path = blocker / "settings.json";
    // Calling the writer directly obtains the very error the commands should report, without
    // spelling out system-dependent text here.
    const auto expected = write_settings_file(path, changed_record());
    ASSERT_FALSE(expected.has_value());

    Settings live;
    // This value differs from the default and from the changed record, so both a reset and a
    // premature update would show in get_settings.
    live.glossary = "kept";
    TestAppOptions options;
    options.settings_path = path;
    options.settings = live;
    auto t = start(std::move(options));

    EXPECT_EQ(t.call("save_settings", {{"settings", settings_json(changed_record())}}),
              refused(expected.error().one_line()));
    EXPECT_EQ(t.call("set_onboarding", {{"done", true}, {"step", 4u}}), refused(expected.error().one_line()));

    EXPECT_EQ(t.call("get_settings"), ok(serialize_settings(live)));
    // The write comes first in a save, so its failure must leave the hotkeys, the login entry, the
    // tray and the page untouched.
    EXPECT_TRUE(hotkeys->calls().empty());
    EXPECT_TRUE(autostart->calls().empty());
    EXPECT_TRUE(tray->texts().empty());
    EXPECT_TRUE(t.events->events().empty());
}

// A record too large to be read back at the next start is refused, not saved as "ok" and lost.
TEST_F(SettingsCommands, ARecordTooLargeToReadBackIsRefusedWithAClearText) {
    const Scratch scratch;
    TestAppOptions options;
    options.settings_path = scratch.folder / "settings.json";
    options.settings = changed_record();
    auto t = start(std::move(options));
    Settings huge = changed_record();
    // The glossary alone fills the whole limit, so the JSON around it is certain to push the
    // record over, whatever the other fields take.
    huge.glossary = std::string(settings_file_limit, 'g');

    EXPECT_EQ(t.call("save_settings", {{"settings", settings_json(huge)}}),
              refused(std::string(settings_too_large_text)));
    EXPECT_EQ(t.call("get_settings"), ok(serialize_settings(changed_record())));
    EXPECT_TRUE(t.events->events().empty());
    EXPECT_TRUE(hotkeys->calls().empty());
    // The next start reads what was last saved, not the defaults.
    EXPECT_EQ(t.call("set_onboarding", {{"done", true}, {"step", 2u}}), ok("null"));
    // set_onboarding writes the whole live record and not just its two fields, so the file must
    // hold the changed record plus the wizard's values.
    Settings expected = changed_record();
    expected.onboarding_done = true;
    expected.onboarding_step = 2;
    EXPECT_EQ(load_settings(scratch.folder / "settings.json"), expected);
}

TEST_F(SettingsCommands, AGoodSaveWritesTheFileThenAppliesEverythingAndAnnouncesTheWholeRecordOnce) {
    auto t = start();
    // This is the record's mute key, so exactly one of the four registrations is turned down.
    hotkeys->occupied = {"Ctrl+Shift+2"};
    const Settings record = changed_record();

    const std::string reply = t.call("save_settings", {{"settings", settings_json(record)}});

    // An occupied key does not fail the save: the reply stays ok and the problem travels in that
    // hotkey's own status.
    const std::vector<HotkeyStatus> statuses = {{"toggle", "Ctrl+Shift+1", true, std::nullopt},
                                                {"mute", "Ctrl+Shift+2", false, "已被其他程序占用：Ctrl+Shift+2"},
                                                {"bypass", "Ctrl+Alt+B", true, std::nullopt},
                                                {"floating", "Ctrl+Alt+F", true, std::nullopt}};
    EXPECT_EQ(reply, ok(R"({"hotkeys":)" + statuses_text(statuses) + "}"));
    EXPECT_EQ(load_settings(t.state().settings_path), record);
    EXPECT_EQ(settings_snapshot(t.state()), record);
    ASSERT_EQ(hotkeys->applied().size(), 1u);
    EXPECT_EQ(hotkeys->applied()[0], record);
    EXPECT_EQ(autostart->calls(), std::vector<std::string>{"enable"});
    // The tray receives the toggle and mute keys from the record, including the mute key that
    // could not be registered.
    EXPECT_EQ(tray->texts(), (std::vector<std::pair<std::string, std::string>>{{"Ctrl+Shift+1", "Ctrl+Shift+2"}}));
    EXPECT_EQ(t.events->events(), (std::vector<RecordedEvent>{{"settings-changed", serialize_settings(record)}}));
    // The event reaches the page before the reply.
    EXPECT_EQ(t.events->log().back().name, "reply");
}

TEST_F(SettingsCommands, SavingTheLiveRecordAgainStillWritesRegistersAndAnnounces) {
    auto t = start();
    for (int round = 0; round < 2; ++round) {
        // The first 22 characters end just after the h of "hotkeys", which proves success without
        // repeating the status list.
        EXPECT_EQ(t.call("save_settings", {{"settings", settings_json(default_settings())}}).substr(0, 22),
                  R"({"ok":true,"value":{"h)");
    }
    EXPECT_TRUE(fs::exists(t.state().settings_path));
    // Two registrations for two equal saves: an unchanged record is not a reason to skip the work.
    EXPECT_EQ(hotkeys->applied().size(), 2u);
    EXPECT_EQ(t.events->events_named("settings-changed").size(), 2u);
    EXPECT_TRUE(autostart->calls().empty()) << "the entry is off and the record says off";
}

TEST_F(SettingsCommands, SetOnboardingChangesOnlyTheWizardFields) {
    TestAppOptions options;
    options.settings = changed_record();
    // Both wizard fields start away from the values sent below, so false and 0 have to be stored
    // as real values and not taken for absent ones.
    options.settings.onboarding_done = true;
    options.settings.onboarding_step = 7;
    auto t = start(std::move(options));

    EXPECT_EQ(t.call("set_onboarding", {{"done", false}, {"step", 0u}}), ok("null"));

    Settings expected = changed_record();
    expected.onboarding_done = false;
    expected.onboarding_step = 0;
    EXPECT_EQ(settings_snapshot(t.state()), expected);
    EXPECT_EQ(load_settings(t.state().settings_path), expected);
    EXPECT_EQ(t.events->events(), (std::vector<RecordedEvent>{{"settings-changed", serialize_settings(expected)}}));
    EXPECT_TRUE(hotkeys->calls().empty());
    EXPECT_TRUE(autostart->calls().empty());
    EXPECT_TRUE(tray->texts().empty());
}

TEST_F(SettingsCommands, SetOnboardingWithoutStepIsRefusedBeforeAnythingIsWritten) {
    auto t = start();
    EXPECT_EQ(
        t.call("set_onboarding", {{"done", true}}),
        refused("invalid args `step` for command `set_onboarding`: command set_onboarding missing required key step"));
    // The arguments are checked before the save begins, so no file may appear at the path.
    EXPECT_FALSE(fs::exists(t.state().settings_path));
}

TEST_F(SettingsCommands, StartAtLoginIsTouchedOnlyWhenTheEntryDisagreesWithTheRecord) {
    struct Row {
        const char* name;
        bool entry_on;
        bool entry_readable;
        bool wanted;
        std::vector<std::string> calls;
    };
    // An unreadable entry counts as off whatever its real state: with entry_on true and the record
    // wanting it on, enable is still called, while the readable twin of that row makes no call.
    const Row rows[] = {
        {"off, wanted on", false, true, true, {"enable"}},
        {"on, wanted off", true, true, false, {"disable"}},
        {"on, wanted on", true, true, true, {}},
        {"off, wanted off", false, true, false, {}},
        {"unreadable, wanted on", true, false, true, {"enable"}},
        {"unreadable, wanted off", true, false, false, {}},
    };
    for (const auto& row : rows) {
        // A new fake for each row keeps the recorded calls apart, and it must be swapped in before
        // start() copies the pointer.
        autostart = std::make_shared<FakeAutostart>();
        autostart->enabled = row.entry_on;
        autostart->readable = row.entry_readable;
        autostart->fail = true;  // a failure there is nobody's business but the entry's
        auto t = start();
        Settings record;
        record.autostart = row.wanted;
        EXPECT_TRUE(t.call("save_settings", {{"settings", settings_json(record)}}).starts_with(R"({"ok":true)"))
            << row.name;
        EXPECT_EQ(autostart->calls(), row.calls) << row.name;
    }
}

TEST_F(SettingsCommands, SuspendingHotkeysRepliesAnEmptyListAndTheNextRegistrationResumesThem) {
    auto t = start();
    EXPECT_EQ(t.call("suspend_hotkeys", {{"suspend", true}}), ok("[]"));
    // A repeated suspend is passed on to the port again, which is why the final call list opens
    // with two of them.
    EXPECT_EQ(t.call("suspend_hotkeys", {{"suspend", true}}), ok("[]"));
    EXPECT_TRUE(hotkeys->suspended());

    const std::vector<HotkeyStatus> defaults = {{"toggle", "Ctrl+Alt+T", true, std::nullopt},
                                                {"mute", "Ctrl+Alt+M", true, std::nullopt},
                                                {"bypass", "Ctrl+Alt+B", true, std::nullopt},
                                                {"floating", "Ctrl+Alt+F", true, std::nullopt}};
    // Saving registers the hotkeys and then resumes them, so a page that suspended them need not
    // send suspend false afterwards.
    EXPECT_EQ(t.call("save_settings", {{"settings", settings_json(default_settings())}}),
              ok(R"({"hotkeys":)" + statuses_text(defaults) + "}"));
    EXPECT_FALSE(hotkeys->suspended());

    EXPECT_EQ(t.call("suspend_hotkeys", {{"suspend", true}}), ok("[]"));
    EXPECT_EQ(t.call("suspend_hotkeys", {{"suspend", false}}), ok(statuses_text(defaults)));
    EXPECT_FALSE(hotkeys->suspended());
    EXPECT_EQ(t.call("hotkey_status"), ok(statuses_text(defaults)));
    // After the two suspends, the save adds apply and resume, the next pair of commands adds
    // suspend, apply and resume, and hotkey_status adds an apply and resume of its own.
    EXPECT_EQ(hotkeys->calls(), (std::vector<std::string>{"suspend", "suspend", "apply", "resume", "suspend", "apply",
                                                          "resume", "apply", "resume"}));
}

// Uses no fixture, so the app gets no hotkey, tray or start-at-login port; the commands must still
// answer with ok.
TEST(SettingsCommandsWithoutShell, HotkeysReportUnavailableAndStartAtLoginReadsOff) {
    auto t = make_test_app();
    const std::vector<HotkeyStatus> unavailable = {{"toggle", "Ctrl+Alt+T", false, "全局快捷键不可用"},
                                                   {"mute", "Ctrl+Alt+M", false, "全局快捷键不可用"},
                                                   {"bypass", "Ctrl+Alt+B", false, "全局快捷键不可用"},
                                                   {"floating", "Ctrl+Alt+F", false, "全局快捷键不可用"}};
    EXPECT_EQ(t.call("hotkey_status"), ok(statuses_text(unavailable)));
    EXPECT_EQ(t.call("suspend_hotkeys", {{"suspend", true}}), ok("[]"));
    EXPECT_EQ(t.call("autostart_enabled"), ok("false"));

    Settings off;
    off.hotkeys_enabled = false;
    const std::string reply = t.call("save_settings", {{"settings", settings_json(off)}});
    // With hotkeys switched off in the record, the status gives that as the reason even though the
    // port is absent too.
    EXPECT_NE(reply.find(R"({"action":"toggle","keys":"Ctrl+Alt+T","ok":false,"error":"已停用"})"), std::string::npos)
        << reply;
    EXPECT_EQ(settings_snapshot(t.state()), off);
}

TEST_F(SettingsCommands, GetSettingsRepliesTheLiveRecordInItsCompactForm) {
    TestAppOptions options;
    options.settings = changed_record();
    auto t = start(std::move(options));
    EXPECT_EQ(t.call("get_settings"), ok(serialize_settings(changed_record())));
    // The record says autostart is on, yet the reply is false: the command asks the login entry
    // itself, and asks again on each call, as the flip below shows.
    EXPECT_EQ(t.call("autostart_enabled"), ok("false"));
    autostart->enabled = true;
    EXPECT_EQ(t.call("autostart_enabled"), ok("true"));
}

}  // namespace
}  // namespace vx::desktop::test
