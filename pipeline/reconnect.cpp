/*
 * Turns consecutive failures into growing waits and words the message for a refused request.
 * ReplaceBackoff puts one immediate attempt ahead of ReconnectBackoff's delays.
 */
#include "pipeline/reconnect.hpp"

#include "soniox/stt_config.hpp"

#include <algorithm>

namespace vx::pipeline {

std::chrono::milliseconds ReconnectBackoff::next_delay(bool auth) {
    auto delay = auth ? timings_.auth_reconnect_delay : timings_.reconnect_delay;
    // With a first delay of 500 ms and a maximum of 3000, the waits are 500, 1000, 2000, 3000.
    // Doubling ends at the maximum, so a long outage cannot overflow it.
    for (unsigned i = 0; i < failures_ && delay < timings_.max_reconnect_delay; ++i) delay *= 2;
    ++failures_;
    return std::min(delay, std::max(timings_.max_reconnect_delay, std::chrono::milliseconds(0)));
}

std::chrono::milliseconds ReplaceBackoff::next_delay() {
    if (attempts_++ == 0) return std::chrono::milliseconds(0);
    return backoff_.next_delay(false);
}

void ReplaceBackoff::succeeded() {
    attempts_ = 0;
    backoff_.succeeded();
}

std::string refused_request_text(const base::Error& error) {
    if (soniox::is_context_too_large(error)) {
        return "术语表太长，语音服务无法接受，此方向已停止。请在设置中删减术语表后重新开始翻译。（" + error.one_line() +
               "）";
    }
    return "语音服务拒绝了此方向的请求，此方向已停止，不再自动重试。请检查设置后重新开始翻译；若仍出现，请更新 "
           "Vexorandel 或联系客服。（" +
           error.one_line() + "）";
}

}  // namespace vx::pipeline
