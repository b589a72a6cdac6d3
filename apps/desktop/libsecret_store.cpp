#include "apps/desktop/libsecret_store.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>

namespace vx::desktop {
namespace {

// The generic schema without a schema name to match, so that `secret-tool` sees the same entry.
const SecretSchema* login_schema() {
    static const SecretSchema schema = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

constexpr const char* service = "Vexorandel";
constexpr const char* user = "account";

// Cancels a libsecret call that outlives its time (a bus that does not answer, a service that
// never starts), so no caller waits on the D-Bus default of 25 s.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
        watcher_ = std::thread([this, timeout] {
            std::unique_lock lock(mutex_);
            if (!done_changed_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_one();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread watcher_;
};

base::Error store_error(const char* what, GError* error) {
    std::string cause = error ? error->message : "unknown failure";
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) cause = "the secret service did not answer in time";
    if (error) g_error_free(error);
    return base::Error(what, {cause});
}

}  // namespace

base::Result<std::optional<base::Secret>> LibsecretStore::read() {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(login_schema(), deadline.cancellable(), &error, "service", service,
                                               "username", user, nullptr);
    if (error) return std::unexpected(store_error("reading the credential store", error));
    if (!value) return std::optional<base::Secret>{};
    base::Secret secret{std::string(value)};
    secret_password_free(value);  // wipes the copy libsecret held
    return std::optional<base::Secret>{std::move(secret)};
}

base::Status LibsecretStore::store(const base::Secret& secret) {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    const gboolean ok =
        secret_password_store_sync(login_schema(), SECRET_COLLECTION_DEFAULT, "Vexorandel account",
                                   secret.expose().c_str(), deadline.cancellable(), &error, "service", service,
                                   "username", user, nullptr);
    if (!ok || error) return std::unexpected(store_error("writing the credential store", error));
    return {};
}

base::Status LibsecretStore::remove() {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    secret_password_clear_sync(login_schema(), deadline.cancellable(), &error, "service", service, "username", user,
                               nullptr);
    if (error) return std::unexpected(store_error("deleting from the credential store", error));
    return {};
}

}  // namespace vx::desktop
