// The one-step set-up with a fake pkexec: its exit codes, the helper checks, the events, and the
// wait for the devices against a control socket that reports them attached after a while.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "apps/desktop/core/driver_setup.hpp"
#include "apps/desktop/core/tests/fake_control_socket.hpp"
#include "apps/desktop/core/tests/setup_fixture.hpp"
#include "apps/desktop/core/tests/test_app.hpp"
#include "base/process.hpp"

namespace vx::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = std::expected<void, SetupError>;

// The progress event as JSON for a step that reports no amounts. The same text is expected from
// setup_progress_json further down, so both must change together.
std::string stage(const char* name) { return fmt::format(R"({{"stage":"{}","received":0,"total":null}})", name); }

// Keeps the order in which the events were sent, so comparing the result checks the sequence and
// the number of steps as well as their text.
std::vector<std::string> progress_of(const TestApp& t) {
    std::vector<std::string> payloads;
    for (const auto& e : t.events->events_named("setup-progress")) payloads.push_back(e.payload);
    return payloads;
}

TEST(DriverInstall, EachExitCodeOfTheElevatedStepHasItsOutcomeWithTheHelpersReason) {
    struct Case {
        int exit_code;
        std::string error_output;  // what the helper (or pkexec) wrote to its standard error
        Outcome expected;
        // The progress events in order. The devices stage follows exit code 0 only; every other
        // code ends the run after the install stage.
        std::vector<std::string> stages;
    };
    const auto failed = [](const char* code, std::string detail) {
        return Outcome(std::unexpected(SetupError{code, std::move(detail)}));
    };
    // The command line the messages offer for a run by hand. It holds the helper's full path,
    // which depends on the rig, and this is why the cases are functions built once their rig
    // exists.
    const auto by_hand = [](const SetupRig& rig) {
        return "sudo " + (rig.bin / "vexorandel-audio").string() + " setup";
    };
    // Used both as the helper's output and as the expected detail. It has several colons of its
    // own, so only the leading "setup failed: " may be cut off and the rest must come through
    // unchanged.
    const std::string apt_reason =
        "installing the usbip package: apt-get exited with exit code: 100: E: Unable to locate package usbip";
    const std::string refused =
        "checking the chosen package /home/ann/x.deb: it is the package \"not-usbip-at-all\" for \"amd64\", not usbip "
        "for "
        "amd64; refusing to install it";
    const std::string installing = stage("install");
    const std::vector<std::function<Case(const SetupRig&)>> cases = {
        [&](const SetupRig&) {
            // The only case that reaches the device wait. It ends quickly because the service set
            // up in the loop reports both devices from its first answer.
            return Case{0, "", Outcome{}, {installing, stage("devices")}};
        },
        [&](const SetupRig&) {
            return Case{3, "", failed("rebootRequired", "驱动已安装，需要重启电脑后生效"), {installing}};
        },
        [&](const SetupRig&) {
            // 126 and 127 are pkexec's own codes, so the helper gave no reason. 126 stands for a
            // dismissed request and gets a fixed text.
            return Case{126, "", failed("uacDenied", "管理员权限请求被拒绝"), {installing}};
        },
        [&](const SetupRig& r) {
            // What pkexec wrote is not repeated in the detail; the message names the code and
            // offers the command to run by hand instead.
            return Case{127,
                        "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n",
                        failed("installFailed",
                               "系统没有授权以管理员身份运行安装程序（pkexec 返回 127）。请用管理员的密码授权后重试，"
                               "或在终端运行 " +
                                   by_hand(r)),
                        {installing}};
        },
        [&](const SetupRig& r) {
            // The reason is taken from the "setup failed: " line alone: "progress line" before it
            // is dropped and the final line break does not show up in the detail.
            return Case{
                2,
                "progress line\nsetup failed: writing /etc/modules-load.d/vexorandel.conf: Read-only file system\n",
                failed("installFailed",
                       "安装程序出错：writing /etc/modules-load.d/vexorandel.conf: Read-only file system。"
                       "请按提示处理后重试；要看完整输出，可在终端运行 " +
                           by_hand(r)),
                {installing}};
        },
        [&](const SetupRig& r) {
            // The same code without any error output. With no reason to quote, the message falls
            // back to the number; 255 in the last case takes the same path.
            return Case{2,
                        "",
                        failed("installFailed", "安装程序返回错误代码 2。要看原因，可在终端运行 " + by_hand(r)),
                        {installing}};
        },
        [&](const SetupRig&) {
            // Codes 4 and 5 map to error codes of their own, hash and offline, and their detail is
            // the helper's reason alone, without a sentence around it.
            return Case{4, "setup failed: " + refused + "\n", failed("hash", refused), {installing}};
        },
        [&](const SetupRig&) {
            return Case{5,
                        "apt-get said:\nReading package lists...\nsetup failed: " + apt_reason + "\n",
                        failed("offline", apt_reason),
                        {installing}};
        },
        [&](const SetupRig&) {
            // Codes 6 and 7 share the error code installFailed, so only the sentence around the
            // reason tells a time limit from a package manager in use.
            return Case{6,
                        "setup failed: updating the package lists: stopped: the set-up did not finish within 30 min\n",
                        failed("installFailed",
                               "安装步骤超过了时间限制，已被停止（updating the package lists: stopped: the set-up did "
                               "not finish within 30 min）。请检查网络和软件源是否可用后重试"),
                        {installing}};
        },
        [&](const SetupRig&) {
            return Case{7,
                        "setup failed: installing the usbip package: E: Unable to acquire the dpkg frontend lock\n",
                        failed("installFailed",
                               "另一个程序正在使用软件包管理器（installing the usbip package: E: Unable to acquire the "
                               "dpkg frontend lock）。请等它结束（例如系统的自动更新）后重试"),
                        {installing}};
        },
        [&](const SetupRig& r) {
            return Case{255,
                        "",
                        failed("installFailed", "安装程序返回错误代码 255。要看原因，可在终端运行 " + by_hand(r)),
                        {installing}};
        },
    };
    for (const auto& make : cases) {
        auto t = make_test_app();
        SetupRig rig;
        const Case c = make(rig);
        // Has to come after make, because the exit code and the output are part of the case, and
        // before the run, which starts the fake pkexec.
        rig.set_pkexec_exit(c.exit_code, c.error_output);
        FakeControlSocket service(rig.folder.path, [](int) { return FakeControlSocket::status_line(true, true); });
        EXPECT_EQ(run_driver_install(*t.app, std::nullopt, rig.options), c.expected) << c.exit_code;
        EXPECT_EQ(progress_of(t), c.stages) << c.exit_code;
        // The recorded arguments are the helper's full path and its subcommand as separate
        // entries. Without a chosen package no further argument may follow.
        EXPECT_EQ(recorded_argv(rig.argv_log),
                  (std::vector<std::string>{(rig.bin / "vexorandel-audio").string(), "setup"}))
            << c.exit_code;
    }
}

TEST(DriverInstall, TheHelpersReasonReachesTheDetailBoundedAndOnOneLine) {
    auto t = make_test_app();
    SetupRig rig;
    // One repeat is 13 bytes, four characters of three bytes and a space, so the loop stops after
    // 77 repeats with 1001 bytes, well beyond the bound.
    std::string long_reason;
    while (long_reason.size() < 1000) long_reason += "无法安装 ";
    rig.set_pkexec_exit(5, "setup failed: " + long_reason + "\r\n");
    const auto outcome = run_driver_install(*t.app, std::nullopt, rig.options);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "offline");
    const auto& detail = outcome.error().detail;
    // 300 bytes of reason plus three for the ellipsis. 23 repeats make 299 bytes, so a cut at 300
    // would split a character; the bound is an upper limit and leaves room for a shorter cut.
    EXPECT_LE(detail.size(), 303u);
    EXPECT_TRUE(detail.ends_with("…")) << detail;
    EXPECT_TRUE(long_reason.starts_with(detail.substr(0, detail.size() - std::string("…").size())));
    // Looks for a backslash followed by r, which is how JSON would show a carriage return left
    // over from the helper's line ending.
    EXPECT_EQ(setup_error_json(outcome.error()).find("\\r"), std::string::npos);
}

// The helper bounds its own work; the desktop's bound only says, in words, what happened.
TEST(DriverInstall, AnElevatedStepPastItsBoundSaysSo) {
    auto t = make_test_app();
    SetupRig rig;
    // With exec the sleep takes over the shell's process, so stopping that one process ends it and
    // no child is left behind.
    write_program(rig.options.pkexec, "exec sleep 30\n");
    // The expected text says 1 second for these 300 ms: the bound is rounded up to whole seconds,
    // where cutting off the fraction would print 0.
    rig.options.elevated_timeout = 300ms;
    const auto outcome = run_driver_install(*t.app, std::nullopt, rig.options);
    EXPECT_EQ(outcome, Outcome(std::unexpected(SetupError{
                           "installFailed", "安装步骤在 1 秒 内没有结束。请检查网络和软件源是否可用后重试"})));
}

TEST(DriverInstall, AChosenPackageIsHandedOverAsOneArgument) {
    auto t = make_test_app();
    SetupRig rig;
    // The spaces, quotes and $(id) would be split or expanded if the command passed through a
    // shell. The recorded arguments must show the path unchanged as a single entry.
    const fs::path package = rig.folder.path / "my \"usbip\" $(id) package.deb";
    // The file has to exist, since a missing package ends the run with the code hash before pkexec
    // starts. The temporary stream closes at the end of this statement, before the run.
    std::ofstream(package) << "package";
    FakeControlSocket service(rig.folder.path, [](int) { return FakeControlSocket::status_line(true, true); });
    EXPECT_EQ(run_driver_install(*t.app, package.string(), rig.options), Outcome{});
    EXPECT_EQ(recorded_argv(rig.argv_log), (std::vector<std::string>{(rig.bin / "vexorandel-audio").string(), "setup",
                                                                     "--installer", package.string()}));
}

// Each row changes one thing in an otherwise working rig, so the failure can be put down to that
// change. The checks come after the install event but before pkexec is started.
TEST(DriverInstall, AHelperThatCannotBeTrustedIsNeverRunElevated) {
    struct Case {
        const char* name;
        std::function<void(SetupRig&)> spoil;
        const char* code;
    };
    const Case cases[] = {
        {"no program folder", [](SetupRig& r) { r.options.program_dir.clear(); }, "helperMissing"},
        {"helper missing", [](SetupRig& r) { fs::remove(r.bin / "vexorandel-audio"); }, "helperMissing"},
        {"helper is a folder",
         [](SetupRig& r) {
             // The path still exists after this, now as a folder, so a check for existence alone
             // would let the row through.
             fs::remove(r.bin / "vexorandel-audio");
             fs::create_directory(r.bin / "vexorandel-audio");
         },
         "helperMissing"},
        {"helper of another owner", [](SetupRig& r) { r.options.helper_owner = r.options.helper_owner + 4242; },
         "helperMissing"},
        {"helper writable by others", [](SetupRig& r) { fs::permissions(r.bin / "vexorandel-audio", fs::perms(0757)); },
         "helperMissing"},
        {"folder writable by the group", [](SetupRig& r) { fs::permissions(r.bin, fs::perms(0775)); }, "helperMissing"},
        {"package file missing", [](SetupRig&) {}, "hash"},
    };
    for (const auto& c : cases) {
        auto t = make_test_app();
        SetupRig rig;
        c.spoil(rig);
        // Only the last row passes a package. The others pass none, so their failure has to come
        // from the checks on the helper and its folder.
        const std::optional<std::string> package =
            std::string_view(c.code) == "hash" ? std::optional(rig.folder.path.string() + "/none.deb") : std::nullopt;
        const auto outcome = run_driver_install(*t.app, package, rig.options);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error().code, c.code) << c.name;
        // The fake pkexec writes this log when it runs, so a missing file proves that nothing was
        // started.
        EXPECT_FALSE(fs::exists(rig.argv_log)) << c.name;
        EXPECT_EQ(progress_of(t), std::vector<std::string>{stage("install")}) << c.name;
    }
}

TEST(DriverInstall, WithoutPkexecTheRunFailsWithAText) {
    auto t = make_test_app();
    SetupRig rig;
    rig.options.pkexec = rig.folder.path / "no-pkexec";
    const auto outcome = run_driver_install(*t.app, std::nullopt, rig.options);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "installFailed");
    // Only the start and the end are compared; the part between them is left open and may differ
    // with the cause of the failed start.
    EXPECT_TRUE(outcome.error().detail.starts_with("无法启动 pkexec：")) << outcome.error().detail;
    EXPECT_TRUE(outcome.error().detail.ends_with("请先安装 pkexec（sudo apt install pkexec）后重试"))
        << outcome.error().detail;
}

TEST(DriverInstall, TheDeviceWaitEndsOnceTheServiceReportsBothDevices) {
    auto t = make_test_app();
    SetupRig rig;
    // Not running, then running without devices, then the microphone alone, then both.
    FakeControlSocket service(rig.folder.path, [](int n) -> std::string {
        if (n == 0) return "";
        // Answers 1 and 2 come from here: n = 1 reports neither device, n = 2 the first one only.
        // Neither may end the wait.
        if (n < 3) return FakeControlSocket::status_line(n == 2, false);
        return FakeControlSocket::status_line(true, true);
    });
    EXPECT_EQ(run_driver_install(*t.app, std::nullopt, rig.options), Outcome{});
    // Requests 0 to 3. Fewer would mean that the wait accepted an incomplete answer, more that it
    // went on polling after both devices were there.
    EXPECT_EQ(service.requests(), 4);
}

TEST(DriverInstall, DevicesThatNeverAppearEndTheWaitAsARestart) {
    auto t = make_test_app();
    SetupRig rig;
    rig.options.device_wait = 300ms;
    FakeControlSocket service(rig.folder.path, [](int) { return FakeControlSocket::status_line(true, false); });
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = run_driver_install(*t.app, std::nullopt, rig.options);
    EXPECT_EQ(
        outcome,
        Outcome(std::unexpected(SetupError{"rebootRequired", "驱动已安装，但音频设备尚未出现，可能需要重启电脑"})));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    // Shows that the service was asked repeatedly rather than once at the end. The code is
    // rebootRequired and not installFailed because the elevated step itself succeeded.
    EXPECT_GE(service.requests(), 3);
}

// Starts a run whose device wait would last long, and returns once it is waiting.
std::future<Outcome> waiting_run(TestApp& t, SetupRig& rig) {
    rig.options.device_wait = 30s;
    // The run uses t and rig by reference, so both must outlive the returned future. A future from
    // std::async waits for its run when destroyed, so a test that ends early can still block until
    // the device wait is over.
    auto run = std::async(std::launch::async, [&] { return run_driver_install(*t.app, std::nullopt, rig.options); });
    // The two events are the install and devices stages. A cancel set before the run has begun
    // would be ignored, so callers need this point to be reached first.
    EXPECT_TRUE(t.events->wait_for([](const auto& log) { return log.size() >= 2; }));
    return run;
}

TEST(DriverInstall, CancelEndsTheDeviceWaitWithinOnePoll) {
    auto t = make_test_app();
    SetupRig rig;
    rig.options.poll_interval = 5s;
    FakeControlSocket service(rig.folder.path, [](int) { return FakeControlSocket::status_line(false, false); });
    auto run = waiting_run(t, rig);
    const auto cancelled_at = std::chrono::steady_clock::now();
    t.state().install_cancel = true;
    // Four seconds is less than the five of one poll interval, so a wait that looks at the flag
    // only between full sleeps fails here.
    ASSERT_EQ(run.wait_for(4s), std::future_status::ready) << "the wait slept through the cancel";
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, rig.options.poll_interval);
    EXPECT_EQ(run.get(), Outcome(std::unexpected(SetupError{"cancelled", "已取消等待音频设备"})));
}

TEST(DriverInstall, ASecondRunWhileOneRunsIsRefused) {
    auto t = make_test_app();
    SetupRig rig;
    // No control socket exists for this rig. The wait treats a service it cannot reach as not
    // ready yet and keeps going, which holds the first run open.
    auto first = waiting_run(t, rig);
    SetupRig other;
    // Uses the same app with a rig of its own, so the refusal comes from the run in progress and
    // the log of other shows whether anything was started.
    EXPECT_EQ(run_driver_install(*t.app, std::nullopt, other.options),
              Outcome(std::unexpected(SetupError{"installFailed", "另一个安装正在进行中，请等它结束"})));
    EXPECT_FALSE(fs::exists(other.argv_log));
    t.state().install_cancel = true;
    // get also waits for the first run to end, so the next one cannot meet it still in progress.
    EXPECT_EQ(first.get().error().code, "cancelled");
    // Once it ended, the next run is free to go.
    FakeControlSocket service(other.folder.path, [](int) { return FakeControlSocket::status_line(true, true); });
    EXPECT_EQ(run_driver_install(*t.app, std::nullopt, other.options), Outcome{});
}

TEST(DriverInstall, ACancelFromBeforeTheRunDoesNotStopIt) {
    auto t = make_test_app();
    SetupRig rig;
    // The first two answers report no devices, so the run really has to wait. If the old cancel
    // still counted, it would end there as cancelled instead of going on to the third answer.
    FakeControlSocket service(rig.folder.path, [](int n) { return FakeControlSocket::status_line(n > 1, n > 1); });
    t.state().install_cancel = true;
    EXPECT_EQ(run_driver_install(*t.app, std::nullopt, rig.options), Outcome{});
}

TEST(SetupRecords, JsonKeysInOrder) {
    EXPECT_EQ(setup_error_json({"uacDenied", "管理员权限请求被拒绝"}),
              R"({"code":"uacDenied","detail":"管理员权限请求被拒绝"})");
    // A missing total is written as null rather than left out, so a reader of the event finds the
    // same keys in each record.
    EXPECT_EQ(setup_progress_json({"devices", 0, std::nullopt}), stage("devices"));
    EXPECT_EQ(setup_progress_json({"install", 5, 9}), R"({"stage":"install","received":5,"total":9})");
}

TEST(DriverInfoRecord, DescribesTheDistributionsPackage) {
    struct Case {
        const char* name;
        // Holds the text of os-release, or nullopt when there is no such file to read.
        std::optional<std::string> os_release;
        std::string installed;
        std::string expected;
    };
    const Case cases[] = {
        {"bookworm, installed",
         "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_CODENAME=bookworm\n", "2.0+6.1.194-1",
         R"({"version":"2.0+6.1.194-1","url":"https://packages.debian.org/bookworm/usbip","releasePage":"https://packages.debian.org/bookworm/usbip","sha256":"","package":"usbip"})"},
        {"trixie, not installed", "ID='debian'\nVERSION_CODENAME=trixie\n", "",
         R"({"version":"","url":"https://packages.debian.org/trixie/usbip","releasePage":"https://packages.debian.org/trixie/usbip","sha256":"","package":"usbip"})"},
        {"another distribution", "ID=fedora\nVERSION_CODENAME=\n", "",
         R"({"version":"","url":"https://packages.debian.org/stable/usbip","releasePage":"https://packages.debian.org/stable/usbip","sha256":"","package":"usbip"})"},
        {"no os-release", std::nullopt, "",
         R"({"version":"","url":"https://packages.debian.org/stable/usbip","releasePage":"https://packages.debian.org/stable/usbip","sha256":"","package":"usbip"})"},
    };
    for (const auto& c : cases) {
        std::string asked;
        // Both lookups are replaced, so the result depends on the row and not on the machine. The
        // codename reaches the links only when ID is debian, bare or in quotes; the other rows
        // fall back to stable.
        DriverInfoSources sources{[&] { return c.os_release; },
                                  [&](const std::string& package) {
                                      asked = package;
                                      return c.installed;
                                  }};
        EXPECT_EQ(driver_info_json(build_driver_info(sources)), c.expected) << c.name;
        // The name asked for is checked separately, because the fake lookup returns the row's
        // version whatever package it is given.
        EXPECT_EQ(asked, "usbip") << c.name;
    }
}

TEST(DriverInfoRecord, TheInstalledVersionComesFromThePackageDatabase) {
    std::string expected;
    // What dpkg itself says, where this machine has dpkg and the package.
    base::ProcessSpec spec;
    spec.argv = {"dpkg-query", "-W", "-f=${db:Status-Status} ${Version}", "usbip"};
    const auto listed = base::run_process(spec);
    // dpkg-query can also list a package that was removed but left its configuration, hence the
    // test of the status word. "installed " is 10 characters long, so substr(10) leaves the
    // version. Without dpkg or the package, expected stays empty and the record must agree.
    if (listed && listed->succeeded() && listed->output.starts_with("installed ")) expected = listed->output.substr(10);
    EXPECT_EQ(build_driver_info().version, expected);
}

TEST(UninstallDriver, NamesTheRealStepsAndRemovesNothing) {
    // The result is a plain SetupError and not an expected value: this task has no success to
    // report, and its detail tells the user which command to run.
    const auto refused = uninstall_driver_task();
    EXPECT_EQ(refused.code, "installFailed");
    EXPECT_NE(refused.detail.find("sudo vexorandel-audio uninstall"), std::string::npos);
    EXPECT_NE(refused.detail.find("usbip"), std::string::npos);
}

}  // namespace
}  // namespace vx::desktop::test
