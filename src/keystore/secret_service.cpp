/*
 * Connects to the freedesktop Secret Service through libsecret and GDBus to store, read and delete
 * one text secret per name in the default collection. front_end opens the connection once and
 * keeps it for the process; keychain_entry resolves the default collection's path, and each
 * KeychainEntry method then holds FrontEnd::calls while unlocked_items checks locks and searches
 * by the service and username attributes before any read or write. Each blocking call gets a
 * CallDeadline or a D-Bus time-out, and every GError passes through keychain_error_from and
 * map_keychain_error.
 */
#include "keystore/secret_service.h"

// libsecret hides its unstable API, including secret_service_get_sync and the D-Bus-path calls
// used below, unless this is defined before the header.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "keystore/keystore.h"
#include "keystore/secret_service_errors.h"

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
// kCallTimeoutMs bounds plain D-Bus calls; kDeadline bounds libsecret calls through a cancellable.
// Both come to 15 seconds.
constexpr int kCallTimeoutMs = 15000;
constexpr std::chrono::seconds kDeadline{15};

template <class T, void (*Free)(T*)>
struct GFree {
  // Deleter for unique_ptr that calls the given GLib free function only on a non-null pointer.
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};
struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
using ErrorPtr = std::unique_ptr<GError, GFree<GError, g_error_free>>;
using VariantPtr = std::unique_ptr<GVariant, GFree<GVariant, g_variant_unref>>;
struct ValueUnref {
  void operator()(SecretValue* p) const {
    if (p != nullptr) secret_value_unref(p);
  }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using HashPtr = std::unique_ptr<GHashTable, GFree<GHashTable, g_hash_table_unref>>;
using ItemPtr = std::unique_ptr<SecretItem, ObjectUnref>;

// Cancels the calls that use its cancellable when they run past the deadline,
// so a store that never answers can't hang the program.
class CallDeadline {
 public:
  CallDeadline() : cancellable_(g_cancellable_new()) {
    // watcher_ is declared last, so the mutex, condition variable and cancellable all exist before
    // this thread starts. Each CallDeadline costs one thread.
    watcher_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      // wait_for with a predicate returns false only if done_ is still false after kDeadline; only
      // then is the call cancelled.
      if (!wake_.wait_for(lock, kDeadline, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;
  ~CallDeadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    // The join comes before the unref, so the watcher never touches a freed cancellable.
    watcher_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread watcher_;
};

std::string error_text(const GError* error) {
  if (error == nullptr) return "unknown error";
  // A cancel can only come from CallDeadline, so it is reported as the deadline running out.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return "the Secret Service didn't answer within " + std::to_string(kDeadline.count()) + " seconds";
  }
  std::string text = error->message != nullptr ? error->message : "unknown error";
  // Remote errors arrive as "GDBus.Error:org.freedesktop...: message".
  gchar* copy = g_strdup(text.c_str());
  GError stripped{error->domain, error->code, copy};
  if (g_dbus_error_strip_remote_error(&stripped)) text = stripped.message;
  // Frees whichever string stripped.message holds now, the copy or its stripped replacement.
  g_free(stripped.message);
  return text;
}

AppError store_error(const GError* error) { return map_keychain_error(keychain_error_from(error)); }

// The process's one connection to the Secret Service, or why it failed.
struct FrontEnd {
  SecretService* service = nullptr;  // kept for the life of the process
  // Set exactly when service is null, so callers check failure before using service.
  std::optional<KeychainError> failure;
  std::mutex calls;  // libsecret's sync calls are serialised
};

FrontEnd& front_end() {
  // The static initialiser runs once even with racing threads. The FrontEnd is never deleted, so
  // nothing is torn down at exit while another thread might still use it.
  static FrontEnd* instance = [] {
    auto* fe = new FrontEnd;
    CallDeadline deadline;
    GError* raw = nullptr;
    // An open session makes secrets travel encrypted over the bus.
    fe->service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &raw);
    ErrorPtr error(raw);
    if (fe->service == nullptr) {
      // Whatever stopped the set-up, the store can't be reached.
      fe->failure = KeychainError{KeychainError::Kind::Platform, error_text(error.get())};
    } else {
      // GLib would end the process when the session bus goes away; a lost
      // bus must only make the key store unavailable.
      g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(fe->service)), FALSE);
    }
    return fe;
  }();
  return *instance;
}

// Requires fe.service to be non-null, which keychain_store_ready ensures before any entry exists.
GDBusConnection* connection(const FrontEnd& fe) { return g_dbus_proxy_get_connection(G_DBUS_PROXY(fe.service)); }

// One method call with a time limit; the reply or the store's error.
Result<VariantPtr> call(const FrontEnd& fe, const char* path, const char* interface, const char* method, GVariant* args,
                        const GVariantType* reply) {
  CallDeadline deadline;
  GError* raw = nullptr;
  // The args variant is floating and this call consumes it. The reply type is checked by GDBus, so
  // a reply of another shape comes back as an error rather than a variant.
  GVariant* result = g_dbus_connection_call_sync(connection(fe), kBusName, path, interface, method, args, reply,
                                                 G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, deadline.get(), &raw);
  ErrorPtr error(raw);
  if (result == nullptr) return store_error(error.get());
  return VariantPtr(result);
}

Result<bool> is_locked(const FrontEnd& fe, const std::string& path, const char* interface) {
  auto reply = KIV_TRY(call(fe, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", interface, "Locked"), G_VARIANT_TYPE("(v)")));
  // Get answers "(v)". Child 0 is the boxed variant, and the value inside it must be a boolean.
  VariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
  VariantPtr value(g_variant_get_variant(boxed.get()));
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
    // An unexpected type is Kind::Other, so the caller sees KeychainFailed rather than
    // KeychainUnavailable.
    return map_keychain_error({KeychainError::Kind::Other, "the Secret Service sent a Locked value that isn't a flag"});
  }
  return g_variant_get_boolean(value.get()) != FALSE;
}

Result<std::optional<std::string>> default_collection(const FrontEnd& fe) {
  auto reply = KIV_TRY(call(fe, kServicePath, "org.freedesktop.Secret.Service", "ReadAlias",
                            g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)")));
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  // "&o" borrows a string from reply, so it is copied into the optional while reply is still
  // alive. "/" is the reply when the alias is unset.
  if (path == nullptr || std::string_view(path) == "/") return std::optional<std::string>();
  return std::optional<std::string>(path);
}

GVariant* attributes_variant(std::string_view name) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&builder, "{ss}", "service", std::string(kKeychainService).c_str());
  g_variant_builder_add(&builder, "{ss}", "username", std::string(name).c_str());
  // Returns a floating variant; g_variant_new's "@" or g_variant_ref_sink in set_text takes
  // ownership of it.
  return g_variant_builder_end(&builder);
}

// The item paths of a secret in the collection. A locked collection (or item)
// may hide what it holds, so it is an error here, never "no entry".
Result<std::vector<std::string>> unlocked_items(const FrontEnd& fe, const std::string& collection,
                                                std::string_view name) {
  // A locked collection can answer SearchItems with nothing, which would read as "no entry", so it
  // is checked first.
  if (KIV_TRY(is_locked(fe, collection, "org.freedesktop.Secret.Collection"))) {
    return map_keychain_error({KeychainError::Kind::NoStorageAccess, "the default keyring is locked"});
  }
  auto reply = KIV_TRY(call(fe, collection.c_str(), "org.freedesktop.Secret.Collection", "SearchItems",
                            g_variant_new("(@a{ss})", attributes_variant(name)), G_VARIANT_TYPE("(ao)")));
  std::vector<std::string> items;
  GVariantIter* iter = nullptr;
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(ao)", &iter);
  while (g_variant_iter_next(iter, "&o", &path)) items.emplace_back(path);
  g_variant_iter_free(iter);
  // One Properties.Get round trip per item found, so a lookup costs 2 + n calls.
  for (const std::string& item : items) {
    if (KIV_TRY(is_locked(fe, item, "org.freedesktop.Secret.Item"))) {
      return map_keychain_error(
          {KeychainError::Kind::NoStorageAccess, "the keyring item for " + std::string(name) + " is locked"});
    }
  }
  if (items.size() > 1) {
    return map_keychain_error({KeychainError::Kind::Ambiguous, "the keyring holds " + std::to_string(items.size()) +
                                                                   " items for " + std::string(name)});
  }
  // Holds either no paths or exactly one.
  return items;
}

ValuePtr text_value(std::string_view text) {
  // Passing the length keeps embedded NUL bytes.
  return ValuePtr(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
}

}  // namespace

KeychainError keychain_error_from(const GError* error) {
  using Kind = KeychainError::Kind;
  Kind kind = Kind::Other;
  if (error != nullptr) {
    if (error->domain == SECRET_ERROR) {
      // Example: SECRET_ERROR_IS_LOCKED gives NoStorageAccess, which map_keychain_error turns into
      // KeychainUnavailable.
      kind = error->code == SECRET_ERROR_IS_LOCKED ? Kind::NoStorageAccess : Kind::Other;
    } else if (error->domain == G_DBUS_ERROR) {
      bool refused = error->code == G_DBUS_ERROR_ACCESS_DENIED || error->code == G_DBUS_ERROR_AUTH_FAILED;
      kind = refused ? Kind::NoStorageAccess : Kind::Platform;
    } else if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_DBUS_ERROR) {
      // A remote error GLib has no mapping for; a locked store still means no access.
      gchar* remote = g_dbus_error_get_remote_error(error);
      bool locked = remote != nullptr && std::string_view(remote) == "org.freedesktop.Secret.Error.IsLocked";
      g_free(remote);
      kind = locked ? Kind::NoStorageAccess : Kind::Other;
    } else if (error->domain == G_IO_ERROR) {
      kind = Kind::Platform;
    }
  }
  return {kind, error_text(error)};
}

AppError map_keychain_error(const KeychainError& error) {
  // With no default case, a Kind added later makes the compiler warn about this switch.
  switch (error.kind) {
    case KeychainError::Kind::Platform:
    case KeychainError::Kind::NoStorageAccess:
    case KeychainError::Kind::NoDefaultStore:
      return AppError::keychain_unavailable(error.text);
    case KeychainError::Kind::BadEncoding:
    case KeychainError::Kind::Ambiguous:
    case KeychainError::Kind::Other:
      break;
  }
  return AppError::keychain_failed(error.text);
}

Result<void> keychain_store_ready() {
  FrontEnd& fe = front_end();
  // The first call here triggers the one-time set-up in front_end.
  if (fe.failure) return map_keychain_error(*fe.failure);
  return {};
}

Result<KeychainEntry> keychain_entry(std::string_view name) {
  KIV_TRY(keychain_store_ready());
  FrontEnd& fe = front_end();
  std::lock_guard lock(fe.calls);
  // The path is fixed when the entry is made; later calls on this entry keep using it.
  auto collection = KIV_TRY(default_collection(fe));
  if (!collection) {
    return map_keychain_error({KeychainError::Kind::NoDefaultStore, "the Secret Service has no default keyring"});
  }
  return KeychainEntry(std::string(name), std::move(*collection));
}

Result<void> KeychainEntry::set_text(std::string_view value) const {
  FrontEnd& fe = front_end();
  std::lock_guard lock(fe.calls);
  auto items = KIV_TRY(unlocked_items(fe, collection_path_, name_));
  ValuePtr secret = text_value(value);
  // One cancellable covers both the item lookup and the write, so together they share a single
  // kDeadline.
  CallDeadline deadline;
  GError* raw = nullptr;
  if (!items.empty()) {
    ItemPtr item(
        secret_item_new_for_dbus_path_sync(fe.service, items.front().c_str(), SECRET_ITEM_NONE, deadline.get(), &raw));
    // If item creation fails, raw already holds its error and the write is skipped.
    if (item && secret_item_set_secret_sync(item.get(), secret.get(), deadline.get(), &raw)) return {};
    ErrorPtr error(raw);
    return store_error(error.get());
  }
  HashPtr properties(
      g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref)));
  std::string label = "kiv " + name_;
  g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                      g_variant_ref_sink(g_variant_new_string(label.c_str())));
  g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                      g_variant_ref_sink(attributes_variant(name_)));
  // Replace, so another process that created the item since the search above
  // leaves one item, not two that would make the name ambiguous from then on.
  gchar* path =
      secret_service_create_item_dbus_path_sync(fe.service, collection_path_.c_str(), properties.get(), secret.get(),
                                                SECRET_ITEM_CREATE_REPLACE, deadline.get(), &raw);
  ErrorPtr error(raw);
  // The returned path is only needed to tell success; it is freed straight away.
  if (path == nullptr) return store_error(error.get());
  g_free(path);
  return {};
}

Result<std::optional<Secret>> KeychainEntry::get_text() const {
  FrontEnd& fe = front_end();
  std::lock_guard lock(fe.calls);
  auto items = KIV_TRY(unlocked_items(fe, collection_path_, name_));
  if (items.empty()) return std::optional<Secret>();
  CallDeadline deadline;
  GError* raw = nullptr;
  ValuePtr value(secret_service_get_secret_for_dbus_path_sync(fe.service, items.front().c_str(), deadline.get(), &raw));
  ErrorPtr error(raw);
  if (!value) {
    if (error) return store_error(error.get());
    // No value and no error is treated as a locked item.
    return map_keychain_error({KeychainError::Kind::NoStorageAccess, "the keyring item for " + name_ + " is locked"});
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Non-UTF-8 bytes give BadEncoding, which maps to KeychainFailed.
  if (!g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
    return map_keychain_error({KeychainError::Kind::BadEncoding, "the stored " + name_ + " isn't UTF-8 text"});
  }
  // The Secret is built while value, which owns bytes, is still alive.
  return std::optional<Secret>(Secret(std::string_view(bytes, length)));
}

Result<void> KeychainEntry::remove() const {
  FrontEnd& fe = front_end();
  std::lock_guard lock(fe.calls);
  auto items = KIV_TRY(unlocked_items(fe, collection_path_, name_));
  // A missing item counts as already removed.
  if (items.empty()) return {};
  CallDeadline deadline;
  GError* raw = nullptr;
  if (secret_service_delete_item_dbus_path_sync(fe.service, items.front().c_str(), deadline.get(), &raw)) return {};
  ErrorPtr error(raw);
  return store_error(error.get());
}
