// The interface saves the whole record on every step of the speed slider, so one save (with its
// fsync) must stay well under 5 ms on the machine's disk.
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "apps/desktop/model/catalog.hpp"
#include "apps/desktop/model/settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vx::desktop;

// A folder beside this program in the build tree: a real disk, where /tmp may be in memory.
fs::path bench_folder() {
    std::string pattern = (fs::read_symlink("/proc/self/exe").parent_path() / "vx-settings-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

void BM_SaveSettings(benchmark::State& state) {
    const fs::path folder = bench_folder();
    const fs::path path = folder / "settings.json";
    Settings settings;
    for (auto _ : state) {
        settings.speed = settings.speed > 1.4f ? 0.8f : settings.speed + 0.05f;
        if (!write_settings_file(path, settings)) state.SkipWithError("save failed");
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_SaveSettings)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadSettings(benchmark::State& state) {
    const fs::path folder = bench_folder();
    const fs::path path = folder / "settings.json";
    if (!write_settings_file(path, default_settings())) std::abort();
    for (auto _ : state) benchmark::DoNotOptimize(load_settings(path));
    fs::remove_all(folder);
}
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMicrosecond);

void BM_SerializeSettings(benchmark::State& state) {
    const Settings settings;
    for (auto _ : state) benchmark::DoNotOptimize(serialize_settings(settings));
}
BENCHMARK(BM_SerializeSettings)->Unit(benchmark::kMicrosecond);

void BM_SerializeCatalog(benchmark::State& state) {
    const Catalog& catalog = load_catalog();
    for (auto _ : state) benchmark::DoNotOptimize(serialize_catalog(catalog));
}
BENCHMARK(BM_SerializeCatalog)->Unit(benchmark::kMicrosecond);

}  // namespace
