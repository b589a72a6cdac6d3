#include "apps/desktop/gtk/dialogs.hpp"

#include <future>

#include "base/log.hpp"

namespace vx::desktop::gtk {
namespace {

using Answer = std::optional<std::filesystem::path>;

struct OpenDialog {
    GtkFileChooserNative* dialog = nullptr;
    std::promise<Answer> answer;
};

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& filter : filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
            // Match the extension in any letter case: "*.[dD][eE][bB]".
            std::string pattern = "*.";
            for (char c : extension) {
                const char lower = static_cast<char>(g_ascii_tolower(c));
                const char upper = static_cast<char>(g_ascii_toupper(c));
                if (lower == upper) {
                    pattern += c;
                } else {
                    pattern += {'[', lower, upper, ']'};
                }
            }
            gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
    }
}

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    Answer answer;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
            answer = std::filesystem::path(file);
            g_free(file);
        }
    }
    open->answer.set_value(std::move(answer));
    g_object_unref(open->dialog);
    delete open;
}

}  // namespace

Answer GtkDialogs::pick_folder(const std::string& title) {
    return run({.action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, .title = title});
}

Answer GtkDialogs::pick_file(const std::string& title, const std::vector<FileFilter>& filters) {
    return run({.action = GTK_FILE_CHOOSER_ACTION_OPEN, .title = title, .filters = filters});
}

Answer GtkDialogs::save_file(const std::string& title, const std::string& suggested_name,
                             const std::vector<FileFilter>& filters) {
    return run(
        {.action = GTK_FILE_CHOOSER_ACTION_SAVE, .title = title, .suggested_name = suggested_name, .filters = filters});
}

Answer GtkDialogs::run(Request request) {
    if (ui_->is_current()) {
        // The answer comes from the main loop, which this thread would be blocking.
        base::log_error("vexorandel_desktop::dialogs", "a file dialog was asked for on the main thread");
        return std::nullopt;
    }
    auto* open = new OpenDialog;
    std::future<Answer> answer = open->answer.get_future();
    ui_->post([this, open, request = std::move(request)] {
        const bool save = request.action == GTK_FILE_CHOOSER_ACTION_SAVE;
        open->dialog = gtk_file_chooser_native_new(request.title.c_str(), parent_ ? parent_() : nullptr, request.action,
                                                   save ? "保存" : "选择", "取消");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(open->dialog);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(open->dialog), TRUE);
        add_filters(chooser, request.filters);
        if (save) {
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            const std::filesystem::path suggested(request.suggested_name);
            if (suggested.is_absolute()) {
                // A folder that does not exist yet leaves the desktop's own choice of folder.
                gtk_file_chooser_set_current_folder(chooser, suggested.parent_path().c_str());
                gtk_file_chooser_set_current_name(chooser, suggested.filename().c_str());
            } else if (!request.suggested_name.empty()) {
                gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
            }
        }
        g_signal_connect(open->dialog, "response", G_CALLBACK(on_response), open);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(open->dialog));
    });
    return answer.get();
}

base::Status GioOpener::open(const std::string& uri) {
    GAppLaunchContext* launch = g_app_launch_context_new();
    for (const std::string& name : withheld_) g_app_launch_context_unsetenv(launch, name.c_str());
    GError* error = nullptr;
    const bool started = g_app_info_launch_default_for_uri(uri.c_str(), launch, &error);
    g_object_unref(launch);
    if (started) return {};
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return base::fail(base::Error("the desktop could not open it", {std::move(text)}));
}

}  // namespace vx::desktop::gtk
