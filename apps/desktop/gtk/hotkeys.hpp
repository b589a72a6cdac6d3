#pragma once
// The four global hotkeys on X11: passive key grabs on the root window, held through GDK's own
// display connection, and a GDK filter that turns a grabbed press into the matching actions on the
// main thread. On a Wayland session nothing can be grabbed and every hotkey says so.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gdk/gdk.h>

#include "apps/desktop/core/shell_ports.hpp"

namespace vx::desktop::gtk {

inline constexpr std::string_view hotkeys_off_text = "已停用";
inline constexpr std::string_view hotkey_duplicate_text = "与其他快捷键重复";
inline constexpr std::string_view hotkey_unknown_prefix = "无法识别：";
inline constexpr std::string_view hotkey_occupied_prefix = "已被其他程序占用：";
inline constexpr std::string_view hotkeys_wayland_text = "Wayland 桌面不支持全局快捷键";

// A key combination: the modifiers and one key (an X keysym).
struct Accelerator {
    enum Modifier : std::uint8_t { ctrl = 1, alt = 2, shift = 4, super = 8 };
    std::uint8_t modifiers = 0;
    unsigned long keysym = 0;

    bool operator==(const Accelerator&) const = default;
};

// "Ctrl+Alt+T": modifiers Ctrl (Control), Alt, Shift, Cmd (Super, Meta) in any order and case, then
// one key A-Z, 0-9 or F1-F24; blanks around the parts are ignored. The error says what is wrong.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// Lower-cased by the Unicode rules, every blank (U+0020) removed.
std::string normalise_hotkey_text(std::string_view text);
// What the duplicate test compares: the combination a text parses to (so modifier order and names do
// not matter), else the normalised text of one that does not parse.
std::string hotkey_identity(std::string_view text);

// The four bindings of a record, in the order toggle, mute, bypass, floating.
struct HotkeyBinding {
    std::string action;
    std::string keys;
};
std::vector<HotkeyBinding> hotkey_bindings(const Settings& settings);

class X11Hotkeys final : public HotkeyPort {
public:
    using CurrentSettings = std::function<Settings()>;
    using RunAction = std::function<void(std::string_view action)>;

    // Main thread, after gtk_init. `settings` gives the live record at each press; `run` carries
    // out one action ("toggle", "mute", "bypass", "floating") on the main thread.
    static std::shared_ptr<X11Hotkeys> create(CurrentSettings settings, RunAction run);
    // The same for a display that cannot grab (Wayland): every status carries the Wayland text.
    static std::shared_ptr<X11Hotkeys> create_unavailable(CurrentSettings settings, RunAction run);
    ~X11Hotkeys() override;

    // Main thread (the settings commands run there).
    std::vector<HotkeyStatus> apply(const Settings& settings) override;
    std::vector<HotkeyStatus> statuses() const override;
    // Suspending also lets go of every grab, so the settings window can capture the current
    // combinations; the next apply takes them again.
    void set_suspended(bool suspended) override;

    struct Grab;

private:
    X11Hotkeys(GdkDisplay* display, CurrentSettings settings, RunAction run);
    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);
    void ungrab_all();
    std::expected<void, std::string> grab(const Accelerator& accelerator, std::string_view keys);
    void on_press(unsigned keycode, unsigned state);

    GdkDisplay* display_;  // null: no grabs possible
    CurrentSettings settings_;
    RunAction run_;
    unsigned alt_mask_ = 0, super_mask_ = 0, numlock_mask_ = 0;
    std::vector<Grab> grabs_;     // main thread
    std::vector<unsigned> held_;  // keycodes of grabbed keys pressed and not yet released
    bool suspended_ = false;      // main thread
    mutable std::mutex statuses_mutex_;
    std::vector<HotkeyStatus> statuses_;
};

// A Wayland session (XDG_SESSION_TYPE): an X display there is XWayland's, whose grabs reach
// only keys pressed in its own windows.
bool session_is_wayland();

}  // namespace vx::desktop::gtk
