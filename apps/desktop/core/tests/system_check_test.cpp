// The environment check with its readers replaced: tables of os-release texts, kernel names and
// module lists, a fake usbip tool, a fake control socket, and real loopback sockets for networkOk.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "apps/desktop/core/driver_setup.hpp"
#include "apps/desktop/core/system_check.hpp"
#include "apps/desktop/core/tests/fake_control_socket.hpp"
#include "apps/desktop/core/tests/setup_fixture.hpp"

namespace vx::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback listener; connections complete in its backlog without being accepted.
class Listener {
public:
    // Leaving the port at zero makes the kernel pick a free one at bind, so parallel test runs do
    // not collide. The number it chose is known only after getsockname, which is why the port is
    // stored last.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        // getsockname reads this as the size of the buffer and writes back the size used, so it
        // must be set before the call.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { close(); }
    // Can be called twice: the descriptor becomes -1 after the first close, so the destructor does
    // nothing when a test has already closed the listener. The port number is kept, and url()
    // still names the address that nobody serves any more.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Each part gets three decimal digits: 6.18.44 becomes 6 * 1000000 + 18 * 1000 + 44 = 6018044. A
// missing part counts as zero, a patch level above 999 is held at 999 so that it cannot spill into
// the minor number, and text without a leading number gives 0. Major 9999 also gives 0, as
// 9999001001 would not fit in 32 bits.
TEST(SystemCheckPieces, KernelVersionAsANumber) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"6.1.0-28-amd64", 6001000},
        {"6.18.44-fc-v2771", 6018044},
        {"5.10", 5010000},
        {"6.1.1234", 6001999},
        {"4", 4000000},
        {"", 0},
        {"linux", 0},
        {"9999.1.1", 0},
    };
    for (const auto& [release, number] : cases) EXPECT_EQ(kernel_version_number(release), number) << release;
}

// Names with no mapping of their own come back in lower case, as PPC64LE shows, and an empty name
// stays empty.
TEST(SystemCheckPieces, ArchitectureNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"x86_64", "x64"},      {"aarch64", "arm64"},   {"i686", "x86"},
        {"riscv64", "riscv64"}, {"PPC64LE", "ppc64le"}, {"", ""},
    };
    for (const auto& [machine, arch] : cases) EXPECT_EQ(arch_name(machine), arch) << machine;
}

TEST(SystemCheckPieces, OsReleaseValues) {
    // One text holds the awkward cases together: a comment, both kinds of quotes, escaped quotes
    // inside a value, a carriage return before the line end, an empty value and a key given twice.
    const std::string text =
        "# comment\nNAME=\"Debian GNU/Linux\"\nID=debian\nPRETTY_NAME=\"Debian \\\"12\\\" (bookworm)\"\r\n"
        "VERSION_CODENAME='bookworm'\nEMPTY=\nID=debian2\n";
    EXPECT_EQ(os_release_value(text, "PRETTY_NAME"), "Debian \"12\" (bookworm)");
    EXPECT_EQ(os_release_value(text, "VERSION_CODENAME"), "bookworm");
    // When a key appears twice the last line wins, so ID is debian2 and not debian.
    EXPECT_EQ(os_release_value(text, "ID"), "debian2");
    // A key that is present without a value gives an empty string, which callers can tell apart
    // from nullopt for a key that is absent.
    EXPECT_EQ(os_release_value(text, "EMPTY"), "");
    // NAM is only the beginning of NAME, and VERSION only the beginning of VERSION_CODENAME; a key
    // has to match up to the equals sign.
    EXPECT_EQ(os_release_value(text, "NAM"), std::nullopt);
    EXPECT_EQ(os_release_value(text, "VERSION"), std::nullopt);
}

// Each row builds a small sys folder and a modules folder. The module counts as available when its
// sys folder exists, when modules.builtin lists it, or when a modules.dep line starts with it. A
// mention after the colon is only a dependency of another module and does not count.
TEST(SystemCheckPieces, VhciIsFoundLoadedBuiltInOrInstalled) {
    struct Case {
        const char* name;
        bool loaded;
        const char* builtin;
        const char* dep;
        bool expected;
    };
    const Case cases[] = {
        {"loaded", true, "", "", true},
        {"built in", false, "kernel/drivers/usb/core/usbcore.ko\nkernel/drivers/usb/usbip/vhci-hcd.ko\n", "", true},
        {"installed, compressed", false, "",
         "kernel/drivers/usb/usbip/usbip-host.ko.xz: kernel/drivers/usb/usbip/usbip-core.ko.xz\n"
         "kernel/drivers/usb/usbip/vhci-hcd.ko.xz: kernel/drivers/usb/usbip/usbip-core.ko.xz\n",
         true},
        {"only a dependency names it", false, "", "kernel/x/other.ko: kernel/drivers/usb/usbip/vhci-hcd.ko\n", false},
        {"only the server side", false, "", "kernel/drivers/usb/usbip/usbip-host.ko:\n", false},
        {"nothing for this kernel", false, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        const fs::path sys = folder.path / "sys", modules = folder.path / "modules";
        fs::create_directories(sys);
        if (c.loaded) fs::create_directories(sys / "vhci_hcd");
        // A null pointer leaves the modules folder out altogether, while an empty string creates
        // empty index files. Only builtin is tested here, so a row that sets builtin must set dep
        // too.
        if (c.builtin) {
            fs::create_directories(modules);
            std::ofstream(modules / "modules.builtin") << c.builtin;
            std::ofstream(modules / "modules.dep") << c.dep;
        }
        EXPECT_EQ(vhci_available_for(sys, modules), c.expected) << c.name;
    }
}

// The version is what follows "usbip-utils ", without the closing bracket or line end. An error
// message, or the name with nothing after it, gives nullopt and not an empty version.
TEST(SystemCheckPieces, UsbipVersionText) {
    EXPECT_EQ(usbip_version_text("usbip (usbip-utils 2.0)\n"), "2.0");
    EXPECT_EQ(usbip_version_text("usbip-utils 2.0.1"), "2.0.1");
    EXPECT_EQ(usbip_version_text("usbip: unknown command\n"), std::nullopt);
    EXPECT_EQ(usbip_version_text("usbip (usbip-utils )"), std::nullopt);
}

// What a row says about the computer. A default-made one has no os-release, empty kernel names and
// no vhci module, which is enough for tests that look only at the network.
struct Machine {
    std::optional<std::string> os_release;
    KernelNames kernel;
    bool vhci = false;
};

// Builds probes that answer from the given machine and not from the computer running the test. If
// asked_release is given, it receives the kernel release passed to the USB client probe, and it
// must outlive the returned probes.
SystemProbes probes_for(const Machine& m, const fs::path& folder, std::string* asked_release = nullptr) {
    SystemProbes probes;
    // The readers hold copies, because callers pass a temporary Machine that is gone before the
    // probes are used.
    probes.os_release = [text = m.os_release] { return text; };
    probes.kernel = [kernel = m.kernel] { return kernel; };
    probes.usb_client = [vhci = m.vhci, asked_release](const KernelNames& kernel, const std::optional<std::string>&) {
        if (asked_release) *asked_release = kernel.release;
        return base::UsbClient{.state = vhci ? base::UsbClientState::loaded : base::UsbClientState::missing,
                               .kernel = kernel.release};
    };
    // Both the tool and the control socket are looked for in the test's own folder. They are
    // absent until a test puts them there, so an installed usbip or a running service cannot
    // change the result.
    probes.usbip = folder / "usbip";
    probes.status.runtime_dir = folder;
    return probes;
}

// Runs the whole check over made-up machines. The rows show that os_ok follows the vhci module and
// not the distribution's name: a missing os-release still passes, and Debian without the module
// does not. Of the architectures listed, only x64 is accepted.
TEST(SystemCheck, TheSystemAsTheReadersGiveIt) {
    const std::string bookworm = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n";
    struct Case {
        const char* name;
        Machine machine;
        std::uint32_t os_build;
        const char* os_version;
        // True when the USB client state lets the system pass; the row without any readable kernel
        // also lacks the module, so it fails here.
        bool os_ok;
        const char* arch;
        bool arch_ok;
    };
    const Case cases[] = {
        {"Debian on a PC",
         {bookworm, {"6.1.0-28-amd64", "x86_64"}, true},
         6001000,
         "Debian GNU/Linux 12 (bookworm) · Linux 6.1.0-28-amd64",
         true,
         "x64",
         true},
        {"no vhci-hcd",
         {bookworm, {"6.1.0-28-amd64", "x86_64"}, false},
         6001000,
         "Debian GNU/Linux 12 (bookworm) · Linux 6.1.0-28-amd64",
         false,
         "x64",
         true},
        {"arm board",
         {bookworm, {"6.6.31+rpt-rpi-v8", "aarch64"}, true},
         6006031,
         "Debian GNU/Linux 12 (bookworm) · Linux 6.6.31+rpt-rpi-v8",
         true,
         "arm64",
         false},
        {"no os-release", {std::nullopt, {"5.15.0", "x86_64"}, true}, 5015000, "Linux 5.15.0", true, "x64", true},
        {"no PRETTY_NAME", {"ID=debian\n", {"5.15.0", "i686"}, true}, 5015000, "Linux 5.15.0", true, "x86", false},
        {"nothing readable", {std::nullopt, {"", ""}, false}, 0, "", false, "", false},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        // Filled by the USB client probe, to prove that the module was looked up for the same
        // kernel release that the check reports.
        std::string asked;
        const auto check = collect_system_check("2.44.3", probes_for(c.machine, folder.path, &asked));
        EXPECT_EQ(check.platform, "linux") << c.name;
        EXPECT_EQ(check.os_build, c.os_build) << c.name;
        EXPECT_EQ(check.os_version, c.os_version) << c.name;
        EXPECT_EQ(check.os_ok, c.os_ok) << c.name;
        EXPECT_EQ(asked, c.machine.kernel.release) << c.name;
        EXPECT_EQ(check.arch, c.arch) << c.name;
        EXPECT_EQ(check.arch_ok, c.arch_ok) << c.name;
        // The web view version is handed in by the caller and must come out unchanged; the other
        // test passes nullopt and expects nullopt.
        EXPECT_EQ(check.webview, "2.44.3") << c.name;
        EXPECT_EQ(check.mic_permission, "granted") << c.name;
    }
}

// Goes from an empty folder to a tool and a service with both devices. An installed tool counts
// even when it fails to tell its version, and a running service is ready only once microphone and
// speaker are both attached.
TEST(SystemCheck, TheToolAndTheServiceAsTheyAre) {
    struct Case {
        const char* name;
        const char* tool;     // nullptr: no tool
        const char* service;  // nullptr: no service
        bool installed;
        std::optional<std::string> version;
        bool running;
        bool ready;
    };
    const Case cases[] = {
        {"nothing installed", nullptr, nullptr, false, std::nullopt, false, false},
        {"tool, no service", "echo 'usbip (usbip-utils 2.0)'\n", nullptr, true, "2.0", false, false},
        {"tool that says no version", "exit 1\n", nullptr, true, std::nullopt, false, false},
        {"service, microphone only", "echo 'usbip (usbip-utils 2.0)'\n",
         R"({"mic":{"attached":true},"speaker":{"attached":false}})"
         "\n",
         true, "2.0", true, false},
        {"service with both devices", "echo 'usbip (usbip-utils 2.0)'\n",
         R"({"mic":{"attached":true},"speaker":{"attached":true}})"
         "\n",
         true, "2.0", true, true},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        const auto probes = probes_for({std::nullopt, {"6.1.0", "x86_64"}, true}, folder.path);
        if (c.tool) write_program(probes.usbip, c.tool);
        // Optional, so that rows without a service leave no socket in the folder. When present it
        // lives to the end of the loop body, past the check that has to talk to it.
        std::optional<FakeControlSocket> service;
        // The reply is copied into a string owned by the handler and is the same for each request,
        // whatever number the handler is given.
        if (c.service) service.emplace(folder.path, [reply = std::string(c.service)](int) { return reply; });
        const auto check = collect_system_check(std::nullopt, probes);
        EXPECT_EQ(check.driver_installed, c.installed) << c.name;
        EXPECT_EQ(check.driver_version, c.version) << c.name;
        EXPECT_EQ(check.bundled_version, "") << c.name;
        EXPECT_FALSE(check.driver_outdated) << c.name;
        EXPECT_EQ(check.service_running, c.running) << c.name;
        EXPECT_EQ(check.devices_ready, c.ready) << c.name;
        EXPECT_EQ(check.webview, std::nullopt) << c.name;
    }
}

TEST(SystemCheck, NetworkOkByAConnectionToTheAccountServer) {
    TempFolder folder;
    auto probes = probes_for({}, folder.path);
    Listener listening;
    // The path is there on purpose: only host and port matter for the connection, so "/api" must
    // not disturb them.
    probes.account_url = listening.url() + "/api";
    EXPECT_TRUE(collect_system_check(std::nullopt, probes).network_ok);

    // Opening a listener and closing it again yields a port that was free a moment ago. The first
    // listener stays open, so the two ports differ.
    Listener closed;
    probes.account_url = closed.url();
    closed.close();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(collect_system_check(std::nullopt, probes).network_ok);
    // A refused connection must be reported at once; a check that sat out its whole timeout would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, probes.network_timeout);

    // No address, a scheme other than the web ones, and a URL without a host: each has to give a
    // plain false and no exception.
    for (const char* url : {"", "ftp://127.0.0.1:21", "http://"}) {
        probes.account_url = url;
        EXPECT_FALSE(collect_system_check(std::nullopt, probes).network_ok) << url;
    }
}

TEST(SystemCheck, ASilentHostIsGivenUpAtTheBound) {
    // An address of TEST-NET-1: nothing answers there, or the machine has no route at all.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(can_connect("192.0.2.1", "443", 300ms));
    // The limit given is 300 ms; the wider 2 s leaves room for a busy machine while still catching
    // a wait for the system's own, much longer connect timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(SystemCheck, TheSystemRowCarriesTheFixForThisInstall) {
    const std::string bookworm = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n";
    TempFolder folder;
    auto probes = probes_for({bookworm, {"6.18.44-fc-v2836", "x86_64"}, false}, folder.path);
    // Written by the probe through a reference, so it has to be declared outside the lambda and
    // stay alive through both checks.
    std::optional<std::string> seen_os_release;
    probes.usb_client = [&](const KernelNames& kernel, const std::optional<std::string>& os_release) {
        seen_os_release = os_release;
        return base::UsbClient{
            .state = base::UsbClientState::missing, .kernel = kernel.release, .other_kernel = "6.1.0-58-amd64"};
    };
    probes.setup_program = "/opt/vexorandel/bin/vexorandel-audio";
    const auto check = collect_system_check(std::nullopt, probes);
    EXPECT_FALSE(check.os_ok);
    EXPECT_EQ(check.os_version, "Debian GNU/Linux 12 (bookworm) · Linux 6.18.44-fc-v2836");
    // The probe gets the os-release text whole and not just the pretty name, so it can read other
    // keys from it.
    EXPECT_EQ(seen_os_release, bookworm);
    EXPECT_EQ(check.usb_client.other_kernel, "6.1.0-58-amd64");
    // The command is built from the path of the set-up program given in the probes, so it points
    // at this install and not at whatever is on the search path.
    EXPECT_EQ(check.setup_command, "sudo /opt/vexorandel/bin/vexorandel-audio setup");

    // A module file that is only not loaded yet passes: the set-up loads it.
    probes.usb_client = [](const KernelNames& kernel, const std::optional<std::string>&) {
        return base::UsbClient{.state = base::UsbClientState::installed, .kernel = kernel.release};
    };
    EXPECT_TRUE(collect_system_check(std::nullopt, probes).os_ok);
}

// A plain path stays bare and an empty one falls back to the program's name. A path with a space
// is put in single quotes. A quote inside closes the quoted part, adds an escaped quote and opens
// it again, so it's becomes 'it'\''s'.
TEST(SystemCheckPieces, SetupCommandAsTypedInAShell) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/vexorandel/bin/vexorandel-audio", "sudo /opt/vexorandel/bin/vexorandel-audio setup"},
        {"", "sudo vexorandel-audio setup"},
        {"/home/ann/my build/bin/vexorandel-audio", "sudo '/home/ann/my build/bin/vexorandel-audio' setup"},
        {"/tmp/it's/vexorandel-audio", "sudo '/tmp/it'\\''s/vexorandel-audio' setup"},
    };
    for (const auto& [program, command] : cases) EXPECT_EQ(setup_command_text(program), command) << program;
}

// Compares the complete text, so a renamed, moved or added key fails the test. Sixteen flat keys
// come first, followed by the nested usbClient object.
TEST(SystemCheck, JsonHasTheSixteenKeysInOrder) {
    SystemCheck check;
    check.platform = "linux";
    check.os_build = 6001000;
    check.os_version = "Debian · Linux 6.1.0";
    check.os_ok = true;
    check.arch = "x64";
    check.arch_ok = true;
    check.driver_installed = true;
    check.driver_version = "2.0";
    check.mic_permission = "granted";
    // other_kernel is left out here and must still appear, as an empty string.
    check.usb_client = {.state = base::UsbClientState::missing,
                        .kernel = "6.1.0-cloud",
                        .package = "linux-image-amd64",
                        .package_needs_restart = true};
    check.setup_command = "sudo vexorandel-audio setup";
    // An unset optional is written as null, as with webview, while an empty string stays "". The
    // set-up command is a field of the check itself but is written inside usbClient, and
    // package_needs_restart appears there as restart.
    EXPECT_EQ(
        system_check_json(check),
        R"({"platform":"linux","osBuild":6001000,"osVersion":"Debian · Linux 6.1.0","osOk":true,"arch":"x64",)"
        R"("archOk":true,"webview":null,"driverInstalled":true,"driverVersion":"2.0","bundledVersion":"",)"
        R"("driverOutdated":false,"serviceRunning":false,"devicesReady":false,"serviceProblem":"","micPermission":"granted","networkOk":false,)"
        R"("usbClient":{"state":"missing","kernel":"6.1.0-cloud","otherKernel":"","package":"linux-image-amd64",)"
        R"("restart":true,"setupCommand":"sudo vexorandel-audio setup"}})");
}

}  // namespace
}  // namespace vx::desktop::test
