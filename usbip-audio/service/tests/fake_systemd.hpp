/*
 * In-memory and temporary-folder fakes that let the service commands run without a real systemd,
 * usbip tool or system folders. The state lives in FakeSystemd and FakeTool objects that the test
 * owns; each connection made through connect_to is a new manager that merely refers to that state,
 * so units and the call log carry over from one command to the next. fake_service_deps ties both
 * fakes and the output stream into one ServiceDeps by reference, so all three must outlive the
 * commands built from it. Set unit_dir first, because it is copied into the layout there.
 */
#pragma once

#include "testing/support.hpp"
#include "usbip-audio/service/service_commands.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>

namespace vx::usbip::test {

// A service manager that keeps real state: a unit exists while its file is in the unit folder,
// starting goes through "activating" and stopping through "deactivating", one query each.
struct FakeSystemd {
    // An entry is separate from the unit's file and stays in the map when the file is deleted, so
    // a test can still check that a removed unit was disabled.
    struct Unit {
        std::string active = "inactive";
        bool enabled = false;
        std::uint32_t pid = 0;
    };

    std::filesystem::path unit_dir;
    std::map<std::string, Unit> units;
    bool denied = false;          // changes refused, as for a user without rights
    bool never_ready = false;     // a start never reaches "active"
    bool status_refused = false;  // queries fail too, as over a broken bus
    // Holds refused changes and failed queries too. The exception is a start of a unit without a
    // file, which returns before it is logged.
    std::vector<std::string> calls;

    // Looks at the disk on each call, so a unit file written or deleted by the commands counts at
    // once, without a reload.
    bool exists(const std::string& unit) const { return std::filesystem::exists(unit_dir / unit); }

    // Gives the rest of the first ExecStart line, arguments included: "ExecStart=/x/prog service"
    // yields "/x/prog service". The result is empty when the file or the line is absent.
    std::string exec_start(const std::string& unit) const {
        std::ifstream in(unit_dir / unit);
        std::string line;
        while (std::getline(in, line)) {
            // rfind with position 0 matches at the start of the line alone; 10 is the length of
            // "ExecStart=".
            if (line.rfind("ExecStart=", 0) == 0) return line.substr(10);
        }
        return {};
    }
};

class FakeServiceManager final : public ServiceManager {
public:
    explicit FakeServiceManager(FakeSystemd& sd) : sd_(sd) {}

    // Has three outcomes that callers must keep apart: an error, an empty optional for a unit that
    // is not there, and a status. The status is built before the pending change is applied, so
    // after a start the first query says "activating" and the second "active".
    vx::base::Result<std::optional<UnitStatus>> unit_status(const std::string& unit) override {
        sd_.calls.push_back("status");
        if (sd_.status_refused)
            return vx::base::fail(vx::base::Error("reading the state of " + unit, {"Access denied"}));
        if (!sd_.exists(unit)) return std::optional<UnitStatus>();
        auto& u = sd_.units[unit];
        UnitStatus status{service_state_from(u.active), u.enabled ? StartType::auto_start : StartType::on_demand, u.pid,
                          sd_.exec_start(unit)};
        // The next query sees the pending change done.
        if (u.active == "activating" && !sd_.never_ready) u.active = "active";
        // The pid goes together with the state, so the query that still reports "deactivating"
        // also reports the old pid.
        if (u.active == "deactivating") u.active = "inactive", u.pid = 0;
        return std::optional<UnitStatus>(status);
    }
    vx::base::Status reload() override {
        return change("reload", "reloading systemd", [] {});
    }
    vx::base::Status enable(const std::string& unit) override {
        return change("enable", "enabling " + unit, [&] { sd_.units[unit].enabled = true; });
    }
    vx::base::Status disable(const std::string& unit) override {
        return change("disable", "disabling " + unit, [&] { sd_.units[unit].enabled = false; });
    }
    vx::base::Status start(const std::string& unit) override {
        // Checked only when changes are allowed, so a user without rights gets "Access denied"
        // even for a unit that does not exist.
        if (!sd_.denied && !sd_.exists(unit))
            return vx::base::fail(vx::base::Error("starting " + unit, {"Unit not found."}));
        return change("start", "starting " + unit,
                      [&] { sd_.units[unit].active = "activating", sd_.units[unit].pid = 4242; });
    }
    vx::base::Status stop(const std::string& unit) override {
        return change("stop", "stopping " + unit, [&] { sd_.units[unit].active = "deactivating"; });
    }

private:
    // Logs the call, then refuses or applies it. A denied change is therefore visible in the log
    // but leaves the units as they were.
    template <class F>
    vx::base::Status change(const char* call, std::string what, F apply) {
        sd_.calls.push_back(call);
        if (sd_.denied) return vx::base::fail(vx::base::Error(std::move(what), {"Access denied"}));
        apply();
        return {};
    }

    FakeSystemd& sd_;
};

inline ConnectManager connect_to(FakeSystemd& sd) {
    return [&sd]() -> vx::base::Result<std::unique_ptr<ServiceManager>> {
        return std::make_unique<FakeServiceManager>(sd);
    };
}

// The driver's tool as the commands see it, with the detaches it was asked for.
struct FakeTool {
    bool installed = true;
    // Can also be set to an error, to play a tool that fails to list its ports.
    vx::base::Result<std::vector<Attachment>> attachments = std::vector<Attachment>{};
    std::vector<std::uint16_t> detaches;

    // The closures hold this object's address and read its fields on each call. A test may change
    // the fields after the commands are built, but the object must not move or die before them.
    DriverAccess access() {
        return {[this] { return installed; }, [this] { return attachments; },
                [this](std::uint16_t port) -> vx::base::Status {
                    detaches.push_back(port);
                    return {};
                }};
    }
};

// Commands against the fakes, installing from root/build-output into root/opt/bin, with short waits.
inline ServiceDeps fake_service_deps(FakeSystemd& sd, FakeTool& tool, const std::filesystem::path& root,
                                     std::ostream& out) {
    ServiceDeps deps;
    deps.connect = connect_to(sd);
    deps.tool = tool.access();
    deps.layout = {sd.unit_dir, root / "opt" / "bin", root / "build-output"};
    deps.out = &out;
    // Leaves room for about 30 polls, while a fake start or stop is done by the second query; a
    // start that never becomes ready costs a test about a third of a second.
    deps.state_timeout = std::chrono::milliseconds(300);
    deps.state_poll = std::chrono::milliseconds(10);
    return deps;
}

using vx::test::read_file;

// A fresh folder under the temporary directory, removed with everything in it.
class TempDir {
public:
    // mkdtemp replaces the XXXXXX in place, hence the writable string. When it fails, path() stays
    // empty, which the user of the class can test for.
    explicit TempDir(const std::string& prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload reports a failed removal here instead of throwing out of the
        // destructor, which would end the test program.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    // Two copies would both remove the same folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A final newline adds no empty line: "a\nb\n" gives two entries, and empty text gives none.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace vx::usbip::test
