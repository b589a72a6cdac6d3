/*
 * Exercises loading, saving and clearing up the settings file on a real file system, with a new
 * temporary folder for each fixture test. The cases arrange bytes, links or permissions at path_,
 * call the code, then compare file contents and the names in the folder, where a leftover
 * temporary shows up as an extra name. Together they fix two rules: a failed save leaves the old
 * file as it was, and an unreadable file is set aside before it is replaced. Saves that need
 * another user or a file size limit run in a forked child, which answers through its exit code.
 */
#include "apps/desktop/model/settings.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vx::desktop {
namespace {

namespace fs = std::filesystem;

// SetUp makes only the outer folder. The settings folder below it stays missing, as on a first
// run, so a test must create it, through put or a save, before it calls names.
class SettingsFile : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so the pattern must be a
        // writable string and holds the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "vx-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ / "app.vexorandel.desktop" / "settings.json";
    }
    void TearDown() override { fs::remove_all(dir_); }

    static void put(const fs::path& path, std::string_view bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string get(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Names in the settings folder, to see what a save left behind.
    std::set<std::string> names() const {
        // directory_iterator throws when the folder is missing. Subfolders and links count as
        // names too.
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(path_.parent_path())) out.insert(entry.path().filename());
        return out;
    }
    std::vector<fs::path> kept_files() const {
        std::vector<fs::path> out;
        for (const auto& name : names())
            if (name.starts_with("settings.json.bad-")) out.push_back(path_.parent_path() / name);
        return out;
    }

    fs::path dir_;
    fs::path path_;
};

TEST_F(SettingsFile, NoFileAndNoFolderGiveDefaultsAndCreateNothing) {
    EXPECT_EQ(load_settings(path_), default_settings());
    EXPECT_FALSE(fs::exists(path_.parent_path()));
    fs::create_directories(path_.parent_path());
    EXPECT_EQ(load_settings(path_), default_settings());
    EXPECT_TRUE(names().empty());
}

TEST_F(SettingsFile, FirstSaveCreatesFolderAndFileInTheFileForm) {
    Settings s;
    s.theme = "dark";
    ASSERT_TRUE(write_settings_file(path_, s));
    EXPECT_EQ(get(path_), *settings_file_text(s));
    EXPECT_EQ(load_settings(path_), s);
    EXPECT_EQ(names(), std::set<std::string>{"settings.json"});
}

TEST_F(SettingsFile, AnOldKeyIsConvertedByTheNextSave) {
    put(path_, R"({"englishVoice":"Nina","unknownKey":[1]})");
    Settings loaded = load_settings(path_);
    EXPECT_EQ(loaded.their_voice, "Nina");
    ASSERT_TRUE(write_settings_file(path_, loaded));
    const std::string text = get(path_);
    EXPECT_NE(text.find("\"theirVoice\": \"Nina\""), std::string::npos);
    EXPECT_EQ(text.find("englishVoice"), std::string::npos);
    EXPECT_EQ(text.find("unknownKey"), std::string::npos);
    EXPECT_TRUE(kept_files().empty()) << "a readable file is replaced, not kept";
}

TEST_F(SettingsFile, AnUnreadableFileIsKeptByteForByteBeforeTheFirstSave) {
    const std::string original = "\xEF\xBB\xBF{\"theme\": \"dark\"}";
    put(path_, original);
    EXPECT_EQ(load_settings(path_), default_settings());
    EXPECT_EQ(get(path_), original) << "loading writes nothing";

    ASSERT_TRUE(write_settings_file(path_, default_settings()));
    const auto kept = kept_files();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(get(kept[0]), original);
    // The 18 characters of the prefix are cut off and the rest is read as Unix seconds, so
    // settings.json.bad-1000 would give 1000. The tolerance of five seconds allows for a slow run.
    const auto seconds = std::stoll(kept[0].filename().string().substr(std::strlen("settings.json.bad-")));
    EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(std::time(nullptr)), 5.0);
    EXPECT_EQ(get(path_), *settings_file_text(default_settings()));

    // The saved file reads, so later saves keep nothing more.
    ASSERT_TRUE(write_settings_file(path_, default_settings()));
    EXPECT_EQ(kept_files().size(), 1u);
    EXPECT_EQ(names().size(), 2u);
}

TEST_F(SettingsFile, AFileOverTheSizeLimitIsNotReadAndIsKept) {
    std::string at_limit = R"({"theme":"dark"})";
    // Spaces after a JSON value are allowed, so padding changes the size but not the meaning.
    // Exactly settings_file_limit bytes are still read; one byte more, below, is not.
    at_limit.resize(settings_file_limit, ' ');
    put(path_, at_limit);
    EXPECT_EQ(load_settings(path_).theme, "dark");

    put(path_, at_limit + " ");
    EXPECT_EQ(load_settings(path_), default_settings());
    ASSERT_TRUE(write_settings_file(path_, default_settings()));
    ASSERT_EQ(kept_files().size(), 1u);
    EXPECT_EQ(fs::file_size(kept_files()[0]), settings_file_limit + 1);
}

// What is saved must read back: a record whose file would pass the reader's limit is refused.
TEST_F(SettingsFile, ARecordOverTheSizeLimitIsRefusedAndTheSavedOneStays) {
    Settings saved;
    saved.theme = "dark";
    ASSERT_TRUE(write_settings_file(path_, saved));
    const std::string before = get(path_);

    Settings huge;
    huge.glossary = std::string(settings_file_limit, 'g');
    const auto refused = write_settings_file(path_, huge);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().one_line(), settings_too_large_text);
    EXPECT_EQ(get(path_), before);
    EXPECT_EQ(load_settings(path_), saved);
    EXPECT_EQ(names(), std::set<std::string>{"settings.json"});

    // Right at the limit the file is written and read back whole.
    Settings largest;
    // Each g adds one byte, as it needs no escape, so the room left is the limit less the size of
    // the text with an empty glossary. If that text takes 707 bytes, the glossary gets the limit
    // minus 707.
    largest.glossary = std::string(settings_file_limit - settings_file_text(Settings{})->size(), 'g');
    ASSERT_TRUE(write_settings_file(path_, largest));
    EXPECT_EQ(fs::file_size(path_), settings_file_limit);
    EXPECT_EQ(load_settings(path_), largest);
}

// A save killed half-way leaves its temporary; the next start clears those of ended writers only.
TEST_F(SettingsFile, StaleTemporariesOfEndedWritersAreCleared) {
    ASSERT_TRUE(write_settings_file(path_, default_settings()));
    // The child supplies a process id that did exist. It must be reaped with waitpid, since a
    // zombie still holds its id.
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    // _Exit skips exit handlers and stream flushing, so the child runs none of the test program's
    // own ending.
    if (ended == 0) std::_Exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    // The names carry the writer's process id and then a number. The parent of the test process
    // plays the running writer, whose temporary must stay.
    const std::string of_ended = ".settings.json.tmp-" + std::to_string(ended) + "-0";
    const std::string of_running = ".settings.json.tmp-" + std::to_string(::getppid()) + "-3";
    // Near misses that must stay as well: an id that is not a number, a name without the last
    // number, another file's temporary, and a plain file.
    const std::string unrelated[] = {".settings.json.tmp-x-1", ".settings.json.tmp-" + std::to_string(ended),
                                     ".other.json.tmp-" + std::to_string(ended) + "-0", "notes.txt"};
    put(path_.parent_path() / of_ended, "{half");
    put(path_.parent_path() / of_running, "{half");
    for (const auto& name : unrelated) put(path_.parent_path() / name, "x");

    remove_stale_settings_temporaries(path_);
    std::set<std::string> expected{"settings.json", of_running};
    expected.insert(std::begin(unrelated), std::end(unrelated));
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(load_settings(path_), default_settings());
}

TEST_F(SettingsFile, ADeeplyNestedFileGivesDefaults) {
    // The brackets balance and stay within the size limit, so neither a syntax error nor the size
    // check explains the defaults. Nesting settings_file_limit / 2 levels deep must not exhaust
    // the stack.
    put(path_, std::string(settings_file_limit / 2, '[') + std::string(settings_file_limit / 2, ']'));
    EXPECT_EQ(load_settings(path_), default_settings());
}

TEST_F(SettingsFile, ASaveThatCannotKeepTheUnreadableFileFailsAndLosesNothing) {
    put(path_, "{broken");
    // Occupy the kept names for the next seconds, so that keeping must fail.
    const auto now = std::time(nullptr);
    // A kept name ends in the current second, so taking now to now + 4 leaves a save that runs at
    // once no free name. These five and settings.json make the six names counted at the end.
    for (auto t = now; t < now + 5; ++t) put(path_.string() + ".bad-" + std::to_string(t), "earlier");

    const auto saved = write_settings_file(path_, default_settings());
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().one_line().find(std::strerror(EEXIST)), std::string::npos) << saved.error().one_line();
    EXPECT_EQ(get(path_), "{broken");
    for (const auto& kept : kept_files()) EXPECT_EQ(get(kept), "earlier");
    EXPECT_EQ(names().size(), 6u) << "no temporary file is left behind";
}

TEST_F(SettingsFile, AParentThatIsAFileFailsWithTheSystemText) {
    put(dir_ / "file", "x");
    const auto saved = write_settings_file(dir_ / "file" / "settings.json", default_settings());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().one_line(), std::strerror(ENOTDIR));
    EXPECT_EQ(get(dir_ / "file"), "x");
}

TEST_F(SettingsFile, AFolderAtThePathIsNeitherReadNorReplaced) {
    fs::create_directories(path_ / "inside");
    EXPECT_EQ(load_settings(path_), default_settings());
    const auto saved = write_settings_file(path_, default_settings());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().one_line(), std::strerror(EISDIR));
    EXPECT_TRUE(fs::is_directory(path_ / "inside"));
    EXPECT_EQ(names(), std::set<std::string>{"settings.json"});
}

TEST_F(SettingsFile, AFifoAtThePathGivesDefaultsWithoutWaiting) {
    fs::create_directories(path_.parent_path());
    // Opening a FIFO for reading normally blocks until a writer comes. None does here, so a plain
    // blocking open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    EXPECT_EQ(load_settings(path_), default_settings());
}

TEST_F(SettingsFile, ANonFiniteSpeedIsNotSaved) {
    put(path_, *settings_file_text(default_settings()));
    Settings s;
    s.speed = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(write_settings_file(path_, s));
    EXPECT_EQ(get(path_), *settings_file_text(default_settings()));
    EXPECT_EQ(names(), std::set<std::string>{"settings.json"});
}

// A save writes the file the path stands for: a link stays a link, and the file keeps its mode.
TEST_F(SettingsFile, ASaveKeepsALinkInPlaceAndTheFilesMode) {
    struct Case {
        const char* name;
        const char* link;  // what settings.json points to; empty: a plain file
        mode_t mode;
    };
    // ABSOLUTE and CHAIN are markers for targets whose paths are known only at run time; the other
    // non-empty value is used as the link text itself.
    const Case cases[] = {
        {"a private file", "", 0600},
        {"a group-readable file", "", 0640},
        {"an absolute link to a private file", "ABSOLUTE", 0600},
        {"a relative link into another folder", "../dotfiles/settings.json", 0600},
        {"a link to a link", "CHAIN", 0644},
    };
    const fs::path real = dir_ / "dotfiles" / "settings.json";
    for (const auto& c : cases) {
        fs::remove_all(path_.parent_path());
        fs::remove_all(real.parent_path());
        const std::string link = c.link;
        const fs::path file = link.empty() ? path_ : real;
        put(file, "{}");
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0) << c.name;
        fs::create_directories(path_.parent_path());
        if (link == "ABSOLUTE") {
            fs::create_symlink(real, path_);
        } else if (link == "CHAIN") {
            fs::create_symlink(real, dir_ / "middle");
            fs::create_symlink(dir_ / "middle", path_);
        } else if (!link.empty()) {
            // A relative target is resolved from the folder that holds the link, so
            // ../dotfiles/settings.json leads from the settings folder to real.
            fs::create_symlink(link, path_);
        }

        Settings s;
        s.theme = "dark";
        ASSERT_TRUE(write_settings_file(path_, s)) << c.name;
        EXPECT_EQ(fs::is_symlink(path_), !link.empty()) << c.name;
        EXPECT_EQ(get(file), *settings_file_text(s)) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
        EXPECT_EQ(load_settings(path_), s) << c.name;
        // Only the link to a link makes this name; in the other cases fs::remove finds nothing and
        // returns false.
        fs::remove(dir_ / "middle");
    }
}

// The kernel refuses a hard link to a file that its caller neither owns nor may write
// (fs.protected_hardlinks), which stands in for a file system without hard links.
TEST_F(SettingsFile, WhereAHardLinkIsRefusedTheUnreadableFileIsKeptAsACopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
    std::ifstream protection("/proc/sys/fs/protected_hardlinks");
    int protected_links = 0;
    if (!(protection >> protected_links) || protected_links != 1) GTEST_SKIP() << "hard links are not protected here";
    constexpr uid_t nobody = 65534;
    put(path_, "{broken");
    ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);  // root's, readable, not writable by nobody
    // The folder goes to nobody so that the child can create and rename files in it, while
    // settings.json stays root's. That ownership is what makes the kernel refuse the link.
    ASSERT_EQ(::chown(path_.parent_path().c_str(), nobody, nobody), 0);
    // mkdtemp makes the folder with mode 0700, which would stop nobody from reaching anything
    // inside.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since after setuid the process no longer has the right to change
        // it. Exit code 2 tells a failed switch of user from a failed save, which gives 1.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) std::_Exit(2);
        const bool saved = write_settings_file(path_, default_settings()).has_value();
        std::_Exit(saved ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the save failed";
    EXPECT_EQ(get(path_), *settings_file_text(default_settings()));
    const auto kept = kept_files();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(get(kept[0]), "{broken");
}

// The write runs out of room half-way: a child process with a file size limit below the text's size.
TEST_F(SettingsFile, ASaveThatFailsHalfWayLeavesTheOldFileAndNoTemporary) {
    Settings old_settings;
    old_settings.theme = "light";
    ASSERT_TRUE(write_settings_file(path_, old_settings));
    const std::string old_text = get(path_);

    Settings new_settings;
    new_settings.glossary = std::string(4096, 'g');
    // The size limit and the ignored signal hold for a whole process, and a lowered hard limit
    // cannot be raised again without privilege, so a child takes them on. Its limit of 1000 bytes
    // is below the 4096 of the glossary alone, so the write starts and then fails.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);  // get EFBIG from write() instead of being killed
        const rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto saved = write_settings_file(path_, new_settings);
        // A failed assertion in the child would not reach the parent's test result, so the outcome
        // is reduced to an exit code.
        const bool as_expected = !saved && saved.error().one_line() == std::strerror(EFBIG);
        std::_Exit(as_expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not fail with EFBIG";
    EXPECT_EQ(get(path_), old_text);
    EXPECT_EQ(names(), std::set<std::string>{"settings.json"});
}

// glib caches the user folders and keeps a folder once known, so both cases run here, in this order.
TEST(RecordsDir, IsTheDocumentsFolderPlusVexorandel) {
    std::string pattern = (fs::temp_directory_path() / "vx-userdirs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path config = pattern;
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const fs::path home = g_get_home_dir();

    // With no documents entry the result falls back to Documents under the home folder. The
    // temporary stream closes the file at the end of the statement, before glib reads it.
    std::ofstream(config / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Musik\"\n";
    g_reload_user_special_dirs_cache();
    EXPECT_EQ(default_records_dir(), home / "Documents" / "Vexorandel");

    std::ofstream(config / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    g_reload_user_special_dirs_cache();
    EXPECT_EQ(default_records_dir(), home / "Dokumente" / "Vexorandel");
    fs::remove_all(config);
}

}  // namespace
}  // namespace vx::desktop
