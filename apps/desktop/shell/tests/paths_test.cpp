#include "apps/desktop/shell/paths.hpp"

#include "apps/desktop/shell/tests/shell_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <sys/stat.h>

namespace vx::desktop::test {
namespace {

namespace fs = std::filesystem;

EnvLookup fake_environment(std::map<std::string, std::string, std::less<>> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

using Resolver = base::Result<fs::path> (*)(const EnvLookup&);

struct PathCase {
    const char* name;
    Resolver resolve;
    std::map<std::string, std::string, std::less<>> env;
    const char* expected;  // nullptr: does not resolve
};

const PathCase path_cases[] = {
    {"settings under XDG_CONFIG_HOME",
     settings_file,
     {{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}},
     "/cfg/app.vexorandel.desktop/settings.json"},
    {"settings under HOME",
     settings_file,
     {{"HOME", "/home/u"}},
     "/home/u/.config/app.vexorandel.desktop/settings.json"},
    {"relative XDG_CONFIG_HOME is ignored",
     settings_file,
     {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}},
     "/home/u/.config/app.vexorandel.desktop/settings.json"},
    {"empty XDG_CONFIG_HOME is ignored",
     config_folder,
     {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}},
     "/home/u/.config/app.vexorandel.desktop"},
    {"settings without HOME", settings_file, {}, nullptr},
    {"settings with a relative HOME", settings_file, {{"HOME", "home/u"}}, nullptr},
    {"settings with a relative XDG_CONFIG_HOME and no HOME", config_folder, {{"XDG_CONFIG_HOME", "cfg"}}, nullptr},
    {"settings with only XDG_CONFIG_HOME", config_folder, {{"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/app.vexorandel.desktop"},
    {"logs under XDG_STATE_HOME", log_folder, {{"XDG_STATE_HOME", "/st"}}, "/st/app.vexorandel.desktop/logs"},
    {"logs under HOME", log_folder, {{"HOME", "/home/u"}}, "/home/u/.local/state/app.vexorandel.desktop/logs"},
    {"logs without HOME", log_folder, {{"XDG_CONFIG_HOME", "/cfg"}}, nullptr},
    {"cache under XDG_CACHE_HOME", cache_folder, {{"XDG_CACHE_HOME", "/c"}}, "/c/app.vexorandel.desktop"},
    {"cache under HOME", cache_folder, {{"HOME", "/home/u"}}, "/home/u/.cache/app.vexorandel.desktop"},
    {"cache without HOME", cache_folder, {}, nullptr},
    {"runtime under XDG_RUNTIME_DIR",
     runtime_folder,
     {{"XDG_RUNTIME_DIR", "/run/user/7"}},
     "/run/user/7/app.vexorandel.desktop"},
    {"runtime falls back to the cache", runtime_folder, {{"HOME", "/home/u"}}, "/home/u/.cache/app.vexorandel.desktop"},
    {"runtime with a relative XDG_RUNTIME_DIR",
     runtime_folder,
     {{"XDG_RUNTIME_DIR", "run"}, {"XDG_CACHE_HOME", "/c"}},
     "/c/app.vexorandel.desktop"},
    {"runtime without anything", runtime_folder, {}, nullptr},
};

TEST(Paths, EachLocationFollowsTheXdgRulesAndFailsWithoutAHome) {
    for (const PathCase& c : path_cases) {
        SCOPED_TRACE(c.name);
        auto path = c.resolve(fake_environment(c.env));
        if (c.expected == nullptr) {
            ASSERT_FALSE(path) << *path;
            EXPECT_NE(path.error().text().find("HOME"), std::string::npos) << path.error().text();
        } else {
            ASSERT_TRUE(path) << path.error().one_line();
            EXPECT_EQ(*path, fs::path(c.expected));
        }
    }
}

class PrivateFolder : public ::testing::Test {
protected:
    static unsigned mode_of(const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
    }
    TempFolder temp_;
    const fs::path root_ = temp_.path();
};

TEST_F(PrivateFolder, MissingFoldersAreMadeForTheUserAlone) {
    const fs::path deep = root_ / "a" / "b" / "c";
    ASSERT_TRUE(ensure_private_folder(deep));
    for (const fs::path& made : {root_ / "a", root_ / "a" / "b", deep}) EXPECT_EQ(mode_of(made), 0700u) << made;
}

TEST_F(PrivateFolder, AnOpenFolderOfOurOwnIsClosed) {
    const fs::path open = root_ / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    ASSERT_TRUE(ensure_private_folder(open));
    EXPECT_EQ(mode_of(open), 0700u);
}

TEST_F(PrivateFolder, ALinkOrAFileOrAStrangersFolderIsRefused) {
    fs::create_directory(root_ / "real");
    fs::create_directory_symlink(root_ / "real", root_ / "link");
    { std::ofstream out(root_ / "file"); }
    fs::create_directory(root_ / "stranger");
    ASSERT_EQ(::chown((root_ / "stranger").c_str(), 65534, 65534), 0);
    for (const char* name : {"link", "file", "stranger"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ensure_private_folder(root_ / name));
    }
    EXPECT_FALSE(create_private_folders(root_ / "file" / "below"));
}

}  // namespace
}  // namespace vx::desktop::test
