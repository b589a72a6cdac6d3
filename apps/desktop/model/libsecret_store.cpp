#include "apps/desktop/model/libsecret_store.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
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
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

constexpr const char* service = "Vexorandel";
constexpr const char* secret_service_name = "org.freedesktop.secrets";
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
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        cause = "the secret service did not answer in time";
    if (error) g_error_free(error);
    return base::Error(what, {cause});
}

constexpr const char* still_locked = "the keyring is locked and was not unlocked";

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
// Owns one GObject reference.
template <class T>
using GObjectRef = std::unique_ptr<T, Unref>;

struct ObjectList {
    GList* list = nullptr;
    ObjectList() = default;
    ObjectList(const ObjectList&) = delete;
    ObjectList& operator=(const ObjectList&) = delete;
    ~ObjectList() { g_list_free_full(list, g_object_unref); }
};

// Reaching the service is bounded: without one, the caller learns so within the timeout.
base::Result<GObjectRef<SecretService>> connect_service(const char* what, std::chrono::milliseconds timeout) {
    Deadline deadline(timeout);
    GError* error = nullptr;
    GObjectRef<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &error));
    if (error || !service) return std::unexpected(store_error(what, error));
    return service;
}

// Asks the user to unlock `objects` (one reference each, taken over). The prompt is the user's
// to answer, so no deadline applies here.
base::Status unlock_unbounded(const char* what, SecretService* service, GList* objects) {
    ObjectList owned;
    owned.list = objects;
    GError* error = nullptr;
    const gint unlocked = secret_service_unlock_sync(service, objects, nullptr, nullptr, &error);
    if (error) return std::unexpected(store_error(what, error));
    if (unlocked < static_cast<gint>(g_list_length(objects))) return base::fail(base::Error(what, {still_locked}));
    return {};
}

// Every item of the entry, locked ones included.
base::Result<std::unique_ptr<ObjectList>> find_items(const char* what, SecretService* secret_service,
                                                     std::chrono::milliseconds timeout) {
    Deadline deadline(timeout);
    GError* error = nullptr;
    GHashTable* attributes = secret_attributes_build(login_schema(), "service", service, "username", user, nullptr);
    auto items = std::make_unique<ObjectList>();
    items->list = secret_service_search_sync(secret_service, login_schema(), attributes, SECRET_SEARCH_ALL,
                                             deadline.cancellable(), &error);
    g_hash_table_unref(attributes);
    if (error) return std::unexpected(store_error(what, error));
    return items;
}

// Whether a Secret Service answers on the session bus, or one could be started there. A bus that
// cannot be reached, or one where nobody owns the name and nothing provides it, means there is no
// store at all. A question that finds no answer in time counts as a store that is there.
bool service_on_bus(std::chrono::milliseconds timeout) {
    Deadline deadline(timeout);
    GError* error = nullptr;
    GObjectRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &error));
    if (!bus) {
        const bool timed_out = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error) g_error_free(error);
        return timed_out;
    }
    const auto ask = [&](const char* method, GVariant* parameters) -> GVariant* {
        GError* failed = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, parameters, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, deadline.cancellable(), &failed);
        if (failed) g_error_free(failed);
        return reply;
    };
    GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", secret_service_name));
    if (!owned) return true;
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    if (has_owner) return true;
    GVariant* activatable = ask("ListActivatableNames", nullptr);
    if (!activatable) return true;
    bool found = false;
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(activatable, "(as)", &names);
    while (!found && g_variant_iter_next(names, "&s", &name)) found = g_strcmp0(name, secret_service_name) == 0;
    g_variant_iter_free(names);
    g_variant_unref(activatable);
    return found;
}

// Unlocks the locked ones among `items` (which stay the caller's), at the user's pace.
base::Status unlock_locked(const char* what, SecretService* secret_service, GList* items) {
    GList* locked = nullptr;
    for (GList* item = items; item; item = item->next)
        if (secret_item_get_locked(SECRET_ITEM(item->data))) locked = g_list_prepend(locked, g_object_ref(item->data));
    if (!locked) return {};
    return unlock_unbounded(what, secret_service, locked);
}

}  // namespace

base::Result<std::optional<base::Secret>> LibsecretStore::read() {
    constexpr const char* what = "reading the credential store";
    if (!service_on_bus(timeout_)) return std::optional<base::Secret>{};
    auto connected = connect_service(what, timeout_);
    if (!connected) return std::unexpected(std::move(connected.error()));
    SecretService* secret_service = connected->get();
    {
        // An entry in a locked keyring is unlocked first, at the user's pace.
        auto items = find_items(what, secret_service, timeout_);
        if (!items) return std::unexpected(std::move(items.error()));
        if (auto unlocked = unlock_locked(what, secret_service, (*items)->list); !unlocked)
            return std::unexpected(std::move(unlocked.error()));
    }
    Deadline deadline(timeout_);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(login_schema(), deadline.cancellable(), &error, "service", service,
                                               "username", user, nullptr);
    if (error) return std::unexpected(store_error(what, error));
    if (!value) return std::optional<base::Secret>{};
    base::Secret secret{std::string(value)};
    secret_password_free(value);  // wipes the copy libsecret held
    return std::optional<base::Secret>{std::move(secret)};
}

base::Status LibsecretStore::store(const base::Secret& secret) {
    constexpr const char* what = "writing the credential store";
    auto connected = connect_service(what, timeout_);
    if (!connected) return std::unexpected(std::move(connected.error()));
    SecretService* secret_service = connected->get();
    bool has_keyring = false;
    {
        Deadline deadline(timeout_);
        GError* error = nullptr;
        GObjectRef<SecretCollection> keyring(secret_collection_for_alias_sync(
            secret_service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), &error));
        if (error) return std::unexpected(store_error(what, error));
        has_keyring = keyring.get() != nullptr;
        if (keyring.get() && secret_collection_get_locked(keyring.get())) {
            GList* objects = g_list_append(nullptr, g_object_ref(keyring.get()));
            if (auto s = unlock_unbounded(what, secret_service, objects); !s) return s;
        }
    }
    // Without a default keyring the service asks the user to create one; that, too, takes the
    // user's time, so that one call goes without the deadline.
    std::optional<Deadline> deadline;
    if (has_keyring) deadline.emplace(timeout_);
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(
        login_schema(), SECRET_COLLECTION_DEFAULT, "Vexorandel account", secret.expose().c_str(),
        deadline ? deadline->cancellable() : nullptr, &error, "service", service, "username", user, nullptr);
    if (!ok || error) return std::unexpected(store_error(what, error));
    return {};
}

base::Result<Removal> LibsecretStore::remove() {
    constexpr const char* what = "deleting from the credential store";
    if (!service_on_bus(timeout_)) return Removal::no_store;
    auto connected = connect_service(what, timeout_);
    if (!connected) return std::unexpected(std::move(connected.error()));
    SecretService* secret_service = connected->get();
    // Locked items are found too (the plain clear call skips them and still reports success): they
    // are unlocked at the user's pace and deleted, and any item still found afterwards is a failure.
    auto items = find_items(what, secret_service, timeout_);
    if (!items) return std::unexpected(std::move(items.error()));
    if (!(*items)->list) return Removal::removed;
    if (auto unlocked = unlock_locked(what, secret_service, (*items)->list); !unlocked)
        return std::unexpected(std::move(unlocked.error()));
    for (GList* item = (*items)->list; item; item = item->next) {
        Deadline deadline(timeout_);
        GError* error = nullptr;
        secret_item_delete_sync(SECRET_ITEM(item->data), deadline.cancellable(), &error);
        if (error) return std::unexpected(store_error(what, error));
    }
    auto left = find_items(what, secret_service, timeout_);
    if (!left) return std::unexpected(std::move(left.error()));
    if ((*left)->list) return base::fail(base::Error(what, {"the entry is still in the keyring"}));
    return Removal::removed;
}

}  // namespace vx::desktop
