#include "apps/desktop/core/reply.hpp"

namespace vx::desktop {

Reply Reply::text(std::string_view value) {
    return {nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

Rejection Rejection::text(std::string_view message) {
    // Replacement rather than an exception for a message that is not valid UTF-8.
    return {nlohmann::json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

std::string reply_text(const Answer& answer) {
    if (answer) return "{\"ok\":true,\"value\":" + answer->json + "}";
    return "{\"ok\":false,\"error\":" + answer.error().json + "}";
}

ReplySlot& ReplySlot::operator=(ReplySlot&& other) noexcept {
    if (this != &other) {
        if (deliver_) reject(Rejection::text("the command ended without a reply"));
        deliver_ = std::move(other.deliver_);
        other.deliver_ = nullptr;
    }
    return *this;
}

ReplySlot::~ReplySlot() {
    if (deliver_) reject(Rejection::text("the command ended without a reply"));
}

void ReplySlot::answer(const Answer& answer) {
    if (!deliver_) return;
    auto deliver = std::move(deliver_);
    deliver_ = nullptr;
    deliver(reply_text(answer));
}

}  // namespace vx::desktop
