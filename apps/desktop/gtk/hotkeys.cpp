/*
 * Turns the hotkey texts of the settings into X key grabs on the root window, and a grabbed press
 * back into named actions. `apply` drops the old grabs, then parses, compares and grabs binding by
 * binding and stores a status for each. Key events then reach `filter`, which hands a first press
 * to `on_press`; that finds the matching grab and runs the actions the live settings give it. With
 * a null `display_` no X call is made and `apply` reports errors only. The mutex covers just the
 * stored statuses, so grabs and held keys must stay on the main thread.
 */
#include "apps/desktop/gtk/hotkeys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <glib.h>

namespace vx::desktop::gtk {

// Keycode and mask are kept as they were when grabbed, so `ungrab_all` releases exactly that grab
// even if the keyboard mapping has changed since. The accelerator beside them is what parsed
// settings are compared with.
struct X11Hotkeys::Grab {
    Accelerator accelerator;
    unsigned keycode;
    unsigned modifiers;  // X modifier mask without Lock and NumLock
};

namespace {

// The result is a view into the caller's text. " Alt " has first 1 and last 3, which gives length
// 3; a text of blanks gives an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    // The GLib function ignores the locale, so "SHIFT" matches under a Turkish locale too.
    for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
}

std::expected<std::uint8_t, std::string> modifier(std::string_view part) {
    const std::string name = lower_ascii(part);
    if (name == "ctrl" || name == "control") return Accelerator::ctrl;
    if (name == "alt") return Accelerator::alt;
    if (name == "shift") return Accelerator::shift;
    if (name == "cmd" || name == "command" || name == "super" || name == "meta") return Accelerator::super;
    return std::unexpected("未知的修饰键 " + std::string(part));
}

std::expected<unsigned long, std::string> key(std::string_view part) {
    // Both cases give the lower-case keysym, so "t" and "T" are the same key: 'T' - 'A' is 19, and
    // XK_a + 19 is XK_t. Shift is expressed by its modifier alone.
    if (part.size() == 1) {
        const char c = part[0];
        if (c >= 'a' && c <= 'z') return XK_a + static_cast<unsigned long>(c - 'a');
        if (c >= 'A' && c <= 'Z') return XK_a + static_cast<unsigned long>(c - 'A');
        if (c >= '0' && c <= '9') return XK_0 + static_cast<unsigned long>(c - '0');
    }
    // A lone "F" was taken as a letter above. At most two digits follow, so `number` cannot exceed
    // 99.
    if (part.size() >= 2 && part.size() <= 3 && (part[0] == 'F' || part[0] == 'f')) {
        int number = 0;
        for (char c : part.substr(1)) {
            if (c < '0' || c > '9') return std::unexpected("未知的按键 " + std::string(part));
            number = number * 10 + (c - '0');
        }
        // The F keysyms are consecutive: "F12" gives XK_F1 + 11. The test on the first digit
        // refuses "F05"; that and "F25" end in the error below.
        if (number >= 1 && number <= 24 && part[1] != '0') return XK_F1 + static_cast<unsigned long>(number - 1);
    }
    return std::unexpected("未知的按键 " + std::string(part));
}

// The X modifier bit that carries a key such as Alt_L or Num_Lock on this server; 0 when none.
unsigned modifier_mask_of(Display* display, KeySym sym) {
    const KeyCode code = XKeysymToKeycode(display, sym);
    if (code == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return 0;
    unsigned mask = 0;
    for (int m = 0; m < 8 && !mask; ++m) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            // The map is flat: eight rows, one per modifier bit, of `max_keypermod` keycodes. With
            // 4 per row, index 9 lies in row 2 and gives mask 4. Empty slots hold 0, which cannot
            // match because a zero code has already returned.
            if (map->modifiermap[m * map->max_keypermod + k] == code) {
                mask = 1u << m;
                break;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

Display* xdisplay(GdkDisplay* display) { return GDK_DISPLAY_XDISPLAY(display); }

}  // namespace

// Splits at each plus sign, so plus itself cannot be the key: "Ctrl++" leaves an empty part and is
// refused.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
    Accelerator accelerator;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto plus = text.find('+', start);
        parts.push_back(
            trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // A blank text also yields one empty part; testing it here gives it its own message.
    if (trim(text).empty()) return std::unexpected(std::string("没有按键"));
    // Every part but the last must be a modifier. Naming one twice is harmless, since the bits are
    // ORed.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].empty()) return std::unexpected("缺少按键：" + std::string(text));
        auto bit = modifier(parts[i]);
        if (!bit) return std::unexpected(bit.error());
        accelerator.modifiers |= *bit;
    }
    if (parts.back().empty()) return std::unexpected("缺少按键：" + std::string(text));
    auto sym = key(parts.back());
    if (!sym) return std::unexpected(sym.error());
    accelerator.keysym = *sym;
    // A letter or digit alone (or with Shift only) would take the key from every program.
    if (!(accelerator.modifiers & (Accelerator::ctrl | Accelerator::alt | Accelerator::super)) &&
        !(accelerator.keysym >= XK_F1 && accelerator.keysym <= XK_F24)) {
        // Function keys are exempt: "F5" and "Shift+F5" pass, while "T" and "Shift+T" end here.
        return std::unexpected("需要 Ctrl、Alt 或 Cmd 修饰键：" + std::string(text));
    }
    return accelerator;
}

std::string normalise_hotkey_text(std::string_view text) {
    // The length is passed because a view need not end in a null byte. The lowered copy belongs to
    // this function and is freed below.
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out;
    for (const char* c = lowered; *c; ++c) {
        // Going byte by byte is enough, since in UTF-8 the byte of a blank never occurs inside a
        // longer character.
        if (*c != ' ') out.push_back(*c);
    }
    g_free(lowered);
    return out;
}

// "Ctrl+Alt+T" and "alt + control + t" both give "combination:3:116". The prefixes keep parsed and
// unparsed texts from ever being equal.
std::string hotkey_identity(std::string_view text) {
    if (const auto accelerator = parse_accelerator(text)) {
        return "combination:" + std::to_string(accelerator->modifiers) + ":" + std::to_string(accelerator->keysym);
    }
    return "text:" + normalise_hotkey_text(text);
}

// The order matters: of two equal bindings, `apply` grabs the earlier one and marks the later as a
// duplicate.
std::vector<HotkeyBinding> hotkey_bindings(const Settings& settings) {
    return {{"toggle", settings.hotkey_toggle},
            {"mute", settings.hotkey_mute},
            {"bypass", settings.hotkey_bypass},
            {"floating", settings.hotkey_floating}};
}

bool session_is_wayland() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return type && std::string_view(type) == "wayland";
}

std::shared_ptr<X11Hotkeys> X11Hotkeys::create(CurrentSettings settings, RunAction run) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display) || session_is_wayland()) {
        return create_unavailable(std::move(settings), std::move(run));
    }
    return std::shared_ptr<X11Hotkeys>(new X11Hotkeys(display, std::move(settings), std::move(run)));
}

std::shared_ptr<X11Hotkeys> X11Hotkeys::create_unavailable(CurrentSettings settings, RunAction run) {
    return std::shared_ptr<X11Hotkeys>(new X11Hotkeys(nullptr, std::move(settings), std::move(run)));
}

X11Hotkeys::X11Hotkeys(GdkDisplay* display, CurrentSettings settings, RunAction run)
    : display_(display), settings_(std::move(settings)), run_(std::move(run)) {
    if (!display_) return;
    Display* x = xdisplay(display_);
    alt_mask_ = modifier_mask_of(x, XK_Alt_L);
    // When the server's map names no Alt or Super key, the conventional bits are used.
    if (!alt_mask_) alt_mask_ = Mod1Mask;
    super_mask_ = modifier_mask_of(x, XK_Super_L);
    if (!super_mask_) super_mask_ = Mod4Mask;
    // No fallback is needed here: with 0 the lock variants merely repeat each other.
    numlock_mask_ = modifier_mask_of(x, XK_Num_Lock);
    // Holding a combination down repeats presses without releases, so a repeat can be told apart.
    XkbSetDetectableAutoRepeat(x, True, nullptr);
    // GDK keeps the bare `this`, so the destructor must remove the filter with the same function
    // and pointer.
    gdk_window_add_filter(gdk_get_default_root_window(), &X11Hotkeys::filter, this);
}

X11Hotkeys::~X11Hotkeys() {
    if (!display_) return;
    gdk_window_remove_filter(gdk_get_default_root_window(), &X11Hotkeys::filter, this);
    ungrab_all();
}

void X11Hotkeys::ungrab_all() {
    if (!display_ || grabs_.empty()) return;
    Display* x = xdisplay(display_);
    const Window root = DefaultRootWindow(x);
    // X errors arrive later than the call that caused them, and outside a trap GDK's handler ends
    // the program. XSync makes the server work through the requests while the trap is still in
    // place.
    gdk_x11_display_error_trap_push(display_);
    for (const Grab& grab : grabs_) {
        for (unsigned extra : {0u, unsigned{LockMask}, numlock_mask_, LockMask | numlock_mask_}) {
            XUngrabKey(x, static_cast<int>(grab.keycode), grab.modifiers | extra, root);
        }
    }
    XSync(x, False);
    gdk_x11_display_error_trap_pop_ignored(display_);
    grabs_.clear();
}

std::expected<void, std::string> X11Hotkeys::grab(const Accelerator& accelerator, std::string_view keys) {
    // The same combination under another text is already ours: both bindings share the grab.
    if (std::ranges::any_of(grabs_, [&](const Grab& g) { return g.accelerator == accelerator; })) return {};
    Display* x = xdisplay(display_);
    const KeyCode keycode = XKeysymToKeycode(x, accelerator.keysym);
    if (keycode == 0)
        return std::unexpected(std::string(hotkey_unknown_prefix) + "键盘上没有这个键：" + std::string(keys));
    unsigned modifiers = 0;
    if (accelerator.modifiers & Accelerator::ctrl) modifiers |= ControlMask;
    if (accelerator.modifiers & Accelerator::shift) modifiers |= ShiftMask;
    if (accelerator.modifiers & Accelerator::alt) modifiers |= alt_mask_;
    if (accelerator.modifiers & Accelerator::super) modifiers |= super_mask_;

    const Window root = DefaultRootWindow(x);
    // Caps Lock and Num Lock must not make the hotkey deaf: grab every combination of the two.
    const std::array<unsigned, 4> extras{0u, unsigned{LockMask}, numlock_mask_, LockMask | numlock_mask_};
    gdk_x11_display_error_trap_push(display_);
    // With Ctrl as 4, Alt as 8, Lock as 2 and Num Lock as 16, Ctrl+Alt is grabbed as 12, 14, 28
    // and 30. The asynchronous modes keep the keyboard from freezing during a grab.
    for (unsigned extra : extras) XGrabKey(x, keycode, modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
    // XGrabKey reports no failure itself; waiting for the server here lets the pop below return
    // the error.
    XSync(x, False);
    const int error = gdk_x11_display_error_trap_pop(display_);
    if (error != 0) {
        // Whatever part of the grab succeeded is let go again.
        gdk_x11_display_error_trap_push(display_);
        for (unsigned extra : extras) XUngrabKey(x, keycode, modifiers | extra, root);
        XSync(x, False);
        gdk_x11_display_error_trap_pop_ignored(display_);
        // BadAccess means another client already holds the combination; other errors also carry
        // their number.
        if (error == BadAccess) return std::unexpected(std::string(hotkey_occupied_prefix) + std::string(keys));
        return std::unexpected(std::string(hotkey_occupied_prefix) + std::string(keys) + "（X 错误 " +
                               std::to_string(error) + "）");
    }
    grabs_.push_back({accelerator, keycode, modifiers});
    return {};
}

std::vector<HotkeyStatus> X11Hotkeys::apply(const Settings& settings) {
    // The old grabs go first, so a combination that is no longer configured does not linger.
    ungrab_all();
    std::vector<HotkeyStatus> out;
    std::vector<std::string> seen;
    for (const HotkeyBinding& binding : hotkey_bindings(settings)) {
        HotkeyStatus status{binding.action, binding.keys, false, std::nullopt};
        if (!display_) {
            status.error = std::string(hotkeys_wayland_text);
        } else if (!settings.hotkeys_enabled) {
            status.error = std::string(hotkeys_off_text);
        } else if (std::string normal = hotkey_identity(binding.keys); std::ranges::find(seen, normal) != seen.end()) {
            status.error = std::string(hotkey_duplicate_text);
        } else {
            // A text that fails to parse or to grab still makes a later equal text a duplicate.
            seen.push_back(std::move(normal));
            auto accelerator = parse_accelerator(binding.keys);
            if (!accelerator) {
                status.error = std::string(hotkey_unknown_prefix) + accelerator.error();
            } else if (auto grabbed = grab(*accelerator, binding.keys); !grabbed) {
                status.error = grabbed.error();
            } else {
                status.ok = true;
            }
        }
        out.push_back(std::move(status));
    }
    // Locked only after the X work is done, so a reader of `statuses` gets the whole old list or
    // the whole new one and does not wait for the server.
    std::lock_guard lock(statuses_mutex_);
    statuses_ = out;
    return out;
}

std::vector<HotkeyStatus> X11Hotkeys::statuses() const {
    std::lock_guard lock(statuses_mutex_);
    return statuses_;
}

void X11Hotkeys::set_suspended(bool suspended) {
    // `apply` does not look at this flag: grabs taken while suspended stay silent until it is
    // cleared.
    suspended_ = suspended;
    if (suspended) ungrab_all();
}

GdkFilterReturn X11Hotkeys::filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Hotkeys*>(data);
    const XEvent* event = static_cast<const XEvent*>(xevent);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;
    // Modifiers are left out of the test because they may be let go first: the release of T after
    // Ctrl must still clear `held_`, or the next press would count as a repeat.
    const bool ours = std::ranges::any_of(self->grabs_, [&](const Grab& g) { return g.keycode == key.keycode; });
    if (!ours) return GDK_FILTER_CONTINUE;
    if (event->type == KeyRelease) {
        std::erase(self->held_, key.keycode);
    } else if (std::ranges::find(self->held_, key.keycode) == self->held_.end()) {
        // A combination held down repeats its press; only the first one acts.
        self->held_.push_back(key.keycode);
        self->on_press(key.keycode, key.state);
    }
    // Events of a grabbed key stop here, even if no action ran.
    return GDK_FILTER_REMOVE;
}

void X11Hotkeys::on_press(unsigned keycode, unsigned state) {
    if (suspended_) return;
    // Drops the lock and mouse button bits: with the masks above and Super as 64, state 30 becomes
    // 12 and matches the stored Ctrl+Alt.
    const unsigned relevant = ControlMask | ShiftMask | alt_mask_ | super_mask_;
    const auto grab = std::ranges::find_if(
        grabs_, [&](const Grab& g) { return g.keycode == keycode && g.modifiers == (state & relevant); });
    if (grab == grabs_.end()) return;
    // Every binding of the live record equal to the pressed combination acts, in binding order.
    const Settings settings = settings_();
    // Comparing with the live settings means a grab whose binding has since changed runs nothing.
    // Texts that do not parse are passed over.
    for (const HotkeyBinding& binding : hotkey_bindings(settings)) {
        auto accelerator = parse_accelerator(binding.keys);
        if (accelerator && *accelerator == grab->accelerator) run_(binding.action);
    }
}

}  // namespace vx::desktop::gtk
