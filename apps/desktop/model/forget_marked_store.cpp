/*
 * Wraps another credential store and uses the existence of a mark file as a lasting note that the
 * entry must not be used. A failed remove() sets the mark; later reads see it, retry the removal
 * and report no entry. The mark goes once the inner store has confirmed a removal or accepted a
 * new secret, so it is always cleared after that step, never before.
 */
#include "apps/desktop/model/forget_marked_store.hpp"

#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"

namespace vx::desktop {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view log_target = "vexorandel_desktop::account";
constexpr std::string_view mark_text =
    "The login remembered in the keyring was to be forgotten; it is not used and is deleted at the next chance.\n";

}  // namespace

ForgetMarkedStore::ForgetMarkedStore(std::shared_ptr<CredentialStore> inner, fs::path mark)
    : inner_(std::move(inner)), mark_(std::move(mark)) {}

base::Result<std::optional<base::Secret>> ForgetMarkedStore::read() {
    if (!marked()) return inner_->read();
    // Both a failure and Removal::no_store leave the mark in place, so the next read tries again.
    if (auto removed = inner_->remove(); !removed) {
        base::log_warn(log_target, "a login that was to be forgotten is still remembered and is not used: {}",
                       removed.error().one_line());
    } else if (*removed == Removal::removed) {
        clear_mark();
    }
    return std::optional<base::Secret>{};
}

base::Status ForgetMarkedStore::store(const base::Secret& secret) {
    auto stored = inner_->store(secret);
    // After a failed store the old entry may still be there, so an existing mark has to keep
    // blocking it.
    if (stored) clear_mark();
    return stored;
}

base::Result<Removal> ForgetMarkedStore::remove() {
    auto removed = inner_->remove();
    if (removed) {
        // Without a store the entry may come back with it; the mark stays until it is really gone.
        if (*removed == Removal::removed) clear_mark();
        return removed;
    }
    // Once the mark is written, the caller still gets the removal's own error: the entry was not
    // deleted, only blocked from use.
    if (auto marking = set_mark(); !marking) {
        return base::fail(
            base::Error(removed.error().one_line(), {"marking it as forgotten: " + marking.error().one_line()}));
    }
    return removed;
}

bool ForgetMarkedStore::marked() const {
    // symlink_status does not follow links, so even a dangling link counts as a mark. On other
    // errors the type is none, which also differs from not_found.
    std::error_code error;
    // A mark that cannot be looked at counts as there: the entry is then not used.
    return fs::symlink_status(mark_, error).type() != fs::file_type::not_found;
}

base::Status ForgetMarkedStore::set_mark() const {
    std::error_code error;
    const fs::path folder = mark_.parent_path();
    // A bare file name has an empty parent and needs no folder. Permissions are set only on a
    // folder created here; an existing one keeps its own.
    if (!folder.empty() && !fs::exists(folder, error)) {
        fs::create_directories(folder, error);
        if (error) return base::fail(base::Error(error.message()));
        fs::permissions(folder, fs::perms::owner_all, error);
    }
    base::AtomicWriteOptions options;
    options.mode = S_IRUSR | S_IWUSR;
    return base::write_file_atomically(mark_, mark_text, options);
}

void ForgetMarkedStore::clear_mark() const {
    std::error_code error;
    // Left behind, the mark only costs a remembered login: the next start is signed out.
    if (!fs::remove(mark_, error) && error) {
        base::log_warn(log_target, "the mark of a forgotten login could not be removed: {}", error.message());
    }
}

fs::path forget_mark_path(const fs::path& settings_file) { return settings_file.parent_path() / "forget-login"; }

}  // namespace vx::desktop
