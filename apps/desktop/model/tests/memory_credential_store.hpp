#pragma once

#include <mutex>

#include "apps/desktop/model/credential_store.hpp"

namespace vx::desktop::test {

// A credential store in memory whose calls can be made to fail.
class MemoryCredentialStore final : public CredentialStore {
public:
    base::Result<std::optional<base::Secret>> read() override {
        std::lock_guard lock(mutex_);
        if (fail_all) return base::fail("store unavailable");
        if (absent) return std::optional<base::Secret>{};
        return entry;
    }
    base::Status store(const base::Secret& secret) override {
        std::lock_guard lock(mutex_);
        if (fail_all || fail_store || absent) return base::fail("store refused");
        entry = secret;
        return {};
    }
    base::Result<Removal> remove() override {
        std::lock_guard lock(mutex_);
        ++removals;
        if (fail_all) return base::fail("store unavailable");
        if (absent) return Removal::no_store;
        if (fail_remove) return base::fail("the keyring is locked and was not unlocked");
        entry.reset();
        return Removal::removed;
    }

    // What the store holds; unreachable while `absent`, as a keyring service that went away.
    std::optional<base::Secret> entry;
    bool fail_all = false;
    bool fail_store = false;
    bool absent = false;
    bool fail_remove = false;  // the entry stays, as in a keyring left locked
    int removals = 0;

private:
    std::mutex mutex_;
};

}  // namespace vx::desktop::test
