/*
 * Checks where the service's log goes and how it is opened, using real files in a temporary
 * directory. The fixture points LOGS_DIRECTORY there before each test, and the path follows the
 * variable at the time of the call, so a test can change it midway.
 */
#include "usbip-audio/service/service_main.hpp"
#include "usbip-audio/service/tests/fake_systemd.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <unistd.h>

namespace vx::usbip {
namespace {

namespace fs = std::filesystem;

class ServiceLog : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("LOGS_DIRECTORY", (dir_.path() / "logs").c_str(), 1); }
    void TearDown() override { ::unsetenv("LOGS_DIRECTORY"); }
    test::TempDir dir_{"vx-log"};
};

TEST_F(ServiceLog, LivesInSystemdsLogsDirectoryOrElseVarLog) {
    EXPECT_EQ(service_log_path(), dir_.path() / "logs" / "audio-service.log");
    ::setenv("LOGS_DIRECTORY", "/var/log/a:/var/log/b", 1);
    // Of a colon-separated list, the first entry is taken.
    EXPECT_EQ(service_log_path(), fs::path("/var/log/a/audio-service.log"));
    ::unsetenv("LOGS_DIRECTORY");
    EXPECT_EQ(service_log_path(), fs::path("/var/log/vexorandel/audio-service.log"));
}

TEST_F(ServiceLog, OpensForAppendingWithGroupReadOnly) {
    // The log is opened anew for each line, so an open that truncated would leave only the second.
    for (const char* line : {"one\n", "two\n"}) {
        auto fd = open_service_log();
        ASSERT_TRUE(fd) << fd.error().one_line();
        ASSERT_EQ(::write(fd->get(), line, 4), 4);
    }
    EXPECT_EQ(test::read_file(service_log_path()), "one\ntwo\n");
    EXPECT_EQ(fs::status(service_log_path()).permissions(), fs::perms(0640));
}

TEST_F(ServiceLog, RefusesASymbolicLinkInItsPlace) {
    fs::create_directories(dir_.path() / "logs");
    std::ofstream(dir_.path() / "target") << "keep";
    fs::create_symlink(dir_.path() / "target", service_log_path());
    auto fd = open_service_log();
    ASSERT_FALSE(fd);
    // This is the text of ELOOP, which open() gives under O_NOFOLLOW when the last path component
    // is a link.
    EXPECT_EQ(fd.error().one_line(), "opening " + service_log_path().string() + ": Too many levels of symbolic links");
    EXPECT_EQ(test::read_file(dir_.path() / "target"), "keep");
}

}  // namespace
}  // namespace vx::usbip
