#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "account/http_transport.hpp"
#include "base/doorbell.hpp"

namespace vx::account::test {

// A transport that answers from a function, without I/O; while `hold` is set each request waits
// for `release()` before it is answered.
class ScriptedTransport final : public HttpTransport {
public:
    using Handler = std::function<base::Result<HttpResponse>(const HttpRequest&)>;
    explicit ScriptedTransport(Handler handler) : handler_(std::move(handler)) {}

    boost::asio::awaitable<base::Result<HttpResponse>> send(HttpRequest request) override {
        bool hold = false;
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(Sent{request.method, request.url, request.json_body.value_or("")});
            hold = hold_;
        }
        if (hold) co_await gate_->wait();
        co_return handler_(request);
    }

    struct Sent {
        std::string method;
        std::string url;
        std::string body;
    };
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
        }
        gate_->ring();
    }

private:
    Handler handler_;
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    bool hold_ = false;
    std::shared_ptr<base::Doorbell> gate_ = std::make_shared<base::Doorbell>();
};

}  // namespace vx::account::test
