#include "keychain/secret_service_keychain.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>
#include <memory>
#include <vector>

namespace vantorel::keychain {

namespace {

using error::KeychainFailure;

// Items carry the generic schema's name so that items written by other tools
// with the same service and account are the same item, not a second match.
const SecretSchema* token_schema() {
    static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"address", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

std::string plain_message(const GError* e) {
    ErrorPtr copy(g_error_copy(e));
    g_dbus_error_strip_remote_error(copy.get());
    return copy->message != nullptr ? copy->message : "";
}

bool remote_is(const GError* e, const char* name) {
    if (!g_dbus_error_is_remote_error(e)) {
        return false;
    }
    char* remote = g_dbus_error_get_remote_error(e);
    bool same = remote != nullptr && g_strcmp0(remote, name) == 0;
    g_free(remote);
    return same;
}

// Whether the store itself could not be reached or opened, as opposed to a
// request that it refused or botched.
bool is_access_failure(const GError* e) {
    if (e->domain == SECRET_ERROR) {
        return e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT;
    }
    if (e->domain == G_IO_ERROR) {
        // No session bus (not even one to start), or a prompt that was dismissed.
        return true;
    }
    if (e->domain == G_DBUS_ERROR) {
        return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
               e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER || e->code == G_DBUS_ERROR_NO_SERVER ||
               e->code == G_DBUS_ERROR_ACCESS_DENIED || e->code == G_DBUS_ERROR_AUTH_FAILED ||
               e->code == G_DBUS_ERROR_DISCONNECTED ||
               e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
               remote_is(e, "org.freedesktop.Secret.Error.IsLocked") ||
               remote_is(e, "org.freedesktop.Secret.Error.NoSuchObject");
    }
    return false;
}

AppError from_gerror(const GError* e) {
    auto text = plain_message(e);
    return AppError::from_keychain_error(is_access_failure(e) ? KeychainFailure::no_access(text)
                                                              : KeychainFailure::platform(text));
}

Status check_user(const std::string& user) {
    if (user.empty()) {
        return fail(
            AppError::from_keychain_error(KeychainFailure::invalid("user", "cannot be empty")));
    }
    return {};
}

Result<VariantPtr> call_service(GDBusConnection* bus, const char* path, const char* interface,
                                const char* method, GVariant* parameters,
                                const GVariantType* reply) {
    GError* raw = nullptr;
    GVariant* answer =
        g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method,
                                    parameters, reply, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
    ErrorPtr error(raw);
    if (answer == nullptr) {
        return fail(from_gerror(error.get()));
    }
    return VariantPtr(answer);
}

// A lookup that finds nothing is only "no item" when the default collection
// exists and is open: a locked or missing collection hides its items and the
// Secret Service then answers an empty search as well. Asked directly on the
// bus so that no cached state of the library is relied on.
Status check_default_collection() {
    GError* raw = nullptr;
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!bus) {
        return fail(from_gerror(error.get()));
    }
    auto alias =
        call_service(bus.get(), "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                     "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"));
    if (!alias) {
        return fail(alias.error());
    }
    const char* path = nullptr;
    g_variant_get(alias->get(), "(&o)", &path);
    if (path == nullptr || g_strcmp0(path, "/") == 0) {
        return fail(AppError::from_keychain_error(
            KeychainFailure::no_access("the keyring has no default collection")));
    }
    auto locked = call_service(bus.get(), path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                               G_VARIANT_TYPE("(v)"));
    if (!locked) {
        return fail(locked.error());
    }
    GVariant* boxed = nullptr;
    g_variant_get(locked->get(), "(v)", &boxed);
    VariantPtr value(boxed);
    if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
        g_variant_get_boolean(value.get())) {
        return fail(locked_failure());
    }
    return {};
}

struct HashUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;

struct ListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

AttributesPtr attributes_of(const std::string& service, const TokenOwner& owner) {
    return AttributesPtr(secret_attributes_build(token_schema(), "service", service.c_str(),
                                                 "account", owner.user.c_str(), "address",
                                                 owner.address.c_str(), nullptr));
}

// Every item of the user, whatever its address or lack of one: a search
// matches the items that hold at least the attributes asked for.
AttributesPtr attributes_of_user(const std::string& service, const std::string& user) {
    return AttributesPtr(secret_attributes_build(token_schema(), "service", service.c_str(),
                                                 "account", user.c_str(), nullptr));
}

using ItemsPtr = std::unique_ptr<GList, ListFree>;

Result<ItemsPtr> search(SecretService* service, GHashTable* attributes, SecretSearchFlags flags) {
    // Without the unlock flag the search lists locked items without their
    // secrets and never asks the desktop to unlock them: no prompt, no wait on
    // the user.
    GError* raw = nullptr;
    ItemsPtr items(
        secret_service_search_sync(service, token_schema(), attributes, flags, nullptr, &raw));
    ErrorPtr error(raw);
    if (error) {
        return fail(from_gerror(error.get()));
    }
    return items;
}

bool names_an_address(SecretItem* item) {
    AttributesPtr attributes(secret_item_get_attributes(item));
    return attributes && g_hash_table_contains(attributes.get(), "address");
}

// The items of the user written before items named the drive's address.
Result<std::vector<SecretItem*>> items_without_address(SecretService* service,
                                                       const std::string& identifier,
                                                       const std::string& user,
                                                       SecretSearchFlags flags, ItemsPtr& holder) {
    auto attributes = attributes_of_user(identifier, user);
    auto found = search(service, attributes.get(),
                        static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL));
    if (!found) {
        return fail(found.error());
    }
    holder = std::move(*found);
    std::vector<SecretItem*> items;
    for (GList* at = holder.get(); at != nullptr; at = at->next) {
        auto* item = static_cast<SecretItem*>(at->data);
        if (!names_an_address(item)) {
            items.push_back(item);
        }
    }
    return items;
}

Result<std::string> secret_of(SecretItem* item) {
    if (secret_item_get_locked(item)) {
        return fail(locked_failure());
    }
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) {
        return fail(locked_failure());
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (length > 0 && (bytes == nullptr || !g_utf8_validate_len(bytes, length, nullptr))) {
        return fail(AppError::from_keychain_error(KeychainFailure::bad_encoding()));
    }
    return std::string(bytes == nullptr ? "" : bytes, length);
}

// Deletes the user's items without an address; how many went.
Result<std::size_t> delete_items_without_address(SecretService* service,
                                                 const std::string& identifier,
                                                 const std::string& user) {
    ItemsPtr holder;
    auto items = items_without_address(service, identifier, user, SECRET_SEARCH_NONE, holder);
    if (!items) {
        return fail(items.error());
    }
    for (SecretItem* item : *items) {
        GError* raw = nullptr;
        const gboolean deleted = secret_item_delete_sync(item, nullptr, &raw);
        ErrorPtr error(raw);
        if (!deleted) {
            if (error) {
                return fail(from_gerror(error.get()));
            }
            return fail(
                AppError::from_keychain_error(KeychainFailure::platform("item not deleted")));
        }
    }
    return items->size();
}

// The unique name that owns the Secret Service's name now; empty when none does
// (the bus may still start it on the first call).
std::string current_owner() {
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) {
        return "";
    }
    GVariant* raw = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (raw == nullptr) {
        return "";
    }
    VariantPtr reply(raw);
    const char* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    return owner != nullptr ? owner : "";
}

}  // namespace

void SecretServiceKeychain::ServiceUnref::operator()(SecretService* service) const {
    g_object_unref(service);
}

SecretServiceKeychain::SecretServiceKeychain(std::string service) : service_(std::move(service)) {}

SecretServiceKeychain::~SecretServiceKeychain() = default;

Result<SecretServiceKeychain::ServicePtr> SecretServiceKeychain::connection() {
    const std::string owner = current_owner();
    std::lock_guard lock(mutex_);
    if (connection_ && !owner.empty() && owner == owner_) {
        return ServicePtr(static_cast<SecretService*>(g_object_ref(connection_.get())));
    }
    // A connection to an owner that is gone keeps calling it: start over.
    connection_.reset();
    owner_.clear();
    GError* raw = nullptr;
    ServicePtr opened(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &raw));
    ErrorPtr error(raw);
    if (!opened) {
        if (error) {
            return fail(from_gerror(error.get()));
        }
        return fail(AppError::from_keychain_error(
            KeychainFailure::no_access("the secret service cannot be opened")));
    }
    char* opened_for = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(opened.get()));
    owner_ = opened_for != nullptr ? opened_for : owner;
    g_free(opened_for);
    connection_.reset(static_cast<SecretService*>(g_object_ref(opened.get())));
    return opened;
}

Status SecretServiceKeychain::store_token(const TokenOwner& owner, const std::string& token) {
    if (auto ok = check_user(owner.user); !ok) {
        return ok;
    }
    auto service = connection();
    if (!service) {
        return fail(service.error());
    }
    auto label = fmt::format("Vantorel Drive ({}, {})", owner.user, owner.address);
    auto attributes = attributes_of(service_, owner);
    GError* raw = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
    gboolean stored = secret_service_store_sync(service->get(), token_schema(), attributes.get(),
                                                SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!stored) {
        if (error) {
            return fail(from_gerror(error.get()));
        }
        return fail(AppError::from_keychain_error(KeychainFailure::platform("item not stored")));
    }
    // An item of the user from before addresses were named would otherwise
    // stay beside the new one, an old token of whichever drive it was for.
    if (auto cleared = delete_items_without_address(service->get(), service_, owner.user);
        !cleared) {
        return fail(cleared.error());
    }
    return {};
}

Result<std::optional<std::string>> SecretServiceKeychain::load_token(const TokenOwner& owner) {
    if (auto ok = check_user(owner.user); !ok) {
        return fail(ok.error());
    }
    auto service = connection();
    if (!service) {
        return fail(service.error());
    }
    auto attributes = attributes_of(service_, owner);
    auto items = search(service->get(), attributes.get(), SECRET_SEARCH_LOAD_SECRETS);
    if (!items) {
        return fail(items.error());
    }
    if (*items) {
        auto secret = secret_of(static_cast<SecretItem*>((*items)->data));
        if (!secret) {
            return fail(secret.error());
        }
        return std::optional<std::string>(std::move(*secret));
    }
    // An item of the user only, written before items named the address: the
    // settings held this user when it was written, so it is this account's.
    ItemsPtr holder;
    auto older = items_without_address(service->get(), service_, owner.user,
                                       SECRET_SEARCH_LOAD_SECRETS, holder);
    if (!older) {
        return fail(older.error());
    }
    if (!older->empty()) {
        auto secret = secret_of(older->front());
        if (!secret) {
            return fail(secret.error());
        }
        return std::optional<std::string>(std::move(*secret));
    }
    if (auto open = check_default_collection(); !open) {
        return fail(open.error());
    }
    return std::optional<std::string>{};
}

Status SecretServiceKeychain::delete_token(const TokenOwner& owner) {
    if (auto ok = check_user(owner.user); !ok) {
        return ok;
    }
    auto service = connection();
    if (!service) {
        return fail(service.error());
    }
    auto attributes = attributes_of(service_, owner);
    GError* raw = nullptr;
    gboolean removed =
        secret_service_clear_sync(service->get(), token_schema(), attributes.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) {
        return fail(from_gerror(error.get()));
    }
    auto older = delete_items_without_address(service->get(), service_, owner.user);
    if (!older) {
        return fail(older.error());
    }
    if (!removed && *older == 0) {
        // Nothing removed: fine when there was nothing, not when the store was shut.
        return check_default_collection();
    }
    return {};
}

std::shared_ptr<Keychain> system_keychain(std::string_view identifier) {
    return std::make_shared<SecretServiceKeychain>(std::string(identifier));
}

}  // namespace vantorel::keychain
