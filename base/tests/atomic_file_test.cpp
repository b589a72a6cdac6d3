#include "base/atomic_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx::base {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vx-atomic-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The names in the folder, so a test sees that no temporary file was left behind.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(dir_)) found.push_back(e.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }
    fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesTheWholeFileAndLeavesNothingElse) {
    std::ofstream(dir_ / "conf") << "old content that is longer";
    ASSERT_TRUE(write_file_atomically(dir_ / "conf", "new\n"));
    EXPECT_EQ(read(dir_ / "conf"), "new\n");
    EXPECT_EQ(names(), std::vector<std::string>{"conf"});
}

TEST_F(AtomicFileTest, WithoutAModeTheUmaskAppliesWithOneTheModeHoldsAsGiven) {
    const mode_t old = ::umask(022);
    auto plain = write_file_atomically(dir_ / "plain", "x");
    AtomicWriteOptions options;
    options.mode = 0664;
    auto given = write_file_atomically(dir_ / "given", "x", options);
    ::umask(old);
    ASSERT_TRUE(plain) << plain.error().one_line();
    ASSERT_TRUE(given) << given.error().one_line();
    EXPECT_EQ(fs::status(dir_ / "plain").permissions(), fs::perms(0644));
    EXPECT_EQ(fs::status(dir_ / "given").permissions(), fs::perms(0664));
}

TEST_F(AtomicFileTest, TheOwnerIsSetWhenGiven) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    AtomicWriteOptions options;
    options.owner = FileOwner{4321, 4322};
    ASSERT_TRUE(write_file_atomically(dir_ / "owned", "x", options));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "owned").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
}

TEST_F(AtomicFileTest, AFailureBeforeTheRenameKeepsTheOldFileAndLeavesNoTemporary) {
    std::ofstream(dir_ / "conf") << "old";
    const std::function<Status(int)> failing_fill = [](int fd) -> Status {
        (void)write_all(fd, "half");
        return fail("disk full");
    };
    auto filled = write_file_atomically(dir_ / "conf", failing_fill);
    ASSERT_FALSE(filled);
    EXPECT_EQ(filled.error().one_line(), "disk full");

    bool asked = false;
    AtomicWriteOptions options;
    options.before_replace = [&]() -> Status {
        asked = true;
        return fail("cannot keep the old file");
    };
    auto refused = write_file_atomically(dir_ / "conf", "new", options);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(asked);
    EXPECT_EQ(refused.error().one_line(), "cannot keep the old file");

    fs::create_directory(dir_ / "folder");
    EXPECT_FALSE(write_file_atomically(dir_ / "folder", "new"));

    EXPECT_EQ(read(dir_ / "conf"), "old");
    EXPECT_EQ(names(), (std::vector<std::string>{"conf", "folder"}));
}

TEST_F(AtomicFileTest, BeforeReplaceSeesTheOldFileStillInPlace) {
    std::ofstream(dir_ / "conf") << "old";
    std::string seen;
    AtomicWriteOptions options;
    options.before_replace = [&]() -> Status {
        seen = read(dir_ / "conf");
        return {};
    };
    ASSERT_TRUE(write_file_atomically(dir_ / "conf", "new", options));
    EXPECT_EQ(seen, "old");
    EXPECT_EQ(read(dir_ / "conf"), "new");
}

TEST_F(AtomicFileTest, AMissingFolderIsAnError) {
    auto r = write_file_atomically(dir_ / "missing" / "conf", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), "No such file or directory");
}

}  // namespace
}  // namespace vx::base
