/*
 * Tests the XDG start-at-login entry with real files in temporary folders. Entries are written by
 * XdgAutostart, read back, checked with desktop-file-validate, and altered by appending lines as a
 * desktop's own settings would. The later tests plug the same class into a test app as its
 * autostart port and switch it through save_settings. The validator must be runnable on the
 * machine, because validate() turns a failure to run it into a failed expectation.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/core/tests/test_app.hpp"
#include "apps/desktop/core/xdg_autostart.hpp"
#include "base/process.hpp"

namespace vx::desktop::test {
namespace {

namespace fs = std::filesystem;

// Owns a uniquely named temporary folder and deletes it with its contents on destruction, so it
// must outlive whatever uses a path inside it.
struct Folder {
    Folder() {
        // mkdtemp overwrites the XXXXXX in place with the unique part, so the pattern has to be a
        // writable string.
        std::string pattern = (fs::temp_directory_path() / "vx-autostart-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Folder() { fs::remove_all(path); }
    fs::path path;
};

// A file that cannot be opened gives empty text, which then fails the caller's search.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// desktop-file-validate prints nothing and exits 0 for a valid entry.
std::string validate(const fs::path& entry) {
    base::ProcessSpec spec;
    spec.argv = {"desktop-file-validate", entry.string()};
    auto result = base::run_process(spec);
    if (!result) return result.error().one_line();
    // Output counts as a failure even with exit code 0, so the validator's warnings fail the test
    // too. An empty return means the entry is valid.
    if (!result->succeeded() || !result->output.empty()) return result->status_text() + ": " + result->output;
    return "";
}

TEST(XdgAutostart, TheEntryStartsTheProgramMinimizedAndPassesTheValidator) {
    // A plain path, one with a space, one with the characters that need escaping, and one outside
    // ASCII.
    const char* programs[] = {
        "/usr/bin/vexorandel-desktop",
        "/opt/My Apps/vexorandel-desktop",
        "/home/ann/odd \"$name\" `x` \\ 100%/vexorandel-desktop",
        "/home/安/程序/vexorandel-desktop",
    };
    for (const char* program : programs) {
        Folder folder;
        // Neither config nor autostart exists yet, so enable() has to create both levels.
        XdgAutostart autostart(folder.path / "config" / "autostart" / "app.vexorandel.desktop.desktop", program);
        ASSERT_TRUE(autostart.enable().has_value()) << program;
        const std::string text = read_file(autostart.entry_path());
        // The newlines on both sides make this match a whole line, with --minimized outside the
        // quotes as a separate argument. The escaping itself is pinned by the next test.
        EXPECT_NE(text.find("\nExec=" + quote_exec_argument(program) + " --minimized\n"), std::string::npos) << text;
        EXPECT_EQ(validate(autostart.entry_path()), "") << program << "\n" << text;
        EXPECT_TRUE(autostart.is_enabled()) << program;
    }
}

TEST(XdgAutostart, ExecArgumentsAreQuotedAndEscapedTwice) {
    struct Row {
        const char* argument;
        const char* quoted;
    };
    // Quoting puts a backslash before a quote, backtick, dollar or backslash, and the entry's
    // string escaping then doubles each backslash. So /a"b becomes \\" in the middle, and the
    // single backslash in /a\b becomes four. A percent sign is doubled once, since Exec uses it
    // for field codes.
    const Row rows[] = {
        {"/usr/bin/vx", R"("/usr/bin/vx")"}, {"/a b/vx", R"("/a b/vx")"}, {"/a\"b", R"("/a\\"b")"},
        {"/a`b$c", R"("/a\\`b\\$c")"},       {"/a\\b", R"("/a\\\\b")"},   {"/100%", R"("/100%%")"},
    };
    for (const auto& row : rows) EXPECT_EQ(quote_exec_argument(row.argument), row.quoted) << row.argument;
    // A newline would end the Exec line early and \xff is not valid UTF-8; both are refused, not
    // written in altered form.
    EXPECT_FALSE(autostart_entry_text("/a\nb").has_value());
    EXPECT_FALSE(autostart_entry_text("/a\xff").has_value());
}

TEST(XdgAutostart, EnabledMeansTheEntryExistsAndIsNotHidden) {
    Folder folder;
    XdgAutostart autostart(folder.path / "autostart" / "app.vexorandel.desktop.desktop", "/usr/bin/vexorandel-desktop");
    EXPECT_FALSE(autostart.is_enabled());
    EXPECT_TRUE(autostart.disable().has_value()) << "a missing entry is already off";

    ASSERT_TRUE(autostart.enable().has_value());
    EXPECT_TRUE(autostart.is_enabled());
    // Appended text falls into the last group of the file. The spaces around the equals sign must
    // not hide the key.
    std::ofstream(autostart.entry_path(), std::ios::app) << "Hidden = true\n";
    EXPECT_FALSE(autostart.is_enabled());
    // Switched off by the desktop's own start-up settings.
    for (const char* line : {"X-GNOME-Autostart-enabled=false\n", "X-GNOME-Autostart-enabled = false\n"}) {
        // Enabling again has to replace the whole file; a leftover Hidden line would keep the
        // entry off and let these rows pass for the wrong reason.
        ASSERT_TRUE(autostart.enable().has_value());
        std::ofstream(autostart.entry_path(), std::ios::app) << line;
        EXPECT_FALSE(autostart.is_enabled()) << line;
    }
    ASSERT_TRUE(autostart.enable().has_value());
    // The key's value decides, not its presence.
    std::ofstream(autostart.entry_path(), std::ios::app) << "X-GNOME-Autostart-enabled=true\n";
    EXPECT_TRUE(autostart.is_enabled());
    // Only the main group counts.
    std::ofstream(autostart.entry_path()) << "[Desktop Entry]\nType=Application\n[Desktop Action x]\nHidden=true\n";
    EXPECT_TRUE(autostart.is_enabled());

    // Disabling deletes the file; it does not mark the entry as hidden.
    ASSERT_TRUE(autostart.disable().has_value());
    EXPECT_FALSE(fs::exists(autostart.entry_path()));
    EXPECT_FALSE(autostart.is_enabled());
}

TEST(XdgAutostart, AnEntryWhoseFolderCannotBeReadIsOff) {
    Folder folder;
    // A file where the folder should be: as root no mode makes a folder unreadable.
    std::ofstream(folder.path / "autostart") << "not a folder";
    // The entry's path runs through a regular file, so it can be neither read nor created: the
    // query answers off and enable() returns an error.
    XdgAutostart autostart(folder.path / "autostart" / "app.vexorandel.desktop.desktop", "/usr/bin/vexorandel-desktop");
    EXPECT_FALSE(autostart.is_enabled());
    EXPECT_FALSE(autostart.enable().has_value());
    fs::remove(folder.path / "autostart");
    // The path now exists but is not a file, so existence alone must not count as enabled.
    fs::create_directories(autostart.entry_path());  // a folder in the entry's place
    EXPECT_FALSE(autostart.is_enabled());
}

TEST(XdgAutostart, TheDefaultEntryFollowsXdgConfigHome) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied because setenv may invalidate the pointer from getenv. Afterwards old serves only to
    // tell whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/vx-config", 1);
    EXPECT_EQ(default_autostart_entry(), fs::path("/tmp/vx-config/autostart/app.vexorandel.desktop.desktop"));
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules require, and the path
    // falls back to .config under HOME.
    EXPECT_EQ(default_autostart_entry(),
              fs::path(std::getenv("HOME")) / ".config/autostart/app.vexorandel.desktop.desktop");
    if (old) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    // Ties the test to the name of its executable; renaming that build target means changing this
    // too.
    EXPECT_EQ(running_program_path().filename(), "desktop_settings_commands_tests");
}

AppPorts ports_with(std::shared_ptr<AutostartPort> autostart) {
    AppPorts ports;
    ports.autostart = std::move(autostart);
    return ports;
}

// A test program whose start-at-login entry is a real one in a private folder.
struct AppWithRealEntry {
    // Member order matters: the entry needs the folder's path and the app needs the entry.
    // Destruction runs in reverse, so the app is gone before the folder is deleted.
    Folder folder;
    std::shared_ptr<XdgAutostart> autostart = std::make_shared<XdgAutostart>(
        folder.path / "autostart" / "app.vexorandel.desktop.desktop", "/usr/bin/vexorandel-desktop");
    TestApp t = make_test_app({}, ports_with(autostart));

    // The command takes the settings as a JSON object, so the serialized text is parsed again
    // before it is sent. The raw reply is returned.
    std::string save(const Settings& record) {
        return t.call("save_settings", {{"settings", nlohmann::json::parse(serialize_settings(record))}});
    }
};

TEST(XdgAutostart, SaveSettingsSwitchesTheRealEntryBothWays) {
    AppWithRealEntry app;
    const auto& autostart = app.autostart;
    auto& t = app.t;
    Settings record;
    // On, on, off, off, on covers both switches as well as saving the same value twice.
    for (const bool wanted : {true, true, false, false, true}) {
        record.autostart = wanted;
        const auto reply = app.save(record);
        ASSERT_TRUE(reply.starts_with(R"({"ok":true)")) << reply;
        EXPECT_EQ(fs::exists(autostart->entry_path()), wanted);
        EXPECT_EQ(t.call("autostart_enabled"), wanted ? R"({"ok":true,"value":true})" : R"({"ok":true,"value":false})");
    }
    EXPECT_EQ(validate(autostart->entry_path()), "");
}

TEST(XdgAutostart, ASaveOfAnotherSettingLeavesAnEntryTheDesktopSwitchedOff) {
    AppWithRealEntry app;
    const auto& autostart = app.autostart;
    auto& t = app.t;
    Settings record;
    record.autostart = true;
    const auto save = [&] { return app.save(record); };
    ASSERT_TRUE(save().starts_with(R"({"ok":true)"));
    ASSERT_TRUE(autostart->is_enabled());
    std::ofstream(autostart->entry_path(), std::ios::app) << "X-GNOME-Autostart-enabled=false\n";
    EXPECT_EQ(t.call("autostart_enabled"), R"({"ok":true,"value":false})");

    // This save still carries autostart = true, the value already saved, while the entry itself is
    // off. An unchanged setting must not rewrite the entry.
    record.theme = "dark";
    ASSERT_TRUE(save().starts_with(R"({"ok":true)"));
    EXPECT_FALSE(autostart->is_enabled()) << "the desktop's choice stands";
    // The user switching it on again (the page shows it off and saves off first) does act.
    record.autostart = false;
    // Saving false first makes the following true a real change, and that rewrites the entry
    // without the appended off line.
    ASSERT_TRUE(save().starts_with(R"({"ok":true)"));
    record.autostart = true;
    ASSERT_TRUE(save().starts_with(R"({"ok":true)"));
    EXPECT_TRUE(autostart->is_enabled());
}

}  // namespace
}  // namespace vx::desktop::test
