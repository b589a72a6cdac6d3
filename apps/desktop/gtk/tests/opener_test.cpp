// The opener hands an address to the desktop's default handler as one argument, never through a
// shell. The handler here is a recorder registered in a private XDG data folder.
#include "apps/desktop/gtk/dialogs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vx::desktop::gtk::test {
namespace {

namespace fs = std::filesystem;

std::string read_when_there(const fs::path& file) {
    for (int i = 0; i < 200; ++i) {
        if (fs::exists(file)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the recorder finish
            std::ifstream in(file);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

TEST(GioOpener, HandsTheAddressUnchangedToTheDefaultHandlerWithoutWithheldVariablesAndReportsAMissingOne) {
    const fs::path folder = fs::temp_directory_path() / ("vx-opener-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "data" / "applications");
    fs::create_directories(folder / "config");
    fs::create_directories(folder / "no-system-data");
    fs::create_directories(folder / "records");
    const fs::path recorder = folder / "recorder";
    const fs::path opened = folder / "opened";
    const fs::path environment = folder / "environment";
    // Besides the arguments, whether the handler was given the program's own engine variable.
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s' \"${VX_OPENER_PROBE-unset}\" > '" << environment.string()
                            << "'\nprintf '%s|%s' \"$#\" \"$1\" > '" << opened.string() << ".tmp' && mv '"
                            << opened.string() << ".tmp' '" << opened.string() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    std::ofstream(folder / "data" / "applications" / "vx-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Opener probe\nExec=" << recorder.string()
        << " %u\nMimeType=x-scheme-handler/https;inode/directory;\nNoDisplay=true\n";
    std::ofstream(folder / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=vx-test-opener.desktop\n"
           "inode/directory=vx-test-opener.desktop\n";
    // Before GIO's first look at the handlers, which it caches.
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (folder / "no-system-data").c_str(), 1);

    // The program's own settings for its page engine are not handed on to what the user opens.
    ::setenv("VX_OPENER_PROBE", "program-only", 1);
    GioOpener opener({"VX_OPENER_PROBE"});
    const std::string address = "https://example.com/a?b=$(id)&c=`id`;d";
    ASSERT_TRUE(opener.open(address)) << "the handler was not started";
    EXPECT_EQ(read_when_there(opened), "1|" + address);
    EXPECT_EQ(read_when_there(environment), "unset");
    ::unsetenv("VX_OPENER_PROBE");

    fs::remove(opened);
    const std::string records = "file://" + (folder / "records").string();
    ASSERT_TRUE(opener.open(records));
    // GIO gives a local folder to the handler as its path.
    EXPECT_EQ(read_when_there(opened), "1|" + (folder / "records").string());

    auto refused = opener.open("vx-no-handler:anything");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "the desktop could not open it");
    EXPECT_FALSE(refused.error().causes().empty());
    fs::remove_all(folder);
}

}  // namespace
}  // namespace vx::desktop::gtk::test
