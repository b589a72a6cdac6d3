// The file dialogs as a command meets them: asked from a pool thread, shown on the GTK main thread,
// answered by the user (here: the test acting on the real GTK dialog under Xvfb).
#include "apps/desktop/gtk/dialogs.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace vx::desktop::gtk::test {
namespace {

namespace fs = std::filesystem;
using Path = std::optional<fs::path>;

// One step of the user's part: acts on the visible dialogs and says whether it is done with them.
using UserStep = std::function<bool()>;

GtkWidget* visible_toplevel(GType type) {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        auto* widget = GTK_WIDGET(item->data);
        if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type) && gtk_widget_get_visible(widget)) found = widget;
    }
    g_list_free(windows);
    return found;
}

GtkWidget* chooser() { return visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG); }
GtkWidget* confirmation() { return visible_toplevel(GTK_TYPE_MESSAGE_DIALOG); }

class Dialogs : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_ = gtk_init_check(nullptr, nullptr); }

    void SetUp() override {
        if (!display_) GTEST_SKIP() << "no X display (the test runs under xvfb-run)";
        folder_ = fs::temp_directory_path() / ("vx-dialogs-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // Asks on a pool-like thread while the main loop runs here and plays the user's steps in turn.
    Path ask(std::function<Path(GtkDialogs&)> question, std::vector<UserStep> steps) {
        auto ui = std::make_shared<GtkUiThread>();
        GtkDialogs dialogs(ui, [] { return static_cast<GtkWindow*>(nullptr); });
        Path answer;
        bool answered = false;
        std::thread caller([&] {
            answer = question(dialogs);
            ui->post([&] { answered = true; });
        });
        // The user's steps run from a timer of the main context, so they also run inside GTK's
        // own nested loops (the overwrite question is one).
        struct Player {
            std::vector<UserStep>* steps;
            std::size_t next = 0;
        } player{&steps};
        const guint timer = g_timeout_add(
            20,
            +[](gpointer data) -> gboolean {
                auto* p = static_cast<Player*>(data);
                if (p->next < p->steps->size() && (*p->steps)[p->next]()) ++p->next;
                return G_SOURCE_CONTINUE;
            },
            &player);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!answered && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
        g_source_remove(timer);
        const std::size_t step = player.next;
        // A dialog left open would keep the caller waiting for ever.
        if (!answered) {
            if (GtkWidget* open = chooser()) gtk_dialog_response(GTK_DIALOG(open), GTK_RESPONSE_CANCEL);
            while (!answered) g_main_context_iteration(nullptr, TRUE);
        }
        caller.join();
        EXPECT_EQ(step, steps.size()) << "the dialog did not go as the user's steps expected";
        return answer;
    }

    fs::path make_file(const std::string& name) {
        std::ofstream(folder_ / name) << "x";
        return folder_ / name;
    }

    static inline bool display_ = false;
    fs::path folder_;
};

UserStep respond(std::function<GtkWidget*()> which, int response) {
    return [which, response] {
        GtkWidget* dialog = which();
        if (!dialog) return false;
        gtk_dialog_response(GTK_DIALOG(dialog), response);
        return true;
    };
}

// Selects `file` and waits until the dialog reports it as its choice.
UserStep select(fs::path file) {
    return [file, asked = false]() mutable {
        GtkWidget* dialog = chooser();
        if (!dialog) return false;
        if (!asked) {
            gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), file.c_str());
            asked = true;
        }
        char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        const bool done = chosen && fs::path(chosen) == file;
        g_free(chosen);
        return done;
    };
}

// Types `name` into `folder` and waits until the dialog reports that as its choice.
UserStep save_as(fs::path folder, std::string name) {
    return [folder, name, asked = false]() mutable {
        GtkWidget* dialog = chooser();
        if (!dialog) return false;
        if (!asked) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
            asked = true;
        }
        char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        const bool done = chosen && fs::path(chosen) == folder / name;
        g_free(chosen);
        return done;
    };
}

TEST_F(Dialogs, ACancelledFolderDialogIsNoAnswer) {
    Path answer =
        ask([](GtkDialogs& d) { return d.pick_folder("选择文件夹"); }, {respond(chooser, GTK_RESPONSE_CANCEL)});
    EXPECT_FALSE(answer);
}

TEST_F(Dialogs, APickedFileComesBackWithItsTitleAndFilters) {
    const fs::path package = make_file("driver.DEB");
    std::string title;
    std::vector<std::string> filters;
    auto look = [&] {
        GtkWidget* dialog = chooser();
        if (!dialog) return false;
        title = gtk_window_get_title(GTK_WINDOW(dialog));
        GSList* list = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = list; item; item = item->next)
            filters.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(item->data)));
        g_slist_free(list);
        return true;
    };
    Path answer = ask(
        [](GtkDialogs& d) {
            return d.pick_file("选择驱动文件", {{"驱动安装包", {"deb"}}});
        },
        {look, select(package), respond(chooser, GTK_RESPONSE_ACCEPT)});
    EXPECT_EQ(answer, package);
    EXPECT_EQ(title, "选择驱动文件");
    EXPECT_EQ(filters, (std::vector<std::string>{"驱动安装包"}));
}

TEST_F(Dialogs, SavingOverAnExistingFileAsksFirstAndAReplaceAnswersWithThePath) {
    const fs::path existing = make_file("transcript.txt");
    Path answer = ask(
        [](GtkDialogs& d) {
            return d.save_file("导出记录", "transcript.txt", {{"文本", {"txt"}}});
        },
        {save_as(folder_, "transcript.txt"), respond(chooser, GTK_RESPONSE_ACCEPT),
         respond(confirmation, GTK_RESPONSE_ACCEPT)});
    EXPECT_EQ(answer, existing);
}

TEST_F(Dialogs, DecliningToReplaceKeepsTheDialogOpenAndACancelIsNoAnswer) {
    make_file("transcript.txt");
    Path answer = ask([](GtkDialogs& d) { return d.save_file("导出记录", "transcript.txt", {}); },
                      {save_as(folder_, "transcript.txt"), respond(chooser, GTK_RESPONSE_ACCEPT),
                       respond(confirmation, GTK_RESPONSE_CANCEL), respond(chooser, GTK_RESPONSE_CANCEL)});
    EXPECT_FALSE(answer);
}

TEST_F(Dialogs, ANewFileNameIsSavedWithoutAQuestion) {
    bool asked = false;
    auto no_question = [&] {
        asked = asked || confirmation() != nullptr;
        return true;
    };
    Path answer = ask([](GtkDialogs& d) { return d.save_file("导出记录", "new.txt", {}); },
                      {save_as(folder_, "new.txt"), respond(chooser, GTK_RESPONSE_ACCEPT), no_question});
    EXPECT_EQ(answer, folder_ / "new.txt");
    EXPECT_FALSE(asked);
}

TEST_F(Dialogs, AWholeSuggestedPathOpensTheDialogInItsFolder) {
    std::string shown_folder;
    std::string shown_name;
    auto look = [&] {
        if (!chooser()) return false;
        gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser()));
        shown_folder = current ? current : "";
        g_free(current);
        gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser()));
        shown_name = name ? name : "";
        g_free(name);
        // The chooser loads its folder in the background; it names it once loaded.
        return !shown_folder.empty();
    };
    const fs::path suggested = folder_ / "Vexorandel 2026-12-17.md";
    Path answer = ask([&](GtkDialogs& d) { return d.save_file("导出记录", suggested.string(), {}); },
                      {look, respond(chooser, GTK_RESPONSE_ACCEPT)});
    EXPECT_EQ(shown_folder, folder_.string());
    EXPECT_EQ(shown_name, "Vexorandel 2026-12-17.md");
    EXPECT_EQ(answer, suggested);
}

TEST_F(Dialogs, AskingOnTheMainThreadIsRefusedInsteadOfHanging) {
    auto ui = std::make_shared<GtkUiThread>();
    GtkDialogs dialogs(ui, [] { return static_cast<GtkWindow*>(nullptr); });
    EXPECT_FALSE(dialogs.pick_folder("选择文件夹"));
}

}  // namespace
}  // namespace vx::desktop::gtk::test
