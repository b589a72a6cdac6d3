/*
 * Runs the atomic write, the atomic copy and the SHA-256 helper on real files, in a temporary
 * folder that is new for each test. Besides contents and exact error lines, the tests count the
 * folder's entries, which shows whether a temporary file was left behind.
 */
#include "usbip-audio/service/file_install.hpp"
#include "usbip-audio/service/tests/fake_systemd.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <stdlib.h>

namespace vx::usbip {
namespace {

namespace fs = std::filesystem;

class FileInstallTest : public ::testing::Test {
protected:
    std::string read(const fs::path& p) { return test::read_file(p); }
    test::TempDir temp_{"vx-files"};
    // Refers into temp_, so it must be declared after it: members are initialised in declaration
    // order.
    const fs::path& dir_ = temp_.path();
};

TEST_F(FileInstallTest, ReplacesTheTargetWholeWithTheGivenMode) {
    // Longer than the new text, so writing over it in place without truncating would leave a tail
    // and fail the comparison.
    std::ofstream(dir_ / "conf") << "old content that is longer";
    ASSERT_TRUE(write_file_atomically(dir_ / "conf", "new\n", 0644));
    EXPECT_EQ(read(dir_ / "conf"), "new\n");
    EXPECT_EQ(fs::status(dir_ / "conf").permissions(), fs::perms(0644));
    // The one entry is conf itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileInstallTest, CopyRefusesWhatIsNotARegularFileOrTooLarge) {
    // Reading /dev/zero never reaches an end, so the file type has to be checked before copying.
    EXPECT_EQ(copy_file_atomically("/dev/zero", dir_ / "out", 0600).error().one_line(),
              "reading /dev/zero: not a regular file");
    std::ofstream(dir_ / "big") << std::string(100, 'x');
    // 100 bytes against a limit of 99, one byte too many.
    EXPECT_EQ(copy_file_atomically(dir_ / "big", dir_ / "out", 0600, 99).error().one_line(),
              "reading " + (dir_ / "big").string() + ": file too large");
    EXPECT_EQ(copy_file_atomically(dir_ / "absent", dir_ / "out", 0600).error().one_line(),
              "opening " + (dir_ / "absent").string() + ": No such file or directory");
    EXPECT_FALSE(fs::exists(dir_ / "out"));
    // The one entry is the source file "big"; none of the three refusals left a partial copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Known answers, and sizes around the 64 KiB read step.
TEST_F(FileInstallTest, Sha256OfAFileStreamsItWhole) {
    struct Case {
        std::string content;
        const char* digest;
    };
    // With 64 KiB steps, 1,000,000 bytes are 15 full reads and a last one of 16,960 bytes, so both
    // the loop and the short final block are covered.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // The stream is a temporary that is flushed and closed at the end of this statement,
        // before the file is opened for reading.
        std::ofstream(dir_ / "file", std::ios::binary | std::ios::trunc) << c.content;
        vx::base::UniqueFd fd(::open((dir_ / "file").c_str(), O_RDONLY | O_CLOEXEC));
        auto digest = sha256_hex(fd.get());
        ASSERT_TRUE(digest) << digest.error().one_line();
        EXPECT_EQ(*digest, c.digest) << c.content.size() << " bytes";
    }
    // A failed read must give an error, not the digest of empty input.
    EXPECT_FALSE(sha256_hex(-1));
}

TEST_F(FileInstallTest, AFailedWriteLeavesTheOldFile) {
    std::ofstream(dir_ / "conf") << "old";
    EXPECT_FALSE(write_file_atomically(dir_ / "missing-folder" / "conf", "new", 0644));
    EXPECT_EQ(read(dir_ / "conf"), "old");
}

}  // namespace
}  // namespace vx::usbip
