#pragma once
// One line per end-to-end figure, the same shape in every benchmark that prints one, so that
// scripts/bench can gather them into one table at the end:
//   figure | <what> | <measured> | floor <floor> | goal <goal> | met / NOT met

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vx::pipeline::bench {

struct Figure {
    std::string what;
    std::string measured;
    std::string floor;
    std::string goal;
    bool met = false;
};

inline void print_figure(const Figure& f) {
    fmt::print("figure | {} | {} | floor {} | goal {} | {}\n", f.what, f.measured, f.floor, f.goal,
               f.met ? "met" : "NOT met");
}

// The value below which a share `p` (0..1) of the samples lies (nearest rank).
inline double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(samples.size()) + 0.999999);
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

// p50 and p99 of latencies in milliseconds against a goal for p99; no samples never meets it.
inline Figure latency_figure(std::string what, const std::vector<double>& ms, std::string floor, double goal_p99_ms) {
    const double p99 = percentile(ms, 0.99);
    return {std::move(what),
            ms.empty() ? std::string("no samples")
                       : fmt::format("p50 {:.1f} ms, p99 {:.1f} ms (n={})", percentile(ms, 0.50), p99, ms.size()),
            std::move(floor), fmt::format("p99 <= {:.0f} ms", goal_p99_ms), !ms.empty() && p99 <= goal_p99_ms};
}

}  // namespace vx::pipeline::bench
