// The global hotkeys on a private X server: grabs, a second client holding a combination, key
// presses sent through XTest by xdotool, with and without Num Lock.

#include <gtest/gtest.h>

#include "apps/desktop/gtk/hotkeys.hpp"

// Xlib after the program's headers: it defines Status and other plain words as macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace vx::desktop::gtk {
namespace {

using namespace std::chrono_literals;

TEST(AcceleratorTest, EveryCombinationTheKeyCaptureProducesParses) {
    // The settings window writes the modifiers in this order, then one key.
    const std::vector<std::pair<const char*, std::uint8_t>> modifiers = {{"Ctrl", Accelerator::ctrl},
                                                                         {"Alt", Accelerator::alt},
                                                                         {"Shift", Accelerator::shift},
                                                                         {"Cmd", Accelerator::super}};
    std::vector<std::string> keys;
    for (char c = 'A'; c <= 'Z'; ++c) keys.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) keys.emplace_back(1, c);
    for (int f = 1; f <= 24; ++f) keys.push_back("F" + std::to_string(f));
    int parsed = 0;
    for (unsigned set = 1; set < 16; ++set) {
        std::string prefix;
        std::uint8_t bits = 0;
        for (unsigned m = 0; m < 4; ++m) {
            if (set & (1u << m)) {
                prefix += std::string(modifiers[m].first) + "+";
                bits |= modifiers[m].second;
            }
        }
        // The capture needs Ctrl, Alt or Cmd.
        if (!(bits & (Accelerator::ctrl | Accelerator::alt | Accelerator::super))) continue;
        for (const auto& key : keys) {
            const auto result = parse_accelerator(prefix + key);
            ASSERT_TRUE(result.has_value()) << prefix + key << ": " << result.error();
            EXPECT_EQ(result->modifiers, bits) << prefix + key;
            ++parsed;
        }
    }
    EXPECT_EQ(parsed, 14 * 60);  // every set of modifiers but Shift alone
}

TEST(AcceleratorTest, SpellingsAndRefusals) {
    const auto ctrl_alt_t = parse_accelerator("Ctrl+Alt+T");
    ASSERT_TRUE(ctrl_alt_t);
    EXPECT_EQ(ctrl_alt_t->keysym, static_cast<unsigned long>(XK_t));
    for (const char* same : {"Alt+Ctrl+T", "control+alt+t", " ctrl + alt + t ", "CTRL+ALT+T"}) {
        const auto parsed = parse_accelerator(same);
        ASSERT_TRUE(parsed) << same;
        EXPECT_EQ(*parsed, *ctrl_alt_t) << same;
    }
    EXPECT_EQ(parse_accelerator("Super+F24")->modifiers, Accelerator::super);
    EXPECT_EQ(parse_accelerator("Cmd+F24")->keysym, static_cast<unsigned long>(XK_F24));
    for (const char* bad : {"", "Ctrl+", "+T", "Ctrl+Alt+Tab", "Hyper+T", "T", "Shift+T", "Ctrl+F25", "Ctrl+F0",
                            "Ctrl+F01", "Ctrl+Alt+TT", "Ctrl++T"}) {
        const auto parsed = parse_accelerator(bad);
        EXPECT_FALSE(parsed.has_value()) << bad;
        if (!parsed) {
            EXPECT_FALSE(parsed.error().empty()) << bad;
        }
    }
}

TEST(AcceleratorTest, NormalisedText) {
    EXPECT_EQ(normalise_hotkey_text(" Ctrl + Alt + T "), "ctrl+alt+t");
    EXPECT_EQ(normalise_hotkey_text("Ctrl+\tAlt+T"), "ctrl+\talt+t");  // only blanks go
    EXPECT_EQ(normalise_hotkey_text("Ä+Ctrl"), "ä+ctrl");
}

// Runs GTK's main loop for a while, so GDK reads the X events and the filter sees them.
void pump(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
}

// Presses keys through XTest, as a user would; an argument vector, never a shell. Each blank-
// separated word of `keys` is one combination.
void xdotool_key(const std::string& keys) {
    std::vector<std::string> words = {"xdotool", "key"};
    for (std::size_t start = 0; start < keys.size();) {
        const auto end = std::min(keys.find(' ', start), keys.size());
        words.push_back(keys.substr(start, end - start));
        start = end + 1;
    }
    std::vector<gchar*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    gint status = 0;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                             &status, &error))
        << (error ? error->message : "");
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << keys;
    pump(300ms);
}

class HotkeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        hotkeys = X11Hotkeys::create([this] { return settings; },
                                     [this](std::string_view action) { actions.emplace_back(action); });
    }
    void TearDown() override {
        hotkeys.reset();
        pump(50ms);
    }

    std::vector<std::string> errors(const std::vector<HotkeyStatus>& statuses) {
        std::vector<std::string> out;
        for (const auto& status : statuses) {
            EXPECT_EQ(status.ok, !status.error.has_value());
            out.push_back(status.error.value_or("ok"));
        }
        return out;
    }

    Settings settings = default_settings();
    std::vector<std::string> actions;
    std::shared_ptr<X11Hotkeys> hotkeys;
};

TEST_F(HotkeysTest, DefaultsRegisterAndAPressActsOnceAlsoWithNumLock) {
    const auto statuses = hotkeys->apply(settings);
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_EQ(statuses[0], (HotkeyStatus{"toggle", "Ctrl+Alt+T", true, std::nullopt}));
    EXPECT_EQ(errors(statuses), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
    EXPECT_EQ(hotkeys->statuses(), statuses);

    xdotool_key("ctrl+alt+m");
    EXPECT_EQ(actions, std::vector<std::string>{"mute"});

    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    ASSERT_FALSE(gdk_keymap_get_num_lock_state(keymap));
    xdotool_key("Num_Lock");
    ASSERT_TRUE(gdk_keymap_get_num_lock_state(keymap));
    xdotool_key("ctrl+alt+m");
    xdotool_key("Num_Lock");
    EXPECT_EQ(actions, (std::vector<std::string>{"mute", "mute"}));

    xdotool_key("ctrl+alt+f ctrl+alt+b ctrl+alt+t");
    EXPECT_EQ(actions, (std::vector<std::string>{"mute", "mute", "floating", "bypass", "toggle"}));
    // Other combinations of the same keys are not ours.
    xdotool_key("ctrl+m alt+m ctrl+alt+shift+m");
    EXPECT_EQ(actions.size(), 5u);
}

TEST_F(HotkeysTest, ACombinationHeldByAnotherClientIsOccupied) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const KeyCode b = XKeysymToKeycode(other, XK_b);
    XGrabKey(other, b, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    const auto statuses = hotkeys->apply(settings);
    EXPECT_EQ(errors(statuses), (std::vector<std::string>{"ok", "ok", "已被其他程序占用：Ctrl+Alt+B", "ok"}));
    xdotool_key("ctrl+alt+m");
    EXPECT_EQ(actions, std::vector<std::string>{"mute"});

    // Once the other program lets go, the next apply takes it.
    XCloseDisplay(other);
    EXPECT_EQ(errors(hotkeys->apply(settings)), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
}

TEST_F(HotkeysTest, DuplicatesByTextAndCombinationsEqualByKey) {
    settings.hotkey_mute = "ctrl + alt + t";
    EXPECT_EQ(errors(hotkeys->apply(settings)), (std::vector<std::string>{"ok", "与其他快捷键重复", "ok", "ok"}));
    // The press runs every binding whose text parses to it, duplicates included.
    xdotool_key("ctrl+alt+t");
    EXPECT_EQ(actions, (std::vector<std::string>{"toggle", "mute"}));

    // The same keys in another order, or under another modifier name, are the same combination.
    for (const char* same : {"Alt+Ctrl+T", "alt+control+t"}) {
        settings.hotkey_mute = same;
        EXPECT_EQ(errors(hotkeys->apply(settings)), (std::vector<std::string>{"ok", "与其他快捷键重复", "ok", "ok"}))
            << same;
    }
    actions.clear();
    xdotool_key("ctrl+alt+t");
    EXPECT_EQ(actions, (std::vector<std::string>{"toggle", "mute"}));

    settings.hotkey_bypass = "";
    settings.hotkey_floating = "";
    const auto statuses = errors(hotkeys->apply(settings));
    EXPECT_TRUE(statuses[2].starts_with("无法识别：")) << statuses[2];
    EXPECT_EQ(statuses[3], "与其他快捷键重复");
}

TEST_F(HotkeysTest, UnknownTextsAreReportedAndTheOthersStillWork) {
    settings.hotkey_bypass = "Ctrl+Alt+Tab";
    const auto statuses = errors(hotkeys->apply(settings));
    EXPECT_EQ(statuses[2], "无法识别：未知的按键 Tab");
    EXPECT_EQ(statuses[3], "ok");
    xdotool_key("ctrl+alt+f");
    EXPECT_EQ(actions, std::vector<std::string>{"floating"});
}

TEST_F(HotkeysTest, DisabledAndSuspendedHotkeysFireNothing) {
    settings.hotkeys_enabled = false;
    EXPECT_EQ(errors(hotkeys->apply(settings)), std::vector<std::string>(4, "已停用"));
    xdotool_key("ctrl+alt+m");
    EXPECT_TRUE(actions.empty());

    settings.hotkeys_enabled = true;
    hotkeys->apply(settings);
    hotkeys->set_suspended(true);
    xdotool_key("ctrl+alt+m ctrl+alt+t");
    EXPECT_TRUE(actions.empty());

    // Resumed as the settings commands do it: registered again, then no longer suspended.
    hotkeys->apply(settings);
    hotkeys->set_suspended(false);
    xdotool_key("ctrl+alt+m");
    EXPECT_EQ(actions, std::vector<std::string>{"mute"});
}

TEST(HotkeysWaylandTest, EveryHotkeySaysWaylandCannotGrab) {
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    auto hotkeys = X11Hotkeys::create([] { return default_settings(); }, [](std::string_view) {});
    ::unsetenv("XDG_SESSION_TYPE");
    const auto statuses = hotkeys->apply(default_settings());
    ASSERT_EQ(statuses.size(), 4u);
    const char* actions[] = {"toggle", "mute", "bypass", "floating"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(statuses[i].action, actions[i]);
        EXPECT_FALSE(statuses[i].ok);
        EXPECT_EQ(statuses[i].error, "Wayland 桌面不支持全局快捷键");
    }
}

}  // namespace
}  // namespace vx::desktop::gtk

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
