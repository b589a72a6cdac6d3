#pragma once

#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vx::soniox::test {

// A runtime on a background thread, like the pipeline's: sessions' detached tasks run on it while the
// test thread waits for one awaitable at a time.
class IoThread {
 public:
  IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    io_.stop();
    thread_.join();
  }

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
  std::thread thread_;
};

}  // namespace vx::soniox::test
