#pragma once

#include <optional>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace vx::desktop {

// What a removal that did not fail found.
enum class Removal {
    removed,   // the entry is gone, or there was none
    no_store,  // no credential store is there at all: nothing was deleted, and nothing can be read
               // while it stays away (an entry kept before it went may come back with it)
};

// The one credential-store entry of the remembered login (service "Vexorandel", user "account").
// Calls block; tasks run them on the blocking pool.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // nullopt when there is no entry, or no store to hold one.
    virtual base::Result<std::optional<base::Secret>> read() = 0;
    // Replaces any earlier entry; fails without a store.
    virtual base::Status store(const base::Secret& secret) = 0;
    // A missing entry is not an error.
    virtual base::Result<Removal> remove() = 0;
};

}  // namespace vx::desktop
