#include "apps/desktop/gtk/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "apps/desktop/shell/icons.hpp"
#include "apps/desktop/shell/paths.hpp"

namespace vx::desktop::gtk {
namespace {

constexpr std::array<std::array<std::uint8_t, 3>, 4> dot_colours{{
    {138, 150, 151},
    {22, 163, 74},
    {220, 38, 38},
    {245, 158, 11},
}};

constexpr std::array<std::string_view, 4> titles{
    "Vexorandel · 未启动",
    "Vexorandel · 同传中",
    "Vexorandel · 同传中（麦克风已静音）",
    "Vexorandel · 出现问题",
};

// A tray host without a watcher has nowhere to show the icon.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

std::uint8_t bounded(std::uint8_t code) { return std::min<std::uint8_t>(code, 3); }

std::string with_hotkey(std::string_view words, std::string_view hotkey) {
    return fmt::format("{}\t{}", words, hotkey);
}

const ProgramIcon* tray_source_icon() {
    const auto icons = program_icons();
    const auto it = std::ranges::find(icons, 32, &ProgramIcon::size);
    if (it != icons.end()) return &*it;
    return icons.empty() ? nullptr : &icons.front();
}

}  // namespace

struct GtkTray::Widgets {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    GtkWidget* toggle = nullptr;
    GtkWidget* mute = nullptr;
    GtkWidget* floating = nullptr;
    GtkWidget* main = nullptr;
    gulong floating_handler = 0;
};

std::optional<RgbaImage> decode_png(std::string_view png) {
    GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    GdkPixbuf* decoded = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    if (!decoded) return std::nullopt;
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
    g_object_unref(decoded);
    if (!rgba) return std::nullopt;
    RgbaImage image;
    image.width = gdk_pixbuf_get_width(rgba);
    image.height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* data = gdk_pixbuf_read_pixels(rgba);
    image.pixels.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
    for (int y = 0; y < image.height; ++y) {
        std::copy_n(data + static_cast<std::ptrdiff_t>(y) * stride, image.width * 4,
                    image.pixels.begin() + static_cast<std::ptrdiff_t>(y) * image.width * 4);
    }
    g_object_unref(rgba);
    return image;
}

base::Status write_png(const RgbaImage& image, const std::filesystem::path& path) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                 image.height, image.width * 4, nullptr, nullptr);
    const std::filesystem::path partial = path.string() + ".part";
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return base::fail(fmt::format("cannot write the tray icon {}: {}", path.string(), text));
    }
    std::error_code renamed;
    std::filesystem::rename(partial, path, renamed);
    if (renamed) return base::fail(fmt::format("cannot write the tray icon {}: {}", path.string(), renamed.message()));
    return {};
}

std::array<std::uint8_t, 3> tray_dot_colour(std::uint8_t code) { return dot_colours[bounded(code)]; }

std::string_view tray_title(std::uint8_t code) { return titles[bounded(code)]; }

std::string tray_icon_name(std::uint8_t code) { return fmt::format("vexorandel-tray-{}", bounded(code)); }

RgbaImage render_tray_icon(RgbaImage icon, std::uint8_t code) {
    const int w = icon.width;
    const int h = icon.height;
    if (w == 0 || h == 0) return icon;
    const float r = static_cast<float>(std::min(w, h)) * 0.22f;
    const float cx = static_cast<float>(w) - r - 1.0f;
    const float cy = static_cast<float>(h) - r - 1.0f;
    // The ring's width follows the icon's width, not its smaller side.
    const float outer = static_cast<float>(w) * 0.06f + r;
    const auto colour = tray_dot_colour(code);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float dx = static_cast<float>(x) - cx;
            const float dy = static_cast<float>(y) - cy;
            const float dist = std::sqrt(dx * dx + dy * dy);
            std::uint8_t* pixel =
                &icon.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) *
                             4];
            if (dist <= r) {
                pixel[0] = colour[0];
                pixel[1] = colour[1];
                pixel[2] = colour[2];
                pixel[3] = 255;
            } else if (dist <= outer) {
                std::fill_n(pixel, 4, std::uint8_t{255});
            }
        }
    }
    return icon;
}

struct GtkTray::ItemTarget {
    std::weak_ptr<GtkTray> tray;
    std::function<void()> TrayActions::*action;
};

void GtkTray::on_activate(GtkMenuItem*, gpointer data) {
    const auto* target = static_cast<ItemTarget*>(data);
    if (auto self = target->tray.lock()) {
        // A click flips the check itself; the next refresh puts it back to the bar's state.
        if (target->action == &TrayActions::floating) self->floating_clicked_ = true;
        if (const auto& run = self->actions_.*(target->action)) run();
    }
}

void GtkTray::free_target(gpointer data, GClosure*) { delete static_cast<ItemTarget*>(data); }

GtkTray::GtkTray(std::shared_ptr<GtkUiThread> ui, TrayActions actions)
    : ui_(std::move(ui)), actions_(std::move(actions)), widgets_(std::make_unique<Widgets>()) {}

base::Result<std::shared_ptr<GtkTray>> GtkTray::create(std::shared_ptr<GtkUiThread> ui, const Settings& settings,
                                                       TrayActions actions, Options options) {
    std::shared_ptr<GtkTray> tray(new GtkTray(std::move(ui), std::move(actions)));
    tray->toggle_text_ = settings.hotkey_toggle;
    tray->mute_text_ = settings.hotkey_mute;

    // The four state icons, drawn once; the host finds them by name in this folder.
    if (auto made = create_private_folders(options.icon_folder); !made) return std::unexpected(made.error());
    const ProgramIcon* source = tray_source_icon();
    auto icon = source ? decode_png(source->png) : std::nullopt;
    if (!icon) return base::fail("the program's icon could not be read for the tray");
    for (std::uint8_t code = 0; code < 4; ++code) {
        const auto path = options.icon_folder / (tray_icon_name(code) + ".png");
        if (auto written = write_png(render_tray_icon(*icon, code), path); !written) {
            return std::unexpected(written.error());
        }
    }

    Widgets& w = *tray->widgets_;
    w.menu = gtk_menu_new();
    g_object_ref_sink(w.menu);
    auto item = [&](std::string label, std::function<void()> TrayActions::*action, bool check = false) {
        GtkWidget* widget =
            check ? gtk_check_menu_item_new_with_label(label.c_str()) : gtk_menu_item_new_with_label(label.c_str());
        gtk_menu_shell_append(GTK_MENU_SHELL(w.menu), widget);
        // The handler holds the tray weakly: a late activation after the end finds nothing.
        const gulong id = g_signal_connect_data(widget, "activate", G_CALLBACK(&GtkTray::on_activate),
                                                new ItemTarget{tray, action}, &GtkTray::free_target, GConnectFlags{});
        if (check) w.floating_handler = id;
        return widget;
    };
    auto separator = [&] { gtk_menu_shell_append(GTK_MENU_SHELL(w.menu), gtk_separator_menu_item_new()); };

    w.toggle = item(with_hotkey("开始同传", settings.hotkey_toggle), &TrayActions::toggle);
    w.mute = item(with_hotkey("静音麦克风", settings.hotkey_mute), &TrayActions::mute);
    gtk_widget_set_sensitive(w.mute, FALSE);
    w.floating = item(with_hotkey("显示悬浮条", settings.hotkey_floating), &TrayActions::floating, true);
    separator();
    w.main = item("打开主窗口", &TrayActions::main);
    item("设置", &TrayActions::settings);
    separator();
    item("退出", &TrayActions::quit);
    gtk_widget_show_all(w.menu);

    const std::string icon_folder = options.icon_folder.string();
    w.indicator = app_indicator_new_with_path(options.id.c_str(), tray_icon_name(0).c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder.c_str());
    app_indicator_set_icon_full(w.indicator, tray_icon_name(0).c_str(), std::string(tray_title(0)).c_str());
    app_indicator_set_title(w.indicator, std::string(tray_title(0)).c_str());
    app_indicator_set_menu(w.indicator, GTK_MENU(w.menu));
    // Hosts open the menu on a left click; the middle click is the only direct way to a window.
    app_indicator_set_secondary_activate_target(w.indicator, w.main);
    app_indicator_set_status(w.indicator, APP_INDICATOR_STATUS_ACTIVE);

    auto* weak_for_watch = new std::weak_ptr<GtkTray>(tray);
    tray->watch_id_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            if (auto self = static_cast<std::weak_ptr<GtkTray>*>(data)->lock()) self->has_watcher_ = true;
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
            if (auto self = static_cast<std::weak_ptr<GtkTray>*>(data)->lock()) self->has_watcher_ = false;
        },
        weak_for_watch, +[](gpointer data) { delete static_cast<std::weak_ptr<GtkTray>*>(data); });
    return tray;
}

GtkTray::~GtkTray() {
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (widgets_->indicator) g_object_unref(widgets_->indicator);
    if (widgets_->menu) {
        gtk_widget_destroy(widgets_->menu);
        g_object_unref(widgets_->menu);
    }
}

bool GtkTray::has_host() const {
    if (has_watcher_.load()) return true;
    // Without a StatusNotifier watcher the indicator falls back to an XEmbed icon, which shows
    // where a system tray manager holds its selection.
    if (ui_->is_current()) tray_manager_.store(xembed_tray_manager_present());
    return tray_manager_.load();
}

void GtkTray::set_hotkey_texts(const std::string& toggle, const std::string& mute) {
    {
        std::lock_guard lock(texts_mutex_);
        toggle_text_ = toggle;
        mute_text_ = mute;
    }
    // The next refresh relabels with them; no widget is touched here.
    std::lock_guard lock(shown_mutex_);
    shown_muted_ = 2;
}

void GtkTray::refresh(std::uint8_t code, bool mine_muted, bool floating_visible) {
    code = bounded(code);
    bool relabel = false;
    bool recheck = false;
    {
        std::lock_guard lock(shown_mutex_);
        const std::uint8_t muted = mine_muted ? 1 : 0;
        if (shown_muted_ == 2 || shown_state_ != code || shown_muted_ != muted) {
            relabel = true;
            shown_state_ = code;
            shown_muted_ = muted;
        }
        recheck = shown_floating_ != floating_visible || floating_clicked_.exchange(false);
        shown_floating_ = floating_visible;
    }
    // Ten times a second nothing changed: the main thread is not woken for it.
    if (!relabel && !recheck) return;
    std::optional<std::array<std::string, 2>> labels;
    if (relabel) {
        std::lock_guard lock(texts_mutex_);
        labels = std::array<std::string, 2>{toggle_text_, mute_text_};
    }
    // No lock is held while the main thread works.
    ui_->run_or_post([weak = weak_from_this(), labels = std::move(labels), code, mine_muted, floating_visible] {
        if (auto self = weak.lock()) self->show(labels, code, mine_muted, floating_visible);
    });
}

void GtkTray::show(std::optional<std::array<std::string, 2>> texts, std::uint8_t code, bool muted, bool floating) {
    Widgets& w = *widgets_;
    if (texts) {
        const std::string title(tray_title(code));
        app_indicator_set_icon_full(w.indicator, tray_icon_name(code).c_str(), title.c_str());
        app_indicator_set_title(w.indicator, title.c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(w.toggle),
                                with_hotkey(code == 0 ? "开始同传" : "停止同传", (*texts)[0]).c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(w.mute),
                                with_hotkey(muted ? "取消静音" : "静音麦克风", (*texts)[1]).c_str());
        gtk_widget_set_sensitive(w.mute, code != 0);
    }
    GtkCheckMenuItem* check = GTK_CHECK_MENU_ITEM(w.floating);
    if (static_cast<bool>(gtk_check_menu_item_get_active(check)) != floating) {
        // Following the bar is not a click: the handler would toggle the bar back.
        g_signal_handler_block(w.floating, w.floating_handler);
        gtk_check_menu_item_set_active(check, floating);
        g_signal_handler_unblock(w.floating, w.floating_handler);
    }
}

}  // namespace vx::desktop::gtk
