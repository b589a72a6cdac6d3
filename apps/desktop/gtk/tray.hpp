#pragma once
// The tray: a StatusNotifierItem (libayatana-appindicator) with the program's icon and a status
// dot, the state in its title (hosts show it as the tooltip), and the eight-entry menu exported
// over D-Bus. Linux tray hosts open the menu on a left click; a middle click shows the main window.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "apps/desktop/core/shell_ports.hpp"
#include "apps/desktop/gtk/ui_thread.hpp"
#include "base/error.hpp"

namespace vx::desktop::gtk {

// 8-bit RGBA, rows top to bottom, no padding.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

std::optional<RgbaImage> decode_png(std::string_view png);
base::Status write_png(const RgbaImage& image, const std::filesystem::path& path);

// The state's dot colour and its words; codes above 3 count as 3.
std::array<std::uint8_t, 3> tray_dot_colour(std::uint8_t code);
std::string_view tray_title(std::uint8_t code);

// The icon with the state's dot in its lower right corner and a white ring round it, drawn hard:
// no blending, no anti-aliasing.
RgbaImage render_tray_icon(RgbaImage icon, std::uint8_t code);

// Main thread: a system tray manager (XEmbed) holds its selection on the default screen.
bool xembed_tray_manager_present();

// The icon name of a state, as written under the icon folder ("vexorandel-tray-2").
std::string tray_icon_name(std::uint8_t code);

struct TrayActions {
    std::function<void()> toggle;
    std::function<void()> mute;
    std::function<void()> floating;
    std::function<void()> main;
    std::function<void()> settings;
    std::function<void()> quit;
};

class GtkTray final : public TrayPort, public std::enable_shared_from_this<GtkTray> {
public:
    struct Options {
        std::filesystem::path icon_folder;  // the four state icons are written here (0700)
        std::string id = "vexorandel";      // names the D-Bus object
    };

    // Main thread. Renders the icons once, builds the menu and the indicator.
    static base::Result<std::shared_ptr<GtkTray>> create(std::shared_ptr<GtkUiThread> ui, const Settings& settings,
                                                         TrayActions actions, Options options);
    ~GtkTray() override;
    GtkTray(const GtkTray&) = delete;
    GtkTray& operator=(const GtkTray&) = delete;

    void set_hotkey_texts(const std::string& toggle, const std::string& mute) override;
    // Any thread; the widgets change on the main thread, and only when something changed: labels,
    // icon and title when the state or the mute flag changed (or new hotkey texts wait), the
    // floating check when the bar's state changed or a click flipped the check.
    void refresh(std::uint8_t code, bool mine_muted, bool floating_visible) override;
    // A StatusNotifier watcher on the session bus, or an XEmbed tray manager on the display (the
    // indicator's fallback). The display is asked on the main thread; other threads get the last answer.
    bool has_host() const override;

    struct Widgets;
    struct ItemTarget;

private:
    static void on_activate(GtkMenuItem* item, gpointer data);
    static void free_target(gpointer data, GClosure* closure);
    GtkTray(std::shared_ptr<GtkUiThread> ui, TrayActions actions);
    void show(std::optional<std::array<std::string, 2>> labels_for, std::uint8_t code, bool muted, bool floating);

    std::shared_ptr<GtkUiThread> ui_;
    TrayActions actions_;
    std::unique_ptr<Widgets> widgets_;  // main thread only

    std::mutex texts_mutex_;
    std::string toggle_text_;
    std::string mute_text_;

    std::mutex shown_mutex_;
    std::uint8_t shown_state_ = 0;
    std::uint8_t shown_muted_ = 2;  // 2: nothing shown yet, or new texts wait
    std::optional<bool> shown_floating_;
    std::atomic<bool> floating_clicked_{false};

    std::atomic<bool> has_watcher_{false};
    mutable std::atomic<bool> tray_manager_{false};
    unsigned watch_id_ = 0;
};

}  // namespace vx::desktop::gtk
