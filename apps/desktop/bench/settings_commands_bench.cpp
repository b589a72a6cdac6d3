// The interface saves the whole record on every step of a slider, so one "save_settings" round (the
// file with its fsync, the live record, hotkeys, start at login, tray texts and the event) must stay
// well under 5 ms. Measured as the page sees it: from the call to the reply.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/core/tests/fake_shell_ports.hpp"
#include "apps/desktop/core/tests/test_app.hpp"
#include "apps/desktop/core/xdg_autostart.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vx::desktop;

// A folder beside this program in the build tree: a real disk, where /tmp may be in memory.
fs::path bench_folder() {
    std::string pattern = (fs::read_symlink("/proc/self/exe").parent_path() / "vx-save-settings-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * p))];
}

void BM_SaveSettingsRound(benchmark::State& state) {
    const fs::path folder = bench_folder();
    {
        AppPorts ports;
        ports.hotkeys = std::make_shared<test::RecordingHotkeys>();
        ports.tray = std::make_shared<test::RecordingTray>();
        // The real entry, already in the wanted state: each round reads it, as in the program.
        auto autostart = std::make_shared<XdgAutostart>(folder / "autostart" / "app.vexorandel.desktop.desktop",
                                                        "/usr/bin/vexorandel-desktop");
        (void)autostart->enable();
        ports.autostart = autostart;
        test::TestAppOptions options;
        options.settings_path = folder / "settings.json";
        auto t = test::make_test_app(std::move(options), std::move(ports));

        Settings settings;
        settings.autostart = true;
        std::vector<double> millis;
        for (auto _ : state) {
            settings.speed = settings.speed > 1.4f ? 0.8f : settings.speed + 0.05f;
            nlohmann::json args = {{"settings", nlohmann::json::parse(serialize_settings(settings))}};
            const auto started = std::chrono::steady_clock::now();
            const std::string reply = t.call("save_settings", std::move(args));
            millis.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
            if (!reply.starts_with(R"({"ok":true)")) state.SkipWithError("save_settings failed");
        }
        if (!millis.empty()) {
            state.counters["p50_ms"] = percentile(millis, 0.50);
            state.counters["p99_ms"] = percentile(millis, 0.99);
        }
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_SaveSettingsRound)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(500);

}  // namespace
