#include "apps/desktop/shell/file_log.hpp"

#include "apps/desktop/shell/tests/shell_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <sys/stat.h>

namespace vx::desktop::test {
namespace {

namespace fs = std::filesystem;
using base::Level;

base::Record record_at(Level level, std::string_view target, std::string_view message,
                       std::chrono::system_clock::time_point time = std::chrono::system_clock::now()) {
    return base::Record{level, target, message, time};
}

struct FilterCase {
    const char* name;
    Level level;
    std::string_view target;
    bool written;
};

const FilterCase filter_cases[] = {
    {"exactly the program's name", Level::info, "vexorandel", true},
    {"a module of the program", Level::warn, "vexorandel_account", true},
    {"a nested module", Level::error, "vexorandel_desktop::commands", true},
    {"the name's first nine bytes", Level::error, "vexorande", false},
    {"a capital first letter", Level::error, "Vexorandel_desktop", false},
    {"all capitals", Level::error, "VEXORANDEL", false},
    {"a library", Level::error, "hyper::client", false},
    {"a library naming the program later", Level::error, "tokio_vexorandel", false},
    {"an empty target", Level::error, "", false},
    {"debug of the program", Level::debug, "vexorandel_pipeline", false},
    {"trace of the program", Level::trace, "vexorandel", false},
};

TEST(FileLog, OnlyTheProgramsOwnInfoWarnAndErrorRecordsPass) {
    for (const FilterCase& c : filter_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file_log_enabled(c.level, c.target), c.written);
    }
}

TEST(FileLog, TheFileHoldsExactlyTheRecordsThatPassTheFilter) {
    TempFolder folder;
    auto logger = FileLogger::open(folder.path());
    ASSERT_TRUE(logger) << logger.error().one_line();
    std::string expected;
    for (const FilterCase& c : filter_cases) {
        const auto record = record_at(c.level, c.target, c.name);
        (*logger)->write(record);
        if (c.written) expected += format_log_line(record);
    }
    EXPECT_EQ(read_file(folder.path() / "vexorandel.log"), expected);
}

TEST(FileLog, LineFormatRoundsTheTimeToThreeDecimals) {
    using namespace std::chrono;
    const system_clock::time_point at{
        duration_cast<system_clock::duration>(seconds(1'700'000'123) + nanoseconds(678'900'000))};
    EXPECT_EQ(format_log_line(record_at(Level::warn, "vexorandel_account", "abc", at)),
              "1700000123.679 WARN vexorandel_account: abc\n");
    EXPECT_EQ(format_log_line(record_at(Level::info, "vexorandel", "two\nlines", system_clock::time_point{seconds(5)})),
              "5.000 INFO vexorandel: two\nlines\n");
    EXPECT_EQ(format_log_line(record_at(Level::error, "vexorandel", "x", system_clock::time_point{seconds(-30)})),
              "0.000 ERROR vexorandel: x\n");
}

// The size rule applies only when the log is opened: above 5 MiB the file starts empty.
TEST(FileLog, AFileOverFiveMebibytesIsEmptiedAtStartAndOneOfExactlyFiveIsAppendedTo) {
    struct SizeCase {
        std::uintmax_t size;
        bool kept;
    };
    for (const SizeCase c : {SizeCase{5'242'880, true}, SizeCase{5'242'881, false}, SizeCase{0, true}}) {
        SCOPED_TRACE(c.size);
        TempFolder folder;
        const fs::path file = folder.path() / "vexorandel.log";
        {
            std::ofstream out(file, std::ios::binary);
            out << std::string(c.size, 'x');
        }
        auto logger = FileLogger::open(folder.path());
        ASSERT_TRUE(logger);
        const auto record = record_at(Level::info, "vexorandel", "after");
        (*logger)->write(record);
        const std::string line = format_log_line(record);
        EXPECT_EQ(fs::file_size(file), (c.kept ? c.size : 0) + line.size());
        EXPECT_TRUE(read_file(file).ends_with(line));
    }
}

// A program that runs for weeks keeps at most two bounded files: the current one and the one before.
TEST(FileLog, AFileThatReachesItsBoundWhileRunningIsMovedAsideAndANewOneStarted) {
    TempFolder folder;
    constexpr std::uintmax_t bound = 4096;
    auto logger = FileLogger::open(folder.path(), bound);
    ASSERT_TRUE(logger) << logger.error().one_line();
    const fs::path file = folder.path() / "vexorandel.log";
    const fs::path earlier = folder.path() / "vexorandel.log.1";
    std::string last_line;
    for (int i = 0; i < 1000; ++i) {
        const std::string message = "line " + std::to_string(i) + std::string(90, '.');
        const auto record = record_at(Level::info, "vexorandel_test", message);
        (*logger)->write(record);
        last_line = format_log_line(record);
        ASSERT_LE(fs::file_size(file), bound + last_line.size()) << i;
        if (fs::exists(earlier)) {
            ASSERT_LE(fs::file_size(earlier), bound + last_line.size()) << i;
        }
    }
    EXPECT_TRUE(read_file(file).ends_with(last_line));
    ASSERT_TRUE(fs::exists(earlier));
    // The earlier file ends where the current one begins: no line is lost at the turn.
    const std::string before = read_file(earlier);
    const std::string now = read_file(file);
    const auto number_of = [](const std::string& line) { return std::stoi(line.substr(line.find("line ") + 5)); };
    const std::string last_before = before.substr(before.rfind('\n', before.size() - 2) + 1);
    EXPECT_EQ(number_of(last_before) + 1, number_of(now)) << last_before;
    struct stat info {};
    for (const fs::path& made : {file, earlier}) {
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << made;
    }
}

TEST(FileLog, MissingFoldersAreCreatedPrivateAndTheFileIsTheUsersAlone) {
    TempFolder folder;
    const fs::path logs = folder.path() / "state" / "app.vexorandel.desktop" / "logs";
    auto logger = FileLogger::open(logs);
    ASSERT_TRUE(logger) << logger.error().one_line();
    struct stat info {};
    for (const fs::path& made : {folder.path() / "state", logs.parent_path(), logs}) {
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
    }
    ASSERT_EQ(::stat((logs / "vexorandel.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FileLog, AnExistingLooseFileIsClosedToOthers) {
    TempFolder folder;
    const fs::path file = folder.path() / "vexorandel.log";
    { std::ofstream out(file); }
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(FileLogger::open(folder.path()));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FileLog, AFolderThatCannotBeMadeGivesAnError) {
    TempFolder folder;
    const fs::path blocker = folder.path() / "plain-file";
    { std::ofstream out(blocker); }
    auto logger = FileLogger::open(blocker / "logs");
    ASSERT_FALSE(logger);
    EXPECT_NE(logger.error().one_line().find("vexorandel.log"), std::string::npos) << logger.error().one_line();
}

TEST(FileLog, ASymbolicLinkInPlaceOfTheFileIsNotFollowed) {
    TempFolder folder;
    const fs::path target = folder.path() / "elsewhere";
    {
        std::ofstream out(target);
        out << "keep";
    }
    fs::create_symlink(target, folder.path() / "vexorandel.log");
    EXPECT_FALSE(FileLogger::open(folder.path()));
    EXPECT_EQ(read_file(target), "keep");
}

TEST(FileLog, EightThreadsWritingTenThousandLinesEachTearNoLine) {
    TempFolder folder;
    // Room for every line in the one file.
    auto logger = FileLogger::open(folder.path(), 64u * 1024 * 1024);
    ASSERT_TRUE(logger);
    constexpr int threads = 8;
    constexpr int lines = 10'000;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([&, t] {
                // Long enough that a torn write would show.
                const std::string padding(200, static_cast<char>('a' + t));
                for (int i = 0; i < lines; ++i) {
                    const std::string message = std::to_string(t) + " " + std::to_string(i) + " " + padding;
                    (*logger)->write(record_at(Level::info, "vexorandel_test", message));
                }
            });
    }
    std::ifstream in(folder.path() / "vexorandel.log");
    const std::regex shape(R"((\d+\.\d{3}) INFO vexorandel_test: (\d) (\d+) ([a-h]{200}))");
    std::set<std::pair<int, int>> seen;
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line.substr(0, 80);
        const int t = std::stoi(match[2]);
        EXPECT_EQ(match[4].str(), std::string(200, static_cast<char>('a' + t)));
        seen.emplace(t, std::stoi(match[3]));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * lines));
}

// Installed once per process: later records of the whole program reach the file, Debug never.
TEST(FileLog, InitInstallsTheSinkOnceAndKeepsDebugOut) {
    TempFolder folder;
    base::set_max_level(Level::debug);
    ASSERT_TRUE(init_file_log(folder.path()));
    EXPECT_FALSE(base::enabled(Level::debug));
    base::set_max_level(Level::trace);  // a second init must leave the level alone
    EXPECT_FALSE(init_file_log(folder.path()));
    EXPECT_TRUE(base::enabled(Level::trace));
    base::log_info("vexorandel_desktop::test", "hello {}", 1);
    base::log_debug("vexorandel_desktop::test", "hidden");
    base::log_info("other_library", "not ours");
    const std::string text = read_file(folder.path() / "vexorandel.log");
    EXPECT_NE(text.find(" INFO vexorandel_desktop::test: hello 1\n"), std::string::npos);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_EQ(text.find("not ours"), std::string::npos);
}

}  // namespace
}  // namespace vx::desktop::test
