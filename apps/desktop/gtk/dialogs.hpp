#pragma once
// The native file and folder dialogs and the desktop opener. A dialog is shown on the GTK main
// thread without a nested loop (the page keeps getting its events); the caller, a pool thread,
// waits for the answer.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "apps/desktop/core/shell_ports.hpp"
#include "apps/desktop/gtk/ui_thread.hpp"

namespace vx::desktop::gtk {

class GtkDialogs final : public DialogPort {
public:
    // `parent` is asked on the main thread for the window the dialog belongs to (may be nullptr).
    GtkDialogs(std::shared_ptr<GtkUiThread> ui, std::function<GtkWindow*()> parent)
        : ui_(std::move(ui)), parent_(std::move(parent)) {}

    std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
    std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                   const std::vector<FileFilter>& filters) override;
    std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& suggested_name,
                                                   const std::vector<FileFilter>& filters) override;

    struct Request {
        GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
        std::string title{};
        std::string suggested_name{};
        std::vector<FileFilter> filters{};
    };

private:
    std::optional<std::filesystem::path> run(Request request);

    std::shared_ptr<GtkUiThread> ui_;
    std::function<GtkWindow*()> parent_;
};

// Hands an address or folder to the desktop's default handler; the caller has checked it. The
// handler starts without the environment variables named in `withheld` (this program's own).
class GioOpener final : public OpenerPort {
public:
    explicit GioOpener(std::vector<std::string> withheld = {}) : withheld_(std::move(withheld)) {}
    base::Status open(const std::string& uri) override;

private:
    std::vector<std::string> withheld_;
};

}  // namespace vx::desktop::gtk
