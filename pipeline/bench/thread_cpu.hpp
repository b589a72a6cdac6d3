#pragma once
// CPU time of threads and processes as /proc counts it, for the benchmarks' CPU figures.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vx::pipeline::bench {

// User plus system time of one /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat, in seconds;
// 0 when it cannot be read (the thread or process is gone).
inline double stat_cpu_seconds(const std::filesystem::path& stat_path) {
    std::ifstream file(stat_path);
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return 0.0;
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time of one thread (a /proc/<pid>/task/<tid> folder) in seconds: the scheduler's own count in
// nanoseconds (schedstat), exact for audio threads that run a few microseconds per wake-up, which
// the tick-sampled times of stat can miss or over-count; stat's times where schedstat is absent.
inline double task_cpu_seconds(const std::filesystem::path& task) {
    std::ifstream schedstat(task / "schedstat");
    unsigned long long ns = 0;
    if (schedstat >> ns) return static_cast<double>(ns) / 1e9;
    return stat_cpu_seconds(task / "stat");
}

// The threads of a process (its /proc/<pid> folder) as (task folder, name).
inline std::vector<std::pair<std::filesystem::path, std::string>> threads_of(const std::filesystem::path& process) {
    std::vector<std::pair<std::filesystem::path, std::string>> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(process / "task", ec)) {
        std::ifstream comm_file(task.path() / "comm");
        std::string comm;
        std::getline(comm_file, comm);
        out.emplace_back(task.path(), std::move(comm));
    }
    return out;
}

// This process's threads as (task folder, name).
inline std::vector<std::pair<std::filesystem::path, std::string>> own_threads() { return threads_of("/proc/self"); }

// CPU seconds of each thread of a process whose name passes `counted`, by task folder.
using ThreadTimes = std::map<std::filesystem::path, double>;
inline ThreadTimes thread_times(const std::filesystem::path& process,
                                const std::function<bool(std::string_view)>& counted) {
    ThreadTimes out;
    for (const auto& [task, name] : threads_of(process)) {
        if (counted(name)) out[task] = task_cpu_seconds(task);
    }
    return out;
}

// The CPU seconds spent between two readings: a thread's difference, or all of it for a thread
// that started in between. Only the threads' own time counts, never how busy the machine was.
inline double cpu_seconds_between(const ThreadTimes& before, const ThreadTimes& after) {
    double seconds = 0;
    for (const auto& [task, t] : after) {
        const auto it = before.find(task);
        seconds += it == before.end() ? t : std::max(0.0, t - it->second);
    }
    return seconds;
}

// One thread's scheduler counts: its CPU time and how many times it was put on a CPU (about its
// wake-ups, since an audio thread runs well within one slice).
struct TaskSample {
    std::string name;
    double seconds = 0;
    unsigned long long runs = 0;
};
using TaskSamples = std::map<std::filesystem::path, TaskSample>;

inline TaskSamples task_samples(const std::filesystem::path& process,
                                const std::function<bool(std::string_view)>& counted) {
    TaskSamples out;
    for (const auto& [task, name] : threads_of(process)) {
        if (!counted(name)) continue;
        TaskSample sample{name, 0, 0};
        std::ifstream schedstat(task / "schedstat");
        unsigned long long ns = 0, waited = 0;
        if (schedstat >> ns >> waited >> sample.runs)
            sample.seconds = static_cast<double>(ns) / 1e9;
        else
            sample.seconds = stat_cpu_seconds(task / "stat");
        out[task] = std::move(sample);
    }
    return out;
}

// Per thread name (threads of one name added up): CPU seconds and runs between two readings,
// the busiest first.
inline std::vector<TaskSample> by_thread_name(const TaskSamples& before, const TaskSamples& after) {
    std::map<std::string, TaskSample> named;
    for (const auto& [task, t] : after) {
        const auto it = before.find(task);
        auto& sum = named[t.name];
        sum.name = t.name;
        sum.seconds += it == before.end() ? t.seconds : std::max(0.0, t.seconds - it->second.seconds);
        sum.runs += it == before.end() ? t.runs : t.runs - std::min(t.runs, it->second.runs);
    }
    std::vector<TaskSample> out;
    for (auto& [name, t] : named) out.push_back(std::move(t));
    std::sort(out.begin(), out.end(), [](const TaskSample& a, const TaskSample& b) { return a.seconds > b.seconds; });
    return out;
}

// CPU seconds of this process's threads whose name passes `counted`.
inline double own_threads_cpu_seconds(const std::function<bool(std::string_view)>& counted) {
    double seconds = 0;
    for (const auto& [task, name] : own_threads()) {
        if (counted(name)) seconds += task_cpu_seconds(task);
    }
    return seconds;
}

// The threads a running direction puts into the desktop program: its runtime and audio threads
// ("vx-...") and the sound server's client threads (libpulse's "threaded-ml").
inline bool direction_thread(std::string_view name) {
    return name.starts_with("vx-") || name.find("threaded-ml") != std::string_view::npos;
}

}  // namespace vx::pipeline::bench
