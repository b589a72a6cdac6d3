#pragma once

#include <string_view>

namespace vx::base {

// True for "localhost" (any case, with or without the final dot) and loopback IP literals
// (127.0.0.0/8, ::1, ::ffff:127.x.y.z): the only hosts that plain http:// or ws:// may reach.
bool is_loopback_host(std::string_view host);

}  // namespace vx::base
