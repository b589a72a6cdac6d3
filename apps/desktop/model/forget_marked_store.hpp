#pragma once

#include <filesystem>
#include <memory>

#include "apps/desktop/model/credential_store.hpp"

namespace vx::desktop {

// A credential store whose failed removals are remembered outside it. A locked keyring whose unlock
// prompt the user dismissed keeps the remembered login although the user signed out, or signed in
// as someone else without remembering; the next start would sign that login in again. So a removal
// that fails leaves the mark file `mark` (0600, its folder made 0700), and while the mark is there
// the entry counts as gone: reading tries the removal again and finds no entry whatever the result.
// A removal or a store that succeeds clears the mark. The mark holds no secret.
class ForgetMarkedStore final : public CredentialStore {
public:
    ForgetMarkedStore(std::shared_ptr<CredentialStore> inner, std::filesystem::path mark);

    base::Result<std::optional<base::Secret>> read() override;
    base::Status store(const base::Secret& secret) override;
    // A failure that the mark could not note either carries both causes.
    base::Result<Removal> remove() override;

private:
    bool marked() const;
    base::Status set_mark() const;
    void clear_mark() const;

    std::shared_ptr<CredentialStore> inner_;
    std::filesystem::path mark_;
};

// The mark beside the settings file.
std::filesystem::path forget_mark_path(const std::filesystem::path& settings_file);

}  // namespace vx::desktop
