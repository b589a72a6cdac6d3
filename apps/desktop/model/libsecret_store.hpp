#pragma once

#include <chrono>

#include "apps/desktop/model/credential_store.hpp"

namespace vx::desktop {

// The entry in the Secret Service (gnome-keyring, KWallet) through libsecret, with the attributes
// service "Vexorandel" and username "account". No plain-file fallback: without a Secret Service on
// the session bus (none running and none to start) nothing is read, a removal finds no store and a
// store fails, each within `timeout`. A locked keyring is different: reading a stored entry or
// storing one first asks the user to unlock it, and that prompt waits for the user's answer (at
// start-up, too, when a remembered login sits in a locked keyring).
class LibsecretStore final : public CredentialStore {
public:
    explicit LibsecretStore(std::chrono::milliseconds timeout = std::chrono::seconds(1)) : timeout_(timeout) {}

    base::Result<std::optional<base::Secret>> read() override;
    base::Status store(const base::Secret& secret) override;
    base::Result<Removal> remove() override;

private:
    std::chrono::milliseconds timeout_;
};

}  // namespace vx::desktop
