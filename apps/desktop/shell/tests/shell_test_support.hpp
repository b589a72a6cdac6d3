#pragma once

#include "apps/desktop/shell/single_instance.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <stdlib.h>

namespace vx::desktop::test {

// A fresh folder under /tmp, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/vx-shell-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Collects what second starts handed over, from the guard's listener thread.
class ReceivedStarts {
public:
    SecondStartHandler handler() {
        return [this](SecondStart start) {
            std::lock_guard lock(mutex_);
            starts_.push_back(std::move(start));
            changed_.notify_all();
        };
    }
    std::vector<SecondStart> wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return starts_.size() >= count; });
        return starts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SecondStart> starts_;
};

}  // namespace vx::desktop::test
