#include "apps/desktop/shell/single_instance.hpp"

#include "apps/desktop/shell/tests/shell_test_support.hpp"

#include "base/fd.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace vx::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
protected:
    base::Result<SingleInstance> claim(
        const SecondStart& ours, SecondStartHandler handler = [](SecondStart) {}, SingleInstanceOptions options = {}) {
        return SingleInstance::claim(folder_, ours, std::move(handler), options);
    }

    TempFolder temp_;
    const fs::path folder_ = temp_.path() / "app.vexorandel.desktop";
};

TEST(SecondStartMessage, RoundTripsAndRefusesWhatIsNotAMessage) {
    const SecondStart samples[] = {
        {{}, ""},
        {{"--minimized"}, "/home/u"},
        {{"", "a b", "ü\xff", "--x=1"}, "/tmp/with space"},
    };
    for (const SecondStart& start : samples) EXPECT_EQ(decode_second_start(encode_second_start(start)), start);
    EXPECT_FALSE(decode_second_start(""));
    EXPECT_FALSE(decode_second_start(std::string_view("/home\0--minimized", 17)));
    EXPECT_FALSE(decode_second_start(std::string(max_second_start_bytes + 1, '\0')));
}

TEST_F(SingleInstanceTest, ASecondStartHandsItsArgumentsOverAndIsToldToExit) {
    ReceivedStarts received;
    auto first = claim({{"--first"}, "/"}, received.handler());
    ASSERT_TRUE(first) << first.error().one_line();
    EXPECT_EQ(first->role(), SingleInstance::Role::first);

    const SecondStart second_start{{"--minimized", "extra arg"}, "/home/someone"};
    auto second = claim(second_start);
    ASSERT_TRUE(second) << second.error().one_line();
    EXPECT_EQ(second->role(), SingleInstance::Role::handed_over);
    const auto starts = received.wait_for(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], second_start);

    // The running program keeps listening.
    auto third = claim({{}, "/"});
    ASSERT_TRUE(third);
    EXPECT_EQ(third->role(), SingleInstance::Role::handed_over);
    EXPECT_EQ(received.wait_for(2).size(), 2u);
}

TEST_F(SingleInstanceTest, TheFolderIsPrivateAndTheSocketGoesWithTheProgram) {
    {
        auto first = claim({});
        ASSERT_TRUE(first);
        struct stat info {};
        ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_TRUE(fs::exists(folder_ / "instance.sock"));
    }
    EXPECT_FALSE(fs::exists(folder_ / "instance.sock"));
    auto next = claim({});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->role(), SingleInstance::Role::first);
}

// A program that crashed leaves its socket file behind but no lock.
TEST_F(SingleInstanceTest, AStaleSocketFileDoesNotStopTheNextStart) {
    fs::create_directories(folder_);
    base::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ::strcpy(address.sun_path, (folder_ / "instance.sock").c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    stale.reset();

    ReceivedStarts received;
    auto first = claim({}, received.handler());
    ASSERT_TRUE(first) << first.error().one_line();
    EXPECT_EQ(first->role(), SingleInstance::Role::first);
    auto second = claim({{"--again"}, "/"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->role(), SingleInstance::Role::handed_over);
    EXPECT_EQ(received.wait_for(1).size(), 1u);
}

TEST_F(SingleInstanceTest, ALockHolderThatNeverAnswersIsAnErrorNotASecondProgram) {
    fs::create_directories(folder_);
    base::UniqueFd holder(::open((folder_ / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    auto second = claim(
        {}, [](SecondStart) {}, SingleInstanceOptions{.reach_timeout = 300ms});
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().text().find("does not answer"), std::string::npos) << second.error().text();
}

// A start during a slow quit is not answered by the program that is ending: it waits for the lock.
TEST_F(SingleInstanceTest, AStartWhileTheProgramQuitsWaitsForTheLockAndBecomesTheProgram) {
    ReceivedStarts received;
    auto quitting = claim({{}, "/"}, received.handler());
    ASSERT_TRUE(quitting) << quitting.error().one_line();
    quitting->stop_accepting();
    EXPECT_FALSE(fs::exists(folder_ / "instance.sock"));
    std::optional<SingleInstance> quit(std::move(*quitting));
    std::thread ends([&] {
        std::this_thread::sleep_for(400ms);
        quit.reset();
    });
    auto next = claim({{"--again"}, "/"});
    ends.join();
    ASSERT_TRUE(next) << next.error().one_line();
    EXPECT_EQ(next->role(), SingleInstance::Role::first);
    EXPECT_TRUE(received.wait_for(1, 200ms).empty());
}

// The guard is claimed while the other program is still binding its socket.
TEST_F(SingleInstanceTest, ASecondStartWaitsForAProgramThatIsStillStarting) {
    fs::create_directories(folder_);
    base::UniqueFd holder(::open((folder_ / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    std::thread release([&] {
        std::this_thread::sleep_for(200ms);
        holder.reset();
    });
    // Once the lock is free the waiting start becomes the program itself.
    auto start = claim({});
    release.join();
    ASSERT_TRUE(start) << start.error().one_line();
    EXPECT_EQ(start->role(), SingleInstance::Role::first);
}

TEST_F(SingleInstanceTest, MalformedOrSilentPeersAreDroppedAndTheListenerCarriesOn) {
    ReceivedStarts received;
    auto first = claim({}, received.handler(), SingleInstanceOptions{.peer_timeout = 200ms});
    ASSERT_TRUE(first);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ::strcpy(address.sun_path, (folder_ / "instance.sock").c_str());
    auto connect_raw = [&] {
        base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    auto answer_of = [](int fd) {
        char byte = 0;
        return ::read(fd, &byte, 1);
    };
    {
        auto fd = connect_raw();  // not ended by a NUL
        (void)!::write(fd.get(), "no terminator", 13);
        ::shutdown(fd.get(), SHUT_WR);
        EXPECT_EQ(answer_of(fd.get()), 0);
    }
    {
        auto fd = connect_raw();  // says nothing until the listener gives up
        EXPECT_EQ(answer_of(fd.get()), 0);
    }
    {
        auto fd = connect_raw();  // more than a message may hold
        const std::string big(max_second_start_bytes + 10, 'x');
        (void)!::send(fd.get(), big.data(), big.size(), MSG_NOSIGNAL);
        ::shutdown(fd.get(), SHUT_WR);
        EXPECT_LE(answer_of(fd.get()), 0);
    }
    auto second = claim({{"--ok"}, "/"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->role(), SingleInstance::Role::handed_over);
    const auto starts = received.wait_for(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].arguments, std::vector<std::string>{"--ok"});
}

}  // namespace
}  // namespace vx::desktop::test
