/*
 * Talks to systemd over D-Bus and turns its answers into the plain states and results of the
 * ServiceManager interface. connect_systemd opens the system bus, checks that systemd answers and
 * hands out the manager, which owns that connection for its lifetime. Each request is a blocking
 * call whose reply and error are held by small owners, so early returns free them. Reading a
 * unit's status first asks for the unit's object path and then reads properties from that object,
 * one call each, so the values are not a single snapshot.
 */
#include "usbip-audio/service/service_manager.hpp"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>

namespace vx::usbip {

using vx::base::Error;
using vx::base::fail;
using vx::base::Result;
using vx::base::Status;

std::string_view service_state_name(ServiceState state) {
    switch (state) {
        case ServiceState::stopped: return "Stopped";
        case ServiceState::start_pending: return "StartPending";
        case ServiceState::stop_pending: return "StopPending";
        case ServiceState::running: return "Running";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new state is not handled.
    return "Stopped";
}

std::string_view start_type_name(StartType type) {
    switch (type) {
        case StartType::auto_start: return "AutoStart";
        case StartType::on_demand: return "OnDemand";
        case StartType::disabled: return "Disabled";
    }
    return "OnDemand";
}

// "reloading" counts as running because the service stays up while it reloads. A failed unit reads
// as stopped, so callers cannot tell a crash from an orderly stop by this value.
ServiceState service_state_from(std::string_view active_state) {
    if (active_state == "active" || active_state == "reloading") return ServiceState::running;
    if (active_state == "activating") return ServiceState::start_pending;
    if (active_state == "deactivating") return ServiceState::stop_pending;
    return ServiceState::stopped;  // inactive, failed, and anything newer
}

// systemd's "disabled" only means not started at boot; such a unit can still be started by hand,
// so it maps to on_demand. Only a masked unit, which systemd refuses to start, becomes
// StartType::disabled.
StartType start_type_from(std::string_view unit_file_state) {
    if (unit_file_state == "enabled" || unit_file_state == "enabled-runtime") return StartType::auto_start;
    if (unit_file_state == "masked" || unit_file_state == "masked-runtime") return StartType::disabled;
    return StartType::on_demand;  // disabled, static, indirect, linked, ...
}

namespace {

constexpr const char* systemd_name = "org.freedesktop.systemd1";
constexpr const char* manager_path = "/org/freedesktop/systemd1";
constexpr const char* manager_iface = "org.freedesktop.systemd1.Manager";
// A unit's object carries several interfaces: load, active and file state are read from this one,
// MainPID and ExecStart from the Service one.
constexpr const char* unit_iface = "org.freedesktop.systemd1.Unit";
constexpr const char* service_iface = "org.freedesktop.systemd1.Service";

// Flushes queued messages before closing, so a request still waiting to go out is not lost with
// the connection.
struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Frees what sd-bus put into the error on every path.
class BusError {
public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&error_); }
    // A copy would share the strings inside the error, and both destructors would free them.
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    sd_bus_error* get() { return &error_; }
    // The peer's message when it sent one, else the errno text.
    std::string text(int r) const {
        // r must be the negative errno of the failed call; it is used only when the error holds no
        // message.
        if (sd_bus_error_is_set(&error_) && error_.message && *error_.message) return error_.message;
        return std::strerror(-r);
    }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

Error bus_failure(std::string what, const BusError& error, int r) { return Error(std::move(what), {error.text(r)}); }

// Takes ownership of a malloc'ed string: it is copied, then freed, and must not be used by the
// caller afterwards. Null becomes an empty string.
std::string take_string(char* s) {
    std::string text = s ? s : "";
    std::free(s);
    return text;
}

class SystemdManager final : public ServiceManager {
public:
    explicit SystemdManager(BusPtr bus) : bus_(std::move(bus)) {}

    Result<std::optional<UnitStatus>> unit_status(const std::string& unit) override {
        const std::string what = "reading the state of " + unit;
        BusError error;
        sd_bus_message* raw = nullptr;
        // LoadUnit, unlike GetUnit, also gives a path for a unit that is not in memory, such as a
        // stopped one. An unknown name gets a path as well, so its absence shows only in LoadState
        // below.
        int r = sd_bus_call_method(bus_.get(), systemd_name, manager_path, manager_iface, "LoadUnit", error.get(), &raw,
                                   "s", unit.c_str());
        // Owned before r is checked, so the reply is released on the failure paths too; the other
        // calls here keep the same order.
        MessagePtr reply(raw);
        if (r < 0) return fail(bus_failure(what, error, r));
        const char* path_raw = nullptr;
        if ((r = sd_bus_message_read(reply.get(), "o", &path_raw)) < 0) return fail(bus_failure(what, error, r));
        // path_raw points into the reply's own memory, so it is copied for the property reads that
        // follow.
        const std::string path = path_raw;

        auto load_state = string_property(path, unit_iface, "LoadState");
        if (!load_state) return fail(std::move(load_state.error()).context(what));
        // An unknown unit is a success holding an empty optional, so callers can tell "not
        // installed" from a failed query.
        if (*load_state == "not-found") return std::optional<UnitStatus>();
        auto active_state = string_property(path, unit_iface, "ActiveState");
        if (!active_state) return fail(std::move(active_state.error()).context(what));
        auto file_state = string_property(path, unit_iface, "UnitFileState");
        if (!file_state) return fail(std::move(file_state.error()).context(what));

        UnitStatus status;
        status.state = service_state_from(*active_state);
        status.start_type = start_type_from(*file_state);
        // A masked unit has no service side to read.
        if (*load_state == "loaded") {
            BusError pid_error;
            // The type 'u' makes sd-bus write an unsigned 32-bit value straight through the
            // pointer, so main_pid has to stay a std::uint32_t.
            r = sd_bus_get_property_trivial(bus_.get(), systemd_name, path.c_str(), service_iface, "MainPID",
                                            pid_error.get(), 'u', &status.main_pid);
            if (r < 0) return fail(bus_failure(what, pid_error, r));
            auto command = exec_start(path);
            if (!command) return fail(std::move(command.error()).context(what));
            status.command = std::move(*command);
        }
        return std::optional<UnitStatus>(std::move(status));
    }

    Status reload() override { return call("reloading systemd", "Reload", ""); }

    Status enable(const std::string& unit) override {
        BusError error;
        sd_bus_message* raw = nullptr;
        // "asbb" is an array of strings, given as its count 1 and the name, then two flags:
        // runtime 0 makes the enablement last across reboots, and force 1 replaces conflicting
        // symlinks.
        const int r = sd_bus_call_method(bus_.get(), systemd_name, manager_path, manager_iface, "EnableUnitFiles",
                                         error.get(), &raw, "asbb", 1, unit.c_str(), 0, 1);
        MessagePtr reply(raw);
        if (r < 0) return fail(bus_failure("enabling " + unit, error, r));
        return {};
    }

    Status disable(const std::string& unit) override {
        BusError error;
        sd_bus_message* raw = nullptr;
        // Runtime 0 again, so the lasting links that enable makes are the ones removed. This does
        // not stop a running service.
        const int r = sd_bus_call_method(bus_.get(), systemd_name, manager_path, manager_iface, "DisableUnitFiles",
                                         error.get(), &raw, "asb", 1, unit.c_str(), 0);
        MessagePtr reply(raw);
        if (r < 0) return fail(bus_failure("disabling " + unit, error, r));
        return {};
    }

    // Success means systemd accepted the job, not that the service is up; stop below works the
    // same way. Poll unit_status to learn when the state has changed.
    Status start(const std::string& unit) override { return call("starting " + unit, "StartUnit", unit); }
    Status stop(const std::string& unit) override { return call("stopping " + unit, "StopUnit", unit); }

    // Not part of the interface: connect_systemd uses it as a cheap question that needs no unit.
    Result<std::string> version() { return string_property(manager_path, manager_iface, "Version"); }

private:
    // Reload takes no argument; StartUnit and StopUnit take the unit and the job mode.
    Status call(std::string what, const char* method, const std::string& unit) {
        BusError error;
        sd_bus_message* raw = nullptr;
        // The arguments are variadic and must match the signature string exactly, hence two
        // separate calls. "replace" lets the new job take the place of a conflicting one already
        // queued.
        const int r = unit.empty() ? sd_bus_call_method(bus_.get(), systemd_name, manager_path, manager_iface, method,
                                                        error.get(), &raw, "")
                                   : sd_bus_call_method(bus_.get(), systemd_name, manager_path, manager_iface, method,
                                                        error.get(), &raw, "ss", unit.c_str(), "replace");
        MessagePtr reply(raw);
        if (r < 0) return fail(bus_failure(std::move(what), error, r));
        return {};
    }

    Result<std::string> string_property(const std::string& path, const char* iface, const char* name) {
        BusError error;
        char* value = nullptr;
        const int r =
            sd_bus_get_property_string(bus_.get(), systemd_name, path.c_str(), iface, name, error.get(), &value);
        // Taken over before the check so that value is freed whatever the result.
        std::string text = take_string(value);
        if (r < 0) return fail(bus_failure(std::string("reading ") + name, error, r));
        return text;
    }

    // ExecStart is a list of (path, argv, ...); the first entry's argv is what the service runs.
    Result<std::string> exec_start(const std::string& path) {
        BusError error;
        sd_bus_message* raw = nullptr;
        // The signature has to match systemd's type for ExecStart in full, though only the first
        // two fields of an entry, the path and argv, are read.
        int r = sd_bus_get_property(bus_.get(), systemd_name, path.c_str(), service_iface, "ExecStart", error.get(),
                                    &raw, "a(sasbttttuii)");
        MessagePtr reply(raw);
        if (r < 0) return fail(bus_failure("reading ExecStart", error, r));
        auto bad = [&](int rc) { return fail(Error("reading ExecStart", {std::strerror(-rc)})); };
        if ((r = sd_bus_message_enter_container(reply.get(), 'a', "(sasbttttuii)")) < 0) return bad(r);
        if ((r = sd_bus_message_enter_container(reply.get(), 'r', "sasbttttuii")) < 0) return bad(r);
        // Entering the struct gives 0 when the array has no entry left: the unit has no ExecStart,
        // and the command stays empty.
        if (r == 0) return std::string();
        const char* program = nullptr;
        if ((r = sd_bus_message_read(reply.get(), "s", &program)) < 0) return bad(r);
        char** argv = nullptr;
        if ((r = sd_bus_message_read_strv(reply.get(), &argv)) < 0) return bad(r);
        // Starts from the path and skips argv[0], which would repeat the program: path
        // "/opt/x/app" with argv "app", "service" gives "/opt/x/app service". Arguments are joined
        // by single spaces without quoting, so the text is not split back reliably.
        std::string command = program;
        for (char** a = argv; a && *a; ++a) {
            if (a != argv) command.append(" ").append(*a);
            // The strings and the array that holds them are separate allocations owned by the
            // caller, so each string is freed here and the array after the loop.
            std::free(*a);
        }
        std::free(argv);
        return command;
    }

    BusPtr bus_;
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> connect_systemd() {
    sd_bus* raw = nullptr;
    const int r = sd_bus_open_system(&raw);
    // Wrapped at once, so the connection is closed on each failure below until the manager takes
    // it over.
    BusPtr bus(raw);
    if (r < 0) return fail(Error("connecting to the system bus", {std::strerror(-r)}));
    auto manager = std::make_unique<SystemdManager>(std::move(bus));
    // Opening the socket proves little; asking systemd something proves it is there.
    if (auto version = manager->version(); !version) return fail(std::move(version.error()));
    return std::unique_ptr<ServiceManager>(std::move(manager));
}

}  // namespace vx::usbip
