// A child a test starts as another user finds the sanitizer suppressions it is told of, though the
// checkout they lie in is readable by its owner alone.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/pulse_fixture.hpp"
#include "testing/support.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// Sets one variable for the length of a test, then puts back what was there.
class ScopedVariable {
public:
    // The old value is copied before the change, since setenv or unsetenv may invalidate the
    // pointer getenv returned. An empty optional removes the variable for the test's duration.
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // Not copied, so the name must outlive this object; the tests here pass string literals.
    const char* name_;
    // Empty when the variable was not set before, in which case the destructor unsets it rather
    // than leaving it blank.
    std::optional<std::string> old_;
};

// The '=' is part of the match, so asking for "TSAN_OPTIONS" does not find "TSAN_OPTIONS_X=1". A
// variable set to nothing gives an empty string, a missing one nullopt.
std::optional<std::string> entry(const std::vector<std::string>& env, const std::string& name) {
    const auto it = std::ranges::find_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
    if (it == env.end()) return std::nullopt;
    return it->substr(name.size() + 1);
}

// Lays out a private home holding a checkout with a suppressions file, beside a shared folder that
// others may enter and that receives the copy.
class AnotherUsersEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart; remove_all clears
        // what an earlier process with the same id may have left.
        root = fs::temp_directory_path() / ("vx-env-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "home" / "checkout");
        fs::permissions(root / "home", fs::perms::owner_all);  // a home only its owner may enter
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // any test reads it.
        std::ofstream(root / "home" / "checkout" / "tsan.supp") << "race:libexample.so\n";
        fs::create_directories(root / "shared");
        // Set explicitly because the umask may have taken away the access others need.
        fs::permissions(root / "shared", fs::perms(0755));
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
};

// Covers a flag on its own, one between other flags, a failed copy and no flag at all; the last
// two must leave the value as it was.
TEST_F(AnotherUsersEnvironment, NamesACopyOfTheSuppressionsAnyoneMayRead) {
    const std::string private_file = (root / "home" / "checkout" / "tsan.supp").string();
    struct Case {
        const char* name;
        std::string options;
        std::string expected;  // "@" stands for the copy's path
    };
    const Case cases[] = {
        {"alone", "suppressions=" + private_file, "suppressions=@"},
        {"among other flags", "halt_on_error=1 suppressions=" + private_file + ":history_size=4",
         "halt_on_error=1 suppressions=@:history_size=4"},
        {"a file that is not there", "suppressions=/nonexistent/tsan.supp", "suppressions=/nonexistent/tsan.supp"},
        {"no suppressions", "halt_on_error=1", "halt_on_error=1"},
    };
    const std::string copy = (root / "shared" / "TSAN_OPTIONS.supp").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedVariable tsan("TSAN_OPTIONS", c.options);
        // A variable that is no sanitizer's must come through untouched.
        ScopedVariable other("VX_PROBE", "kept");
        const auto env = environment_for_another_user(root / "shared");
        std::string expected = c.expected;
        // The copy's path depends on the process id, so it is put in for '@' at run time.
        if (const auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, copy);
        EXPECT_EQ(entry(env, "TSAN_OPTIONS"), expected);
        EXPECT_EQ(entry(env, "VX_PROBE"), "kept");
    }
    // The first two cases wrote this file and the later ones leave it alone, so it can be checked
    // once after the loop.
    EXPECT_EQ(read_file(copy), "race:libexample.so\n");
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::others_read, fs::perms::others_read);
}

TEST_F(AnotherUsersEnvironment, AChildRunAsAnotherUserReadsTheCopy) {
    // Switching to another user id needs privileges, so an ordinary run skips this test rather
    // than failing it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
    ScopedVariable tsan("TSAN_OPTIONS", "suppressions=" + (root / "home" / "checkout" / "tsan.supp").string());
    const auto env = environment_for_another_user(root / "shared");
    std::vector<std::string> extra;
    for (const auto& e : env) {
        // "TSAN_OPTIONS=suppressions=/p" becomes "VX_PROBE_TSAN_OPTIONS=suppressions=/p"; the
        // shell strips "suppressions=" from the value and reads the rest as a path, which works
        // because it is the only flag set.
        if (e.starts_with("TSAN_OPTIONS=")) extra.push_back("VX_PROBE_" + e);
    }
    ASSERT_EQ(extra.size(), 1U);
    // The child is a shell, not built with the sanitizer: it reads the named file itself, as one would.
    const auto out = run_command({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                                  "cat \"${VX_PROBE_TSAN_OPTIONS#suppressions=}\""},
                                 extra);
    ASSERT_TRUE(out) << out.error().one_line();
    // User 65534 cannot enter the 0700 home, so getting this text shows that the value names the
    // copy and that the copy can be read.
    EXPECT_EQ(*out, "race:libexample.so\n");
}

}  // namespace
}  // namespace vx::test
