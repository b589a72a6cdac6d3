// The engine variables the program sets for itself: a variable the user set keeps the user's value
// and is not counted as the program's (so it is not withheld from what the user opens).
#include "apps/desktop/gtk/engine_environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vx::desktop::gtk::test {
namespace {

TEST(EngineEnvironment, SetsWhatTheUserLeftUnsetAndNamesOnlyThat) {
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    ::unsetenv("WEBKIT_WEB_RENDER_DEVICE_FILE");
    ::unsetenv("JSC_useDFGJIT");
    ::setenv("GDK_GL", "always", 1);  // the user's own choice

    prepare_engine_environment();

    EXPECT_STREQ(std::getenv("GDK_GL"), "always");
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    EXPECT_STREQ(std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"), "/dev/null");
    EXPECT_STREQ(std::getenv("JSC_useDFGJIT"), "0");
    EXPECT_EQ(engine_variables_set(), (std::vector<std::string>{"WEBKIT_DISABLE_DMABUF_RENDERER",
                                                                "WEBKIT_WEB_RENDER_DEVICE_FILE", "JSC_useDFGJIT"}));
}

}  // namespace
}  // namespace vx::desktop::gtk::test
