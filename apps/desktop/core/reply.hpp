#pragma once
// What a command answers: a JSON value or a rejection value, each kept as JSON text so that
// records written by their own writers keep their key order.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace vx::desktop {

struct Reply {
    std::string json = "null";

    static Reply null() { return {}; }
    static Reply text(std::string_view value);  // a JSON string
    static Reply boolean(bool value) { return {value ? "true" : "false"}; }
    static Reply raw(std::string json_text) { return {std::move(json_text)}; }
    template <class Json>
    static Reply value(const Json& value) {
        return {value.dump()};
    }
};

struct Rejection {
    std::string json;

    static Rejection text(std::string_view message);  // a JSON string
    // Message and causes joined by ": ", outermost first.
    static Rejection error(const base::Error& error) { return text(error.one_line()); }
    template <class Json>
    static Rejection value(const Json& value) {
        return {value.dump()};
    }
};

using Answer = std::expected<Reply, Rejection>;

// The page's promise. Answered exactly once: a slot dropped unanswered (a task that threw, a bug)
// rejects with a clear text instead of leaving the page waiting for ever.
class ReplySlot {
public:
    // Receives the whole reply text: {"ok":true,"value":…} or {"ok":false,"error":…}.
    using Deliver = std::move_only_function<void(std::string reply_text)>;

    ReplySlot() = default;
    explicit ReplySlot(Deliver deliver) : deliver_(std::move(deliver)) {}
    ReplySlot(ReplySlot&& other) noexcept : deliver_(std::move(other.deliver_)) { other.deliver_ = nullptr; }
    ReplySlot& operator=(ReplySlot&& other) noexcept;
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;
    ~ReplySlot();

    void answer(const Answer& answer);
    void resolve(const Reply& reply) { answer(Answer(reply)); }
    void reject(const Rejection& rejection) { answer(std::unexpected(rejection)); }
    bool answered() const { return !deliver_; }

private:
    Deliver deliver_;
};

// {"ok":true,"value":…} / {"ok":false,"error":…}
std::string reply_text(const Answer& answer);

}  // namespace vx::desktop
