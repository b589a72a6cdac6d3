#pragma once

#include <optional>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace vx::desktop {

// The one credential-store entry of the remembered login (service "Vexorandel", user "account").
// Calls block; tasks run them on the blocking pool.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // nullopt when there is no entry.
    virtual base::Result<std::optional<base::Secret>> read() = 0;
    // Replaces any earlier entry.
    virtual base::Status store(const base::Secret& secret) = 0;
    // A missing entry is not an error.
    virtual base::Status remove() = 0;
};

}  // namespace vx::desktop
