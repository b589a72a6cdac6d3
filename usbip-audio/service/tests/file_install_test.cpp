#include "usbip-audio/service/file_install.hpp"
#include "usbip-audio/service/tests/fake_systemd.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <stdlib.h>

namespace vx::usbip {
namespace {

namespace fs = std::filesystem;

class FileInstallTest : public ::testing::Test {
protected:
    std::string read(const fs::path& p) { return test::read_file(p); }
    test::TempDir temp_{"vx-files"};
    const fs::path& dir_ = temp_.path();
};

TEST_F(FileInstallTest, ReplacesTheTargetWholeWithTheGivenMode) {
    std::ofstream(dir_ / "conf") << "old content that is longer";
    ASSERT_TRUE(write_file_atomically(dir_ / "conf", "new\n", 0644));
    EXPECT_EQ(read(dir_ / "conf"), "new\n");
    EXPECT_EQ(fs::status(dir_ / "conf").permissions(), fs::perms(0644));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileInstallTest, CopyRefusesWhatIsNotARegularFileOrTooLarge) {
    EXPECT_EQ(copy_file_atomically("/dev/zero", dir_ / "out", 0600).error().one_line(),
              "reading /dev/zero: not a regular file");
    std::ofstream(dir_ / "big") << std::string(100, 'x');
    EXPECT_EQ(copy_file_atomically(dir_ / "big", dir_ / "out", 0600, 99).error().one_line(),
              "reading " + (dir_ / "big").string() + ": file too large");
    EXPECT_EQ(copy_file_atomically(dir_ / "absent", dir_ / "out", 0600).error().one_line(),
              "opening " + (dir_ / "absent").string() + ": No such file or directory");
    EXPECT_FALSE(fs::exists(dir_ / "out"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileInstallTest, AFailedWriteLeavesTheOldFile) {
    std::ofstream(dir_ / "conf") << "old";
    EXPECT_FALSE(write_file_atomically(dir_ / "missing-folder" / "conf", "new", 0644));
    EXPECT_EQ(read(dir_ / "conf"), "old");
}

}  // namespace
}  // namespace vx::usbip
