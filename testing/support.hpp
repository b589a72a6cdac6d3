#pragma once
// What every module's tests share: a polling wait (for a log line too), reading a file, a free loopback
// port, running one coroutine to its end, and a runtime on background threads. Test support is spelled
// `vx::test` here and `vx::<module>::test` in a module's tests, so that GoogleTest's `testing` stays visible.

#include "base/log.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <stdlib.h>

namespace vx::test {

// Polls `done` every millisecond until it holds or `limit` passes; true when it held.
template <class Pred>
bool wait_until(Pred&& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether `log` holds `text` within `limit`: a line written on another thread, perhaps just after
// what the test saw happen.
inline bool eventually_logged(const base::CaptureSink& log, std::string_view text,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(500)) {
    return wait_until([&] { return log.contains(text); }, limit);
}

// The whole file as it is on disk; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh private folder under the temporary directory, removed with everything in it at the end.
class TempDir {
public:
    static TempDir make(const std::string& prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        return TempDir(pattern);
    }
    TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempDir& operator=(TempDir&&) = delete;
    TempDir(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// A loopback TCP port that was free when asked (another process may take it before it is bound).
std::uint16_t free_port();

// The environment for a child a test starts as another user (through setpriv): this process's own,
// except that a sanitizer suppressions file named in $TSAN_OPTIONS (or ASan's, LSan's, UBSan's) is
// copied into `dir`, readable by anyone, and named there: the checkout it lies in may be readable by
// its owner alone (a home folder is 0700), and a sanitizer that cannot read it ends the child.
// `dir` must be a folder the other user may enter.
std::vector<std::string> environment_for_another_user(const std::filesystem::path& dir);

// An environment in the form posix_spawn and execve take: pointers into the strings it owns.
class Environment {
public:
    explicit Environment(std::vector<std::string> entries);
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// Runs one coroutine to its end on a fresh io_context and hands back its result; an exception it
// throws comes out here.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e)
            failure = e;
        else
            result.emplace(std::move(value));
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// An io_context run by `count` background threads, like the program's runtimes: detached tasks run
// there while the test thread waits for one awaitable at a time. Stopping (or destroying) it stops
// the context and joins the threads; tasks still pending are destroyed with the context.
class IoThreads {
public:
    explicit IoThreads(int count = 1, std::function<void()> on_thread_start = {}) : guard_(io_.get_executor()) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, on_thread_start] {
                if (on_thread_start) on_thread_start();
                io_.run();
            });
        }
    }
    ~IoThreads() { stop(); }
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    void stop() {
        io_.stop();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

    // Runs `work` on these threads and waits for its result.
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        // Through an optional: the future needs a default-constructible value.
        auto wrapped = [](boost::asio::awaitable<T> w) -> boost::asio::awaitable<std::optional<T>> {
            co_return co_await std::move(w);
        };
        return std::move(*boost::asio::co_spawn(io_, wrapped(std::move(work)), boost::asio::use_future).get());
    }

    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace vx::test
