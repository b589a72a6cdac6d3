#include "apps/desktop/gtk/ui_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vx::desktop::gtk::test {
namespace {

// Runs the default main context, as gtk_main does, until `done` says so or a minute passes.
void run_until(GMainLoop* loop) {
    guint guard = g_timeout_add_seconds(
        60,
        +[](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_source_remove(guard);
}

TEST(GtkUiThread, JobsFromManyThreadsRunOnTheMainThreadInTheirPostingOrder) {
    GtkUiThread ui;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    constexpr int threads = 8;
    constexpr int per_thread = 2000;
    std::vector<std::vector<int>> seen(threads);  // touched on the main thread only
    int total = 0;
    bool all_on_main = true;

    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                ui.post([&, t, i] {
                    all_on_main = all_on_main && ui.is_current();
                    seen[t].push_back(i);
                    if (++total == threads * per_thread) g_main_loop_quit(loop);
                });
            }
        });
    }
    run_until(loop);
    for (auto& poster : posters) poster.join();
    g_main_loop_unref(loop);

    EXPECT_TRUE(all_on_main);
    ASSERT_EQ(total, threads * per_thread);
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(per_thread));
        for (int i = 0; i < per_thread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(GtkUiThread, APostFromTheMainThreadRunsAfterTheCallerAndBehindEarlierJobs) {
    GtkUiThread ui;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::vector<std::string> order;
    ui.post([&] {
        order.push_back("first");
        ui.post([&] {
            order.push_back("posted by first");
            g_main_loop_quit(loop);
        });
        order.push_back("first ends");
    });
    ui.post([&] { order.push_back("second"); });
    run_until(loop);
    g_main_loop_unref(loop);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "first ends", "second", "posted by first"}));
}

TEST(GtkUiThread, RunOrPostRunsAtOnceOnlyOnTheMainThread) {
    GtkUiThread ui;
    bool ran = false;
    ui.run_or_post([&] { ran = true; });
    EXPECT_TRUE(ran);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    bool ran_inside_thread = false;
    bool ran_later = false;
    std::thread other([&] {
        ui.run_or_post([&] {
            ran_later = true;
            g_main_loop_quit(loop);
        });
        ran_inside_thread = ran_later;
    });
    other.join();
    run_until(loop);
    g_main_loop_unref(loop);
    EXPECT_FALSE(ran_inside_thread);
    EXPECT_TRUE(ran_later);
}

}  // namespace
}  // namespace vx::desktop::gtk::test
