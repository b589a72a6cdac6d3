/*
 * Runs the transcript commands through a real App against a temporary folder, with scripted
 * dialogs and a recording opener in place of the desktop. Most tests set the records folder, send
 * a command, compare the exact reply and then inspect the disk: names, bytes, modes and leftovers.
 * Automatic saves never replace a file, while exports write to the path the dialog returned. The
 * last tests call the file writer directly, partly in a child process under another user, because
 * ownership and folder permissions cannot be tried out from inside the App.
 */
#include <fstream>
#include <regex>
#include <sstream>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/core/tests/fake_shell_ports.hpp"
#include "apps/desktop/core/tests/test_app.hpp"
#include "apps/desktop/core/transcript_files.hpp"
#include "base/log.hpp"

namespace vx::desktop::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::string_literals;

// The value has to be JSON text already: null goes in as it is, a path goes through ok_path, which
// quotes and escapes it.
std::string ok(const std::string& value) { return R"({"ok":true,"value":)" + value + "}"; }
std::string ok_path(const fs::path& path) { return ok(json(path.string()).dump()); }

std::string read_file(const fs::path& path) {
    // Binary mode and a raw copy of the buffer, so that carriage returns are compared as they are
    // on disk.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// The error of a failed command; empty when it did not fail.
std::string error_of(const std::string& reply) {
    // When a call timed out its reply is an empty string, and parsing that throws, so a missing
    // answer fails the test and does not pass as success.
    const auto value = json::parse(reply);
    return value["ok"] == false ? value["error"].get<std::string>() : "";
}

// Line ends, a tab and Chinese text: the file must hold exactly these bytes, no byte-order mark added.
const std::string content = "1\r\n00:00:01,000 --> 00:00:02,000\n你好\tworld\n";

class TranscriptCommands : public ::testing::Test {
protected:
    void SetUp() override {
        AppPorts ports;
        // The fixture keeps its own pointer to both fakes, so a test can queue answers and read
        // what was shown or opened after the app has been built.
        ports.dialogs = dialogs;
        ports.opener = opener;
        TestAppOptions options;
        t = make_test_app(std::move(options), std::move(ports));
        // Two levels that do not exist yet, so tests can see whether both are created, and with
        // which mode.
        records = t.folder / "records" / "nested";
        set_settings(true, records.string());
    }

    void set_settings(bool auto_save, std::string records_dir) {
        // Commands read the settings from other threads, hence the lock. Writing the fields
        // directly also passes by the checks of save_settings, which some tests rely on to plant a
        // folder that would be refused there.
        std::lock_guard lock(t.state().settings_mutex);
        t.state().settings.auto_save = auto_save;
        t.state().settings.records_dir = std::move(records_dir);
    }

    std::string auto_save(const std::string& name, const std::string& text = content) {
        return t.call("auto_save_transcript", {{"fileName", name}, {"content", text}});
    }

    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    TestApp t;
    fs::path records;
};

// Each forbidden or control character turns into one dash, with no merging: five controls in a row
// give five dashes. Spaces, trailing dots and the delete character stay. Only an empty name, "."
// and ".." are refused, so "..." is a valid name and "../escape" becomes the harmless "..-escape".
TEST(SanitizeFileName, ReplacesTheNineCharactersAndControlsAndRefusesDotNames) {
    struct Row {
        std::string name;
        std::optional<std::string> sanitized;  // nullopt: refused
    };
    const Row rows[] = {
        {R"(a\b/c:d*e?f"g<h>i|j.txt)", "a-b-c-d-e-f-g-h-i-j.txt"},
        {"2024-05-01 会议记录.md", "2024-05-01 会议记录.md"},
        {"a\0b.txt"s, "a-b.txt"},
        {"\x01\x1f\t\n\r.srt", "-----.srt"},
        {"del\x7f.txt", "del\x7f.txt"},
        {" spaced . dots ..", " spaced . dots .."},
        {"...", "..."},
        {".hidden", ".hidden"},
        {"../escape", "..-escape"},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto sanitized = sanitize_file_name(row.name);
        if (row.sanitized) {
            ASSERT_TRUE(sanitized.has_value()) << row.name;
            EXPECT_EQ(*sanitized, *row.sanitized);
        } else {
            EXPECT_FALSE(sanitized.has_value()) << row.name;
        }
    }
}

// The number goes before the last dot, so a.tar.gz becomes "a.tar (2).gz". A dot at the very start
// does not begin an extension, and .hidden gets its number at the end.
TEST(NumberedFileName, GoesBeforeTheExtension) {
    EXPECT_EQ(numbered_file_name("talk.md", 2), "talk (2).md");
    EXPECT_EQ(numbered_file_name("talk", 3), "talk (3)");
    EXPECT_EQ(numbered_file_name("a.tar.gz", 2), "a.tar (2).gz");
    EXPECT_EQ(numbered_file_name(".hidden", 2), ".hidden (2)");
}

TEST_F(TranscriptCommands, AutoSaveWhileSwitchedOffRepliesNullAndCreatesNothing) {
    set_settings(false, records.string());
    EXPECT_EQ(auto_save("talk.txt"), ok("null"));
    // Looks at the parent, so that a half-made path would be noticed too.
    EXPECT_FALSE(fs::exists(records.parent_path()));
}

TEST_F(TranscriptCommands, AutoSaveCreatesTheFolderAndWritesExactlyTheContentDirectlyInIt) {
    // The slash is replaced and not followed: the file lands directly in the records folder, and
    // no folder "a" appears.
    EXPECT_EQ(auto_save("a/b:c?.txt"), ok_path(records / "a-b-c-.txt"));
    EXPECT_EQ(read_file(records / "a-b-c-.txt"), content);
    EXPECT_EQ(names_in(records), std::vector<std::string>{"a-b-c-.txt"});
}

// lstat reports on a link itself and not on its target. The mask keeps the permission bits with
// the set-id and sticky bits; a path that cannot be read gives 0, which matches none of the modes
// expected here.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What people said stays theirs: the folders the save makes and the file are the user's alone.
TEST_F(TranscriptCommands, AutoSaveMakesAPrivateFileInFoldersMadePrivate) {
    ::chmod(t.folder.c_str(), 0755);
    const mode_t old_umask = ::umask(0);  // the most open umask must not widen them either
    // The umask belongs to the whole process, so it also holds for the app's threads that do the
    // saving. The result is kept and checked only after the old umask is back.
    const auto saved = auto_save("talk.md");
    ::umask(old_umask);
    EXPECT_EQ(saved, ok_path(records / "talk.md"));
    EXPECT_EQ(mode_of(records / "talk.md"), 0600u);
    EXPECT_EQ(mode_of(records), 0700u);
    EXPECT_EQ(mode_of(records.parent_path()), 0700u);
    EXPECT_EQ(mode_of(t.folder), 0755u) << "a folder that was there keeps its mode";
}

// The first file keeps its plain name and numbering starts at 2. Each earlier file is read again
// at the end, to prove that its text was not touched.
TEST_F(TranscriptCommands, AutoSaveNeverReplacesAFileATakenNameGetsANumber) {
    EXPECT_EQ(auto_save("会议.txt", "first"), ok_path(records / "会议.txt"));
    EXPECT_EQ(auto_save("会议.txt", "second"), ok_path(records / "会议 (2).txt"));
    EXPECT_EQ(auto_save("会议.txt", "third"), ok_path(records / "会议 (3).txt"));
    EXPECT_EQ(read_file(records / "会议.txt"), "first");
    EXPECT_EQ(read_file(records / "会议 (2).txt"), "second");
    EXPECT_EQ(read_file(records / "会议 (3).txt"), "third");
    // The plain name sorts last because a space comes before a dot in byte order.
    EXPECT_EQ(names_in(records), (std::vector<std::string>{"会议 (2).txt", "会议 (3).txt", "会议.txt"}));
}

TEST_F(TranscriptCommands, AutoSaveRefusesANameThatIsNoFile) {
    for (const char* name : {"", ".", ".."}) {
        const auto error = error_of(auto_save(name));
        EXPECT_FALSE(error.empty()) << name;
    }
    // The name is checked before any folder is made, so a refused save leaves nothing behind.
    EXPECT_FALSE(fs::exists(records));
}

// A relative folder would follow whatever folder the program was started from: it is refused
// when saved and, should the file hold one, when a transcript is saved there.
TEST_F(TranscriptCommands, ARelativeRecordsFolderIsRefusedWithAClearText) {
    // The refusal ends with the folder in quotes, exactly as it was set.
    const std::string refused = std::string(relative_records_dir_text) + R"("rel/dir")";
    Settings wanted = settings_snapshot(t.state());
    wanted.records_dir = "rel/dir";
    EXPECT_EQ(error_of(t.call("save_settings", {{"settings", json::parse(serialize_settings(wanted))}})), refused);
    // A refused save must leave the settings in memory as they were.
    EXPECT_EQ(settings_snapshot(t.state()).records_dir, records.string());

    // Planted directly, as if the settings file held it; saving and opening then each have to
    // refuse it themselves.
    set_settings(true, "rel/dir");
    EXPECT_EQ(error_of(auto_save("talk.md")), refused);
    EXPECT_EQ(error_of(t.call("open_url", {{"url", "rel/dir"}})), "无法创建记录文件夹：" + refused);
    EXPECT_FALSE(fs::exists("rel")) << "nothing lands under the working folder";
    // An empty folder stands for the default one and passes, as does an absolute path.
    for (const char* usable : {"", "/abs/dir"}) EXPECT_TRUE(check_records_dir(usable)) << usable;
}

// A page's megabytes never come back whole, nor reach the log whole.
TEST_F(TranscriptCommands, AHugeFolderOrFileNameComesBackAsAShortQuotedPrefix) {
    auto log = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped(log);
    // A slash and 20 * 1048576 letters, 20971521 bytes in all. The message shows the first 160 of
    // them, the slash and 159 letters, then an ellipsis and the full size. A name this long cannot
    // be created, so the save is sure to fail.
    const std::string huge = "/" + std::string(20 << 20, 'x');
    set_settings(true, huge);
    const std::string saved = error_of(auto_save("talk.md"));
    EXPECT_TRUE(saved.starts_with("cannot create the folder \"/" + std::string(159, 'x') + "\u2026\" (" +
                                  std::to_string(huge.size()) + " bytes)"))
        << saved.substr(0, 300);
    EXPECT_LT(saved.size(), 512u);
    const std::string opened = error_of(t.call("open_url", {{"url", "/" + std::string(20 << 20, 'y')}}));
    EXPECT_TRUE(opened.starts_with("文件夹不存在：\"/yyy")) << opened.substr(0, 300);
    EXPECT_LT(opened.size(), 512u);
    // The extra 200 bytes leave room for what a log line carries besides its message.
    for (const auto& line : log->lines()) EXPECT_LT(line.size(), base::max_message_bytes + 200) << line.substr(0, 200);
}

TEST_F(TranscriptCommands, WriteErrorsEndInTheSystemErrorAndCode) {
    // A plain file where a folder should be makes the system answer "Not a directory", error 20.
    // This works for root as well, whom missing permissions would not stop.
    std::ofstream(t.folder / "file") << "in the folder's place";
    set_settings(true, (t.folder / "file" / "records").string());
    const std::regex os_error(R"(.*: Not a directory \(os error 20\)$)");
    const auto saved = error_of(auto_save("talk.txt"));
    EXPECT_TRUE(std::regex_match(saved, os_error)) << saved;

    // The export fails on the same obstacle, but through the path returned by the dialog and not
    // through the records folder.
    dialogs->answer(t.folder / "file" / "talk.txt");
    const auto exported =
        error_of(t.call("export_transcript", {{"fileName", "talk.txt"}, {"extension", "txt"}, {"content", content}}));
    EXPECT_TRUE(std::regex_match(exported, os_error)) << exported;
}

TEST_F(TranscriptCommands, ExportWritesExactlyTheBytesToTheChosenPathReplacingWhatTheUserConfirmed) {
    const fs::path chosen = t.folder / "chosen.srt";
    // This text has 49 bytes and the new content 46, so a write that did not shorten the file
    // would leave three old bytes at the end.
    std::ofstream(chosen) << "an older, longer file that the dialog asked about";
    dialogs->answer(chosen);
    EXPECT_EQ(t.call("export_transcript", {{"fileName", "a/b.srt"}, {"extension", "srt"}, {"content", content}}),
              ok_path(chosen));
    EXPECT_EQ(read_file(chosen), content);
    EXPECT_EQ(names_in(t.folder), std::vector<std::string>{"chosen.srt"}) << "no temporary file is left behind";

    const auto shown = dialogs->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, "save");
    EXPECT_EQ(shown[0].title, "");
    // Its name, in the records folder: the dialog opens there.
    const auto records = nlohmann::json::parse(t.call("records_dir"))["value"].get<std::string>();
    // Only the last part of "a/b.srt" is suggested. Automatic saving would turn the slash into a
    // dash instead.
    EXPECT_EQ(shown[0].suggested_name, (fs::path(records) / "b.srt").string());
}

TEST_F(TranscriptCommands, ExportKeepsTheModeOfAFileItReplacesAndWritesThroughALink) {
    const fs::path folder = t.folder / "exports";
    fs::create_directories(folder);
    struct Row {
        const char* what;
        std::optional<mode_t> existing;  // none: no file there before
        const char* link;                // the name the dialog returned, a link to "file" ("" for none)
        mode_t expected;
    };
    const Row rows[] = {
        {"a new file", std::nullopt, "", 0600},  {"a private file", 0600, "", 0600},
        {"a shared file", 0644, "", 0644},       {"a group file", 0660, "", 0660},
        {"a relative link", 0640, "file", 0640}, {"an absolute link", 0600, "ABSOLUTE", 0600},
    };
    for (const auto& row : rows) {
        // Each row starts from an empty folder, so that the count of names below finds only what
        // this row left.
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path file = folder / "file.md";
        if (row.existing) {
            std::ofstream(file) << "an older, longer transcript of an earlier meeting";
            // Set explicitly, because the mode of a file made by a stream depends on the umask.
            ASSERT_EQ(::chmod(file.c_str(), *row.existing), 0);
        }
        fs::path chosen = file;
        if (*row.link != '\0') {
            chosen = folder / "link.md";
            // The relative target is resolved from the folder of the link and not from the working
            // folder, so the writer has to do the same.
            fs::create_symlink(std::string(row.link) == "ABSOLUTE" ? file : fs::path("file.md"), chosen);
        }
        dialogs->answer(chosen);
        // The reply names the path the user chose, which is the link, although the bytes go to the
        // file behind it.
        EXPECT_EQ(t.call("export_transcript", {{"fileName", "x.md"}, {"extension", "md"}, {"content", content}}),
                  ok_path(chosen))
            << row.what;
        EXPECT_EQ(read_file(file), content) << row.what;
        EXPECT_EQ(mode_of(file), row.expected) << row.what;
        if (chosen != file) {
            EXPECT_TRUE(fs::is_symlink(chosen)) << row.what << ": the link was replaced";
        }
        const std::size_t expected_names = chosen == file ? 1 : 2;
        EXPECT_EQ(names_in(folder).size(), expected_names) << row.what << ": a temporary file was left behind";
    }
}

// No answer is queued, so each dialog counts as cancelled and the command replies null; the filter
// is read from what was shown. The format is matched with its case: "MD" is not Markdown and falls
// back to plain text, yet the extension itself is passed on unchanged.
TEST_F(TranscriptCommands, ExportOffersOneFilterNamedAfterTheFormat) {
    struct Row {
        const char* extension;
        const char* filter;
    };
    const Row rows[] = {{"md", "Markdown"}, {"srt", "SRT 字幕"}, {"txt", "纯文本"}, {"MD", "纯文本"}, {"", "纯文本"}};
    for (const auto& row : rows) {
        EXPECT_EQ(t.call("export_transcript", {{"fileName", "x"}, {"extension", row.extension}, {"content", "c"}}),
                  ok("null"))
            << "cancelled";
    }
    const auto shown = dialogs->shown();
    // Must stop the test on a mismatch, since the loop below uses the same index for both lists.
    ASSERT_EQ(shown.size(), std::size(rows));
    for (std::size_t i = 0; i < shown.size(); ++i) {
        ASSERT_EQ(shown[i].filters.size(), 1u);
        EXPECT_EQ(shown[i].filters[0].name, rows[i].filter);
        EXPECT_EQ(shown[i].filters[0].extensions, std::vector<std::string>{rows[i].extension});
    }
}

// "打开" on the records folder before the first save: the folder is made (private) and opened.
TEST_F(TranscriptCommands, OpeningTheRecordsFolderBeforeTheFirstSaveMakesIt) {
    // Guards the test itself: if the fixture had made the folder already, the checks below would
    // prove nothing.
    ASSERT_FALSE(fs::exists(records));
    EXPECT_EQ(t.call("open_url", {{"url", records.string()}}), ok("null"));
    EXPECT_TRUE(fs::is_directory(records));
    EXPECT_EQ(mode_of(records), 0700u);
    // The opener gets a file URL and not the bare path.
    EXPECT_EQ(opener->opened, std::vector<std::string>{"file://" + records.string()});

    // Another folder that does not exist is still refused, and not made.
    const fs::path other = t.folder / "elsewhere";
    // Only the configured records folder is created on opening; any other missing path stays an
    // error.
    EXPECT_FALSE(error_of(t.call("open_url", {{"url", other.string()}})).empty());
    EXPECT_FALSE(fs::exists(other));

    // A records folder that cannot be made says so, and why.
    std::ofstream(t.folder / "file") << "in the folder's place";
    set_settings(true, (t.folder / "file" / "records").string());
    const auto error = error_of(t.call("open_url", {{"url", (t.folder / "file" / "records").string()}}));
    EXPECT_TRUE(error.starts_with("无法创建记录文件夹：")) << error;
    EXPECT_NE(error.find("Not a directory (os error 20)"), std::string::npos) << error;
}

TEST_F(TranscriptCommands, RecordsDirAndPickFolder) {
    EXPECT_EQ(t.call("records_dir"), ok_path(records));
    set_settings(true, "");
    // An empty setting means the default folder, and the command replies with its resolved path.
    EXPECT_EQ(t.call("records_dir"), ok_path(default_records_dir()));

    dialogs->answer(fs::path("/srv/transcripts"));
    EXPECT_EQ(t.call("pick_folder"), ok_path("/srv/transcripts"));
    // The single queued answer was used up by the call before, so this one counts as cancelled and
    // gives null.
    EXPECT_EQ(t.call("pick_folder"), ok("null"));
    ASSERT_EQ(dialogs->shown().size(), 2u);
    EXPECT_EQ(dialogs->shown()[0].kind, "folder");
    EXPECT_EQ(dialogs->shown()[0].title, "");
}

// Runs `write` in a child process as another user when this one is root (its file checks do not
// bind root), else as this user; true when the child reported success.
template <class Write>
bool as_unprivileged_user(uid_t other, Write write) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The order matters: groups and group id must go first, because after setuid the process
        // may no longer change them. If a step fails the child exits with 2, so the write is never
        // tried as root.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(other) != 0 || ::setuid(other) != 0))
            std::_Exit(2);
        // _Exit skips destructors and buffered output copied from the parent, so the child cannot
        // delete the test's folder or print test output twice.
        std::_Exit(write() ? 0 : 1);
    }
    int status = 0;
    // A failed fork, a child ended by a signal and a non-zero exit code all count as false.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class WriteTranscript : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X letters in this very string, so it must be a writable copy;
        // afterwards it holds the real path.
        std::string pattern = (fs::temp_directory_path() / "vx-transcript-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // mkdtemp makes the folder for its owner alone. It is opened to 0755 next, so that the
        // other user can reach files in it but not create any.
        folder = pattern;
        ::chmod(folder.c_str(), 0755);
    }
    // A test may have taken away the write permission, and without it the files inside could not
    // be removed.
    void TearDown() override {
        ::chmod(folder.c_str(), 0755);
        fs::remove_all(folder);
    }
    fs::path folder;
    // Used both as user and as group id.
    static constexpr uid_t nobody = 65534;
};

// A file the user may write in a folder the user may not: written where it stands.
TEST_F(WriteTranscript, AFileInAFolderTheUserMayNotWriteIsWrittenInPlace) {
    const fs::path file = folder / "talk.srt";
    std::ofstream(file) << "an older, longer transcript of an earlier meeting";
    ::chmod(file.c_str(), 0640);
    // Two ways to the same situation: root gives the file away and keeps the folder, while an
    // ordinary user, who cannot give files away, makes the folder read-only.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0);  // the folder stays root's
    } else {
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    }
    // No new file can be created in this folder, so a temporary file with a rename is impossible
    // and the existing file has to be overwritten.
    EXPECT_TRUE(as_unprivileged_user(nobody, [&] { return write_transcript(file, content).has_value(); }));
    EXPECT_EQ(read_file(file), content);
    EXPECT_EQ(mode_of(file), 0640u);
    ::chmod(folder.c_str(), 0755);
    // A leftover temporary file would show up here as a second name.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"talk.srt"});
}

// Replacing another user's file (root exporting onto it) would make it root's: it keeps its owner.
TEST_F(WriteTranscript, AnotherUsersFileKeepsItsOwnerAndGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
    const fs::path file = folder / "talk.md";
    std::ofstream(file) << "theirs";
    ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    // Runs in this process as root, who could replace the file; the checks below show whether
    // owner, group and mode survived.
    ASSERT_TRUE(write_transcript(file, content));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, nobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(file), content);
}

}  // namespace
}  // namespace vx::desktop::test
