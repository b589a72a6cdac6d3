// The set-up commands as the page calls them: replies, SetupError rejections, events before the
// reply, and the package picker's dialog.

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "apps/desktop/core/tests/setup_fixture.hpp"
#include "apps/desktop/core/tests/test_app.hpp"

namespace vx::desktop::test {
namespace {

namespace fs = std::filesystem;

// Answers every file dialog with `answer` and remembers what it was asked.
class FakeDialogs final : public DialogPort {
public:
    // An empty answer stands for a dialog the user cancelled.
    explicit FakeDialogs(std::optional<fs::path> answer) : answer_(std::move(answer)) {}
    // Records nothing, so a command that opened a folder dialog by mistake would leave the asked
    // list empty.
    std::optional<fs::path> pick_folder(const std::string&) override { return std::nullopt; }
    std::optional<fs::path> pick_file(const std::string& title, const std::vector<FileFilter>& filters) override {
        // The lock lets a command ask on one thread while the test reads the list from another;
        // the answer is never changed after construction and needs none.
        std::lock_guard lock(mutex_);
        asked_.push_back(title);
        for (const auto& f : filters) {
            // Each filter becomes one line after the title, its extensions set off by spaces: a
            // filter named "usbip 软件包" with the extension deb is kept as "usbip 软件包: deb".
            std::string line = f.name + ":";
            for (const auto& e : f.extensions) line += " " + e;
            asked_.push_back(line);
        }
        return answer_;
    }
    std::optional<fs::path> save_file(const std::string&, const std::string&, const std::vector<FileFilter>&) override {
        return std::nullopt;
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<fs::path> answer_;
    std::vector<std::string> asked_;
};

// The install event is sent before the helper is looked for, so the page sees the stage begin even
// when the install is then rejected.
TEST(SetupCommands, InstallWithoutAHelperRejectsWithTheRecordAfterTheInstallEvent) {
    TempFolder folder;
    AppPorts ports;
    ports.program_dir = folder.path;  // no vexorandel-audio beside the program
    auto t = make_test_app({}, ports);
    // A null manualPath is a valid argument here, so the rejection comes from the install itself
    // and carries an object with code and detail instead of a plain text.
    EXPECT_EQ(t.call("install_driver", {{"manualPath", nullptr}}),
              fmt::format(R"({{"ok":false,"error":{{"code":"helperMissing","detail":"找不到 {}/vexorandel-audio"}}}})",
                          folder.path.string()));
    const auto log = t.events->log();
    // Stops the test when the log is shorter than expected, since the lines below index into it.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], (RecordedEvent{"setup-progress", R"({"stage":"install","received":0,"total":null})"}));
    EXPECT_EQ(log[1].name, "reply");
}

// A badly typed argument is rejected with a plain string, unlike the code and detail object of a
// failed install, and before any progress event is sent.
TEST(SetupCommands, InstallRefusesAManualPathThatIsNoText) {
    auto t = make_test_app();
    const auto reply = nlohmann::json::parse(t.call("install_driver", {{"manualPath", 5}}));
    EXPECT_EQ(reply["ok"], false);
    ASSERT_TRUE(reply["error"].is_string());
    // Only the start of the message is compared; what follows the colon is left open.
    EXPECT_TRUE(
        reply["error"].get<std::string>().starts_with("invalid args `manualPath` for command `install_driver`: "));
    EXPECT_TRUE(t.events->events_named("setup-progress").empty());
}

TEST(SetupCommands, UninstallAlwaysRejectsWithTheSteps) {
    auto t = make_test_app();
    const auto reply = nlohmann::json::parse(t.call("uninstall_driver"));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"]["code"], "installFailed");
    // The page cannot uninstall by itself, so the detail must contain the command for the user to
    // run.
    EXPECT_NE(reply["error"]["detail"].get<std::string>().find("sudo vexorandel-audio uninstall"), std::string::npos);
}

TEST(SetupCommands, DriverInfoDescribesTheUsbipPackage) {
    auto t = make_test_app();
    // The ordered type keeps the keys as they stand in the reply; the plain json type would sort
    // them and hide a change of order.
    const auto reply = nlohmann::ordered_json::parse(t.call("driver_info"));
    const auto& info = reply["value"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "url", "releasePage", "sha256", "package"}));
    EXPECT_TRUE(info["url"].get<std::string>().starts_with("https://packages.debian.org/"));
    EXPECT_EQ(info["releasePage"], info["url"]);
    EXPECT_EQ(info["sha256"], "");
    EXPECT_EQ(info["package"], "usbip");
}

TEST(SetupCommands, PickDriverFileOffersDebPackages) {
    struct Case {
        const char* name;
        bool has_dialogs;
        std::optional<fs::path> answer;
        std::string reply;
    };
    // Having no dialogs and cancelling both give a successful null, so the page need not treat
    // either as an error. The chosen path contains a space and brackets to show that it comes back
    // unchanged.
    const Case cases[] = {
        {"no dialogs", false, std::nullopt, R"({"ok":true,"value":null})"},
        {"cancelled", true, std::nullopt, R"({"ok":true,"value":null})"},
        {"chosen", true, fs::path("/home/me/Downloads/usbip_2.0 (1).deb"),
         R"({"ok":true,"value":"/home/me/Downloads/usbip_2.0 (1).deb"})"},
    };
    for (const auto& c : cases) {
        auto dialogs = std::make_shared<FakeDialogs>(c.answer);
        AppPorts ports;
        // In the first row the fake is built but not handed over, so the app runs with no dialog
        // port at all.
        if (c.has_dialogs) ports.dialogs = dialogs;
        auto t = make_test_app({}, ports);
        EXPECT_EQ(t.call("pick_driver_file"), c.reply) << c.name;
        if (c.has_dialogs) {
            EXPECT_EQ(dialogs->asked(), (std::vector<std::string>{"", "usbip 软件包: deb"})) << c.name;
        }
    }
}

TEST(SetupCommands, SystemCheckRepliesTheRecord) {
    AppPorts ports;
    ports.webview_version = "2.44.3";
    // The folder need not exist for this test; it only has to reappear in the set-up command
    // checked below.
    ports.program_dir = "/opt/vexorandel/bin";
    auto t = make_test_app({}, ports);
    const auto reply = nlohmann::ordered_json::parse(t.call("system_check"));
    // Prints the whole reply on failure and stops, because the later checks need the value to be
    // there.
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const auto& check = reply["value"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : check.items()) keys.push_back(key);
    // The full list is compared in order, so adding, renaming or moving a field of the record
    // means changing this list as well.
    EXPECT_EQ(keys, (std::vector<std::string>{"platform", "osBuild", "osVersion", "osOk", "arch", "archOk", "webview",
                                              "driverInstalled", "driverVersion", "bundledVersion", "driverOutdated",
                                              "serviceRunning", "devicesReady", "serviceProblem", "micPermission",
                                              "networkOk", "usbClient"}));
    EXPECT_EQ(check["platform"], "linux");
    // The fix the page shows names this install's own set-up program.
    EXPECT_EQ(check["usbClient"]["setupCommand"], "sudo /opt/vexorandel/bin/vexorandel-audio setup");
    // Passed through unchanged from the port value set above.
    EXPECT_EQ(check["webview"], "2.44.3");
    EXPECT_EQ(check["micPermission"], "granted");
    // The test app's account server is a loopback port where nothing listens.
    EXPECT_EQ(check["networkOk"], false);
}

}  // namespace
}  // namespace vx::desktop::test
