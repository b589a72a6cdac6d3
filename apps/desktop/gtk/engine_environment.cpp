#include "apps/desktop/gtk/engine_environment.hpp"

#include <array>
#include <cstdlib>

namespace vx::desktop::gtk {
namespace {

struct EngineVariable {
    const char* name;
    const char* value;
};

// clang-format off
constexpr std::array<EngineVariable, 4> engine_variables{{
    // GDK asks GLX for its visuals when it opens the display (here and in the page engine), which
    // loads the GL driver.
    {"GDK_GL", "disable"},
    // Without these WebKit opens an EGL display here to choose the page engine's GPU device and
    // buffer formats, which pages drawn in software never use.
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"},
    // JavaScriptCore's optimising compilers (DFG and FTL) hold several MB in the page engine and
    // buy nothing measurable for these small pages; the baseline JIT stays.
    {"JSC_useDFGJIT", "0"},
}};
// clang-format on

std::array<bool, engine_variables.size()> set_by_us{};

}  // namespace

void prepare_engine_environment() {
    for (std::size_t i = 0; i < engine_variables.size(); ++i) {
        const EngineVariable& variable = engine_variables[i];
        if (std::getenv(variable.name)) continue;  // the user's own choice stands
        set_by_us[i] = ::setenv(variable.name, variable.value, 0) == 0;
    }
}

std::vector<std::string> engine_variables_set() {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < engine_variables.size(); ++i) {
        if (set_by_us[i]) names.emplace_back(engine_variables[i].name);
    }
    return names;
}

}  // namespace vx::desktop::gtk
