// The tray icon's drawing, and the tray as a tray host sees it: the StatusNotifierItem and its menu
// read over a private D-Bus session from a connection of the test's own. No tray host is needed.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apps/desktop/gtk/tray.hpp"
#include "apps/desktop/shell/icons.hpp"

// Xlib after the program's headers: it defines Status and other plain words as macros.
#include <X11/Xlib.h>

namespace vx::desktop::gtk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Counts {
    int dot = 0;
    int white = 0;
    int changed = 0;
};

Counts count(const RgbaImage& before, const RgbaImage& after, std::uint8_t code) {
    const auto colour = tray_dot_colour(code);
    Counts counts;
    for (std::size_t i = 0; i < after.pixels.size(); i += 4) {
        const std::uint8_t* p = &after.pixels[i];
        if (p[0] == colour[0] && p[1] == colour[1] && p[2] == colour[2] && p[3] == 255) ++counts.dot;
        if (p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255) ++counts.white;
        if (!std::equal(p, p + 4, &before.pixels[i])) ++counts.changed;
    }
    return counts;
}

RgbaImage clear_image(int width, int height) {
    return {width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4), 0)};
}

TEST(TrayIconTest, DotAndRingPixelsPerSize) {
    struct Case {
        int size;
        int dot;
        int white;
    };
    for (const Case& c : {Case{32, 152, 79}, Case{16, 37, 23}}) {
        for (std::uint8_t code = 0; code < 4; ++code) {
            const RgbaImage clear = clear_image(c.size, c.size);
            const Counts counts = count(clear, render_tray_icon(clear, code), code);
            EXPECT_EQ(counts.dot, c.dot) << c.size << " state " << int(code);
            EXPECT_EQ(counts.white, c.white) << c.size << " state " << int(code);
            EXPECT_EQ(counts.changed, c.dot + c.white);
        }
    }
}

TEST(TrayIconTest, TheProgramsIconKeepsEverythingOutsideTheRing) {
    for (const ProgramIcon& source : program_icons()) {
        if (source.size != 16 && source.size != 32) continue;
        const auto icon = decode_png(source.png);
        ASSERT_TRUE(icon.has_value());
        ASSERT_EQ(icon->width, source.size);
        const RgbaImage drawn = render_tray_icon(*icon, 1);
        const Counts counts = count(*icon, drawn, 1);
        // Pixels that already had the new value do not count as changed.
        EXPECT_LE(counts.changed, source.size == 32 ? 152 + 79 : 37 + 23);
        EXPECT_GT(counts.changed, 0);
        // The top left quarter is untouched.
        for (int y = 0; y < source.size / 2; ++y) {
            for (int x = 0; x < source.size / 2; ++x) {
                const std::size_t i = static_cast<std::size_t>(y * source.size + x) * 4;
                EXPECT_TRUE(std::equal(&drawn.pixels[i], &drawn.pixels[i] + 4, &icon->pixels[i]));
            }
        }
    }
}

TEST(TrayIconTest, ColoursAndTitlesPerState) {
    const std::array<std::array<std::uint8_t, 3>, 4> colours{
        {{138, 150, 151}, {22, 163, 74}, {220, 38, 38}, {245, 158, 11}}};
    const std::array<std::string_view, 4> titles{"Vexorandel · 未启动", "Vexorandel · 同传中",
                                                 "Vexorandel · 同传中（麦克风已静音）", "Vexorandel · 出现问题"};
    const std::array<std::size_t, 4> bytes{23, 23, 47, 26};
    for (std::uint8_t code = 0; code < 4; ++code) {
        EXPECT_EQ(tray_dot_colour(code), colours[code]);
        EXPECT_EQ(tray_title(code), titles[code]);
        EXPECT_EQ(tray_title(code).size(), bytes[code]);
        // The dot's centre pixel of a 32 x 32 icon.
        const RgbaImage drawn = render_tray_icon(clear_image(32, 32), code);
        const std::size_t centre = static_cast<std::size_t>(24 * 32 + 24) * 4;
        EXPECT_EQ(drawn.pixels[centre], colours[code][0]);
        EXPECT_EQ(drawn.pixels[centre + 1], colours[code][1]);
        EXPECT_EQ(drawn.pixels[centre + 2], colours[code][2]);
    }
    // A wide icon: the dot sits by the smaller side, the ring follows the width.
    const RgbaImage wide = render_tray_icon(clear_image(40, 20), 0);
    const auto at = [&](int x, int y) { return wide.pixels[static_cast<std::size_t>(y * 40 + x) * 4 + 3]; };
    EXPECT_EQ(at(34, 14), 255);
    EXPECT_EQ(at(28, 14), 255);  // 6.6 from the centre: ring (outer radius 6.8)
    EXPECT_EQ(at(27, 14), 0);    // 7.6: outside
}

void pump(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
}

// Runs `job` on a thread of its own while the main loop goes on, so the program's side of the bus
// (served by the main loop) can answer it.
template <class Job>
auto off_main(Job job) {
    using Result = decltype(job());
    std::optional<Result> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result.emplace(job());
        done = true;
    });
    while (!done) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    worker.join();
    return std::move(*result);
}

struct MenuEntry {
    int id = 0;
    std::string type;  // "separator" or ""
    std::string label;
    bool enabled = true;
    std::string toggle_type;
    int toggle_state = -1;
};

// A tray host's view: a connection of its own to the session bus.
class Host {
public:
    Host() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address) throw std::runtime_error(error->message);
        bus_ =
            g_dbus_connection_new_for_address_sync(address,
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &error);
        g_free(address);
        if (!bus_) throw std::runtime_error(error->message);
        // The program's shared connection, kept open for the tray (it would close with the last ref).
        program_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        program_name_ = g_dbus_connection_get_unique_name(program_);
    }
    ~Host() {
        g_object_unref(bus_);
        g_object_unref(program_);
    }

    GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* parameters) {
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_sync(bus_, program_name_.c_str(), path.c_str(), interface, method, parameters,
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            const std::string text = error->message;
            g_error_free(error);
            throw std::runtime_error(fmt::format("{}.{}: {}", interface, method, text));
        }
        return reply;
    }

    std::string item_property(const char* name) {
        return off_main([&] {
            GVariant* reply = call(item_path, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            std::string text = g_variant_get_string(value, nullptr);
            g_variant_unref(value);
            g_variant_unref(reply);
            return text;
        });
    }

    std::vector<MenuEntry> menu() {
        const std::string path = item_property("Menu");
        return off_main([&] {
            GVariant* reply = call(path, "com.canonical.dbusmenu", "GetLayout",
                                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
            guint revision = 0;
            GVariant* root = nullptr;
            g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
            GVariant* children = g_variant_get_child_value(root, 2);
            std::vector<MenuEntry> entries;
            for (gsize i = 0; i < g_variant_n_children(children); ++i) {
                GVariant* boxed = g_variant_get_child_value(children, i);
                GVariant* child = g_variant_get_variant(boxed);
                MenuEntry entry;
                GVariant* props = nullptr;
                g_variant_get_child(child, 0, "i", &entry.id);
                props = g_variant_get_child_value(child, 1);
                GVariantDict dict;
                g_variant_dict_init(&dict, props);
                const gchar* text = nullptr;
                if (g_variant_dict_lookup(&dict, "type", "&s", &text)) entry.type = text;
                if (g_variant_dict_lookup(&dict, "label", "&s", &text)) entry.label = text;
                if (g_variant_dict_lookup(&dict, "toggle-type", "&s", &text)) entry.toggle_type = text;
                gboolean enabled = TRUE;
                if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) entry.enabled = enabled;
                gint32 state = -1;
                if (g_variant_dict_lookup(&dict, "toggle-state", "i", &state)) entry.toggle_state = state;
                g_variant_dict_clear(&dict);
                g_variant_unref(props);
                g_variant_unref(child);
                g_variant_unref(boxed);
                entries.push_back(entry);
            }
            g_variant_unref(children);
            g_variant_unref(root);
            g_variant_unref(reply);
            return entries;
        });
    }

    void click(int id) {
        const std::string path = item_property("Menu");
        off_main([&] {
            g_variant_unref(call(path, "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
            return 0;
        });
    }

    void middle_click() {
        off_main([&] {
            g_variant_unref(
                call(item_path, "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0)));
            return 0;
        });
    }

    // Plays the tray host's watcher: owning its name is what the program looks for.
    void own_watcher_name() {
        off_main([&] {
            g_variant_unref(g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "RequestName",
                                                        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
                                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
            return 0;
        });
    }

    std::string item_path;

private:
    GDBusConnection* bus_ = nullptr;
    GDBusConnection* program_ = nullptr;
    std::string program_name_;
};

// Waits, pumping the main loop, until `ready` holds.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        pump(20ms);
    }
    return ready();
}

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        folder = fs::temp_directory_path() / fmt::format("vx-tray-{:x}", random());
        ui = std::make_shared<GtkUiThread>();
        TrayActions actions;
        for (auto [field, name] : {std::pair{&TrayActions::toggle, "toggle"},
                                   {&TrayActions::mute, "mute"},
                                   {&TrayActions::floating, "floating"},
                                   {&TrayActions::main, "main"},
                                   {&TrayActions::settings, "settings"},
                                   {&TrayActions::quit, "quit"}}) {
            actions.*field = [this, name = std::string(name)] { ran.push_back(name); };
        }
        // Each test's indicator has a D-Bus object of its own.
        static int serial = 0;
        const std::string id = fmt::format("vexorandel_test{}", ++serial);
        host.item_path = "/org/ayatana/NotificationItem/" + id;
        auto made =
            GtkTray::create(ui, default_settings(), std::move(actions), {.icon_folder = folder / "tray", .id = id});
        ASSERT_TRUE(made.has_value()) << made.error().one_line();
        tray = *made;
        pump(200ms);
    }
    void TearDown() override {
        tray.reset();
        pump(50ms);
        fs::remove_all(folder);
    }

    static std::vector<std::string> labels(const std::vector<MenuEntry>& menu) {
        std::vector<std::string> out;
        for (const auto& entry : menu) out.push_back(entry.type == "separator" ? "-" : entry.label);
        return out;
    }

    fs::path folder;
    std::shared_ptr<GtkUiThread> ui;
    std::shared_ptr<GtkTray> tray;
    std::vector<std::string> ran;
    Host host;
};

TEST_F(TrayTest, BuiltMenuIconsAndTitle) {
    for (std::uint8_t code = 0; code < 4; ++code) {
        EXPECT_TRUE(fs::exists(folder / "tray" / fmt::format("vexorandel-tray-{}.png", code)));
    }
    EXPECT_EQ(fs::status(folder / "tray").permissions() & fs::perms::all, fs::perms::owner_all);
    const auto menu = host.menu();
    EXPECT_EQ(labels(menu),
              (std::vector<std::string>{"开始同传\tCtrl+Alt+T", "静音麦克风\tCtrl+Alt+M", "显示悬浮条\tCtrl+Alt+F", "-",
                                        "打开主窗口", "设置", "-", "退出"}));
    EXPECT_FALSE(menu[1].enabled);
    EXPECT_TRUE(menu[0].enabled);
    EXPECT_EQ(menu[2].toggle_type, "checkmark");
    EXPECT_EQ(menu[2].toggle_state, 0);
    EXPECT_EQ(host.item_property("IconName"), "vexorandel-tray-0");
    EXPECT_EQ(host.item_property("Title"), "Vexorandel · 未启动");
    EXPECT_EQ(host.item_property("IconThemePath"), (folder / "tray").string());
    EXPECT_TRUE(ran.empty());
}

TEST_F(TrayTest, FollowsTheStateWithoutFiringTheFloatingEntry) {
    // As the ticker calls it, from another thread.
    std::thread([&] { tray->refresh(1, false, true); }).join();
    ASSERT_TRUE(eventually([&] { return host.item_property("IconName") == "vexorandel-tray-1"; }));
    EXPECT_EQ(host.item_property("Title"), "Vexorandel · 同传中");
    auto menu = host.menu();
    EXPECT_EQ(menu[0].label, "停止同传\tCtrl+Alt+T");
    EXPECT_TRUE(menu[1].enabled);
    EXPECT_EQ(menu[2].toggle_state, 1);
    EXPECT_EQ(menu[2].label, "显示悬浮条\tCtrl+Alt+F");

    std::thread([&] { tray->refresh(2, true, false); }).join();
    ASSERT_TRUE(eventually([&] { return host.item_property("IconName") == "vexorandel-tray-2"; }));
    EXPECT_EQ(host.item_property("Title"), "Vexorandel · 同传中（麦克风已静音）");
    menu = host.menu();
    EXPECT_EQ(menu[1].label, "取消静音\tCtrl+Alt+M");
    EXPECT_EQ(menu[2].toggle_state, 0);

    // A problem wins; the mute entry follows the mute flag alone.
    tray->refresh(3, false, false);
    ASSERT_TRUE(eventually([&] { return host.item_property("Title") == "Vexorandel · 出现问题"; }));
    menu = host.menu();
    EXPECT_EQ(menu[0].label, "停止同传\tCtrl+Alt+T");
    EXPECT_EQ(menu[1].label, "静音麦克风\tCtrl+Alt+M");
    EXPECT_TRUE(menu[1].enabled);

    tray->refresh(0, false, false);
    ASSERT_TRUE(eventually([&] { return host.item_property("IconName") == "vexorandel-tray-0"; }));
    EXPECT_FALSE(host.menu()[1].enabled);
    EXPECT_TRUE(ran.empty());
}

TEST_F(TrayTest, NewHotkeyTextsShowAtTheNextRefresh) {
    tray->refresh(0, false, false);
    pump(100ms);
    tray->set_hotkey_texts("Ctrl+Shift+1", "");
    pump(100ms);
    EXPECT_EQ(host.menu()[0].label, "开始同传\tCtrl+Alt+T");  // nothing before the refresh
    tray->refresh(0, false, false);
    ASSERT_TRUE(eventually([&] { return host.menu()[0].label == "开始同传\tCtrl+Shift+1"; }));
    const auto menu = host.menu();
    EXPECT_EQ(menu[1].label, "静音麦克风\t");
    EXPECT_EQ(menu[2].label, "显示悬浮条\tCtrl+Alt+F");  // built once, never relabelled
}

TEST_F(TrayTest, ClicksOverTheBusRunTheirEntriesOnce) {
    tray->refresh(1, false, false);
    pump(100ms);
    const auto menu = host.menu();
    host.click(menu[2].id);
    ASSERT_TRUE(eventually([&] { return !ran.empty(); }));
    pump(200ms);
    EXPECT_EQ(ran, std::vector<std::string>{"floating"});
    // The bar stayed hidden (the action is a recorder): the next tick puts the check back quietly.
    tray->refresh(1, false, false);
    ASSERT_TRUE(eventually([&] { return host.menu()[2].toggle_state == 0; }));
    pump(100ms);
    EXPECT_EQ(ran, std::vector<std::string>{"floating"});

    for (std::size_t index : {0u, 1u, 4u, 5u, 7u}) host.click(menu[index].id);
    ASSERT_TRUE(eventually([&] { return ran.size() == 6; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"floating", "toggle", "mute", "main", "settings", "quit"}));

    ran.clear();
    host.middle_click();
    ASSERT_TRUE(eventually([&] { return !ran.empty(); }));
    EXPECT_EQ(ran, std::vector<std::string>{"main"});
}

TEST_F(TrayTest, KnowsWhetherATrayHostIsThere) {
    EXPECT_FALSE(tray->has_host());
    host.own_watcher_name();
    EXPECT_TRUE(eventually([&] { return tray->has_host(); }));
}

TEST_F(TrayTest, AnXEmbedTrayManagerCountsAsAHost) {
    EXPECT_FALSE(tray->has_host());
    // Another X client takes the system tray selection, as a panel with a legacy tray does.
    Display* panel = XOpenDisplay(nullptr);
    ASSERT_NE(panel, nullptr);
    const Window owner = XCreateSimpleWindow(panel, DefaultRootWindow(panel), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(panel, XInternAtom(panel, "_NET_SYSTEM_TRAY_S0", False), owner, CurrentTime);
    XSync(panel, False);
    EXPECT_TRUE(tray->has_host());
    XCloseDisplay(panel);
    pump(100ms);
    EXPECT_FALSE(tray->has_host());
}

}  // namespace
}  // namespace vx::desktop::gtk

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "no private D-Bus session (run under dbus-run-session)\n");
        return 1;
    }
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
