#pragma once
// The smaller platform pieces the commands reach: hotkeys, start at login, file dialogs, the opener
// and the tray. Each has its real implementation beside the shell and a recording fake in tests.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/model/settings.hpp"
#include "base/error.hpp"

namespace vx::desktop {

// The result of registering one global hotkey; JSON keys action, keys, ok, error in this order.
struct HotkeyStatus {
    std::string action;  // "toggle", "mute", "bypass", "floating"
    std::string keys;
    bool ok = false;
    std::optional<std::string> error;

    bool operator==(const HotkeyStatus&) const = default;
};

class HotkeyPort {
public:
    virtual ~HotkeyPort() = default;
    // Drops every grab, then registers the record's four hotkeys; one status each, in the order
    // toggle, mute, bypass, floating. Never fails as a whole.
    virtual std::vector<HotkeyStatus> apply(const Settings& settings) = 0;
    // The statuses of the last apply.
    virtual std::vector<HotkeyStatus> statuses() const = 0;
    // While suspended (the settings window captures a key) presses run nothing.
    virtual void set_suspended(bool suspended) = 0;
};

class AutostartPort {
public:
    virtual ~AutostartPort() = default;
    virtual bool is_enabled() = 0;
    virtual base::Status enable() = 0;
    virtual base::Status disable() = 0;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

// Native dialogs; each call blocks until the user answers, so commands run it on the blocking pool.
// nullopt: cancelled.
class DialogPort {
public:
    virtual ~DialogPort() = default;
    virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
    virtual std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                           const std::vector<FileFilter>& filters) = 0;
    // Asks before replacing an existing file. `suggested_name`: a name, or a whole path whose folder
    // the dialog opens in (else it opens where the desktop last saved).
    virtual std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& suggested_name,
                                                           const std::vector<FileFilter>& filters) = 0;
};

class OpenerPort {
public:
    virtual ~OpenerPort() = default;
    // Hands an already checked http(s) address or existing folder to the desktop; never a shell.
    virtual base::Status open(const std::string& uri) = 0;
};

class TrayPort {
public:
    virtual ~TrayPort() = default;
    // New hotkey texts beside the start/stop and mute items; shown at the next refresh.
    virtual void set_hotkey_texts(const std::string& toggle, const std::string& mute) = 0;
    // From the status ticker, every tick: the state code (0 idle, 1 running, 2 microphone muted,
    // 3 a problem), the "mine" mute flag and whether the floating bar shows. Any thread.
    virtual void refresh(std::uint8_t /*code*/, bool /*mine_muted*/, bool /*floating_visible*/) {}
    // False where the desktop has no tray host to show the icon: closing the main window then
    // cannot hide it into the tray.
    virtual bool has_host() const { return true; }
};

}  // namespace vx::desktop
