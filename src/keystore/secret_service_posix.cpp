#include "keystore/secret_service.h"

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "keystore/keystore.h"
#include "keystore/secret_service_errors.h"
#include "platform/files.h"

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr int kCallTimeoutMs = 15000;
constexpr std::chrono::seconds kDeadline{15};
constexpr const char* kLibrarySoname = "libsecret-1.so.0";

// The libsecret and GLib functions this back end calls. libsecret (and the
// GLib, GIO and GObject it brings) is opened on first use, so commands that
// never touch the OS credential store don't load it.
#define KIV_SECRET_FUNCTIONS(X)                   \
  X(secret_service_get_sync)                      \
  X(secret_service_create_item_dbus_path_sync)    \
  X(secret_service_get_secret_for_dbus_path_sync) \
  X(secret_service_delete_item_dbus_path_sync)    \
  X(secret_item_new_for_dbus_path_sync)           \
  X(secret_item_set_secret_sync)                  \
  X(secret_value_new)                             \
  X(secret_value_get)                             \
  X(secret_value_unref)                           \
  X(secret_error_get_quark)                       \
  X(g_cancellable_new)                            \
  X(g_cancellable_cancel)                         \
  X(g_object_unref)                               \
  X(g_dbus_proxy_get_connection)                  \
  X(g_dbus_connection_set_exit_on_close)          \
  X(g_dbus_connection_call_sync)                  \
  X(g_dbus_error_strip_remote_error)              \
  X(g_dbus_error_get_remote_error)                \
  X(g_dbus_error_quark)                           \
  X(g_io_error_quark)                             \
  X(g_error_matches)                              \
  X(g_error_free)                                 \
  X(g_strdup)                                     \
  X(g_free)                                       \
  X(g_utf8_validate)                              \
  X(g_hash_table_new_full)                        \
  X(g_hash_table_insert)                          \
  X(g_hash_table_unref)                           \
  X(g_str_hash)                                   \
  X(g_str_equal)                                  \
  X(g_variant_new)                                \
  X(g_variant_new_string)                         \
  X(g_variant_ref_sink)                           \
  X(g_variant_unref)                              \
  X(g_variant_get)                                \
  X(g_variant_get_child_value)                    \
  X(g_variant_get_variant)                        \
  X(g_variant_get_boolean)                        \
  X(g_variant_is_of_type)                         \
  X(g_variant_iter_next)                          \
  X(g_variant_iter_free)                          \
  X(g_variant_builder_init)                       \
  X(g_variant_builder_add)                        \
  X(g_variant_builder_end)

struct SecretLibrary {
#define KIV_DECLARE_FUNCTION(name) decltype(&::name) name = nullptr;
  KIV_SECRET_FUNCTIONS(KIV_DECLARE_FUNCTION)
#undef KIV_DECLARE_FUNCTION
  std::optional<std::string> failure;  // why it couldn't be loaded
};

// The table, filled once per process; never closed.
const SecretLibrary& secret_library() {
  static const SecretLibrary* instance = [] {
    auto* lib = new SecretLibrary;
    void* handle = ::dlopen(kLibrarySoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      lib->failure = std::string("couldn't load ") + kLibrarySoname + ": " + (why != nullptr ? why : "unknown error");
      return lib;
    }
    // dlsym on the handle also finds the GLib functions of its dependencies.
#define KIV_RESOLVE_FUNCTION(name)                                               \
  lib->name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));       \
  if (lib->name == nullptr) {                                                    \
    lib->failure = std::string(kLibrarySoname) + " lacks the function " + #name; \
    return lib;                                                                  \
  }
    KIV_SECRET_FUNCTIONS(KIV_RESOLVE_FUNCTION)
#undef KIV_RESOLVE_FUNCTION
    return lib;
  }();
  return *instance;
}

// The table once it has loaded; every caller below runs after the front end's
// set-up succeeded, or is handed a GLib error (so GLib is there).
const SecretLibrary& lib() { return secret_library(); }

// The GVariant type of a type string (G_VARIANT_TYPE without its checking call).
const GVariantType* variant_type(const char* text) { return reinterpret_cast<const GVariantType*>(text); }

struct ErrorFree {
  void operator()(GError* p) const {
    if (p != nullptr) lib().g_error_free(p);
  }
};
struct VariantUnref {
  void operator()(GVariant* p) const {
    if (p != nullptr) lib().g_variant_unref(p);
  }
};
struct HashUnref {
  void operator()(GHashTable* p) const {
    if (p != nullptr) lib().g_hash_table_unref(p);
  }
};
struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) lib().g_object_unref(p);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct ValueUnref {
  void operator()(SecretValue* p) const {
    if (p != nullptr) lib().secret_value_unref(p);
  }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ItemPtr = std::unique_ptr<SecretItem, ObjectUnref>;

// Cancels the library calls that have no time limit of their own (the set-up,
// and item calls that could wait on a prompt) once they run past kDeadline,
// so a store that never answers can't hang the program. One watcher thread
// serves the whole process, started with the first such call and never
// stopped: a thread per call cost more than the calls it watched.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& instance() {
    static DeadlineWatcher* watcher = new DeadlineWatcher;
    return *watcher;
  }
  void watch(GCancellable* cancellable) {
    bool idle = false;
    {
      std::lock_guard lock(mutex_);
      watched_.push_back({cancellable, std::chrono::steady_clock::now() + kDeadline});
      idle = idle_;
    }
    // Every deadline is kDeadline away, so a watcher already waiting for an
    // earlier one wakes in time without being told.
    if (idle) wake_.notify_one();
  }
  // After this returns, the watcher no longer touches the cancellable.
  void forget(GCancellable* cancellable) {
    std::lock_guard lock(mutex_);
    std::erase_if(watched_, [cancellable](const Watched& w) { return w.cancellable == cancellable; });
  }

 private:
  struct Watched {
    GCancellable* cancellable;
    std::chrono::steady_clock::time_point until;
  };
  DeadlineWatcher() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (watched_.empty()) {
        idle_ = true;
        wake_.wait(lock, [this] { return !watched_.empty(); });
        idle_ = false;
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      auto earliest = std::min_element(watched_.begin(), watched_.end(),
                                       [](const Watched& a, const Watched& b) { return a.until < b.until; });
      if (earliest->until <= now) {
        lib().g_cancellable_cancel(earliest->cancellable);
        watched_.erase(earliest);
        continue;
      }
      wake_.wait_until(lock, earliest->until);
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Watched> watched_;
  bool idle_ = false;  // waiting with nothing to watch
};

// The cancellable of one library call, watched while the call runs.
class CallDeadline {
 public:
  CallDeadline() : cancellable_(lib().g_cancellable_new()) { DeadlineWatcher::instance().watch(cancellable_); }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;
  ~CallDeadline() {
    DeadlineWatcher::instance().forget(cancellable_);
    lib().g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
};

std::string error_text(const GError* error) {
  if (error == nullptr) return "unknown error";
  if (lib().g_error_matches(error, lib().g_io_error_quark(), G_IO_ERROR_CANCELLED) ||
      lib().g_error_matches(error, lib().g_io_error_quark(), G_IO_ERROR_TIMED_OUT)) {
    return "the Secret Service didn't answer within " + std::to_string(kDeadline.count()) + " seconds";
  }
  std::string text = error->message != nullptr ? error->message : "unknown error";
  // Remote errors arrive as "GDBus.Error:org.freedesktop...: message".
  gchar* copy = lib().g_strdup(text.c_str());
  GError stripped{error->domain, error->code, copy};
  if (lib().g_dbus_error_strip_remote_error(&stripped)) text = stripped.message;
  lib().g_free(stripped.message);
  return text;
}

AppError store_error(const GError* error) { return map_keychain_error(keychain_error_from(error)); }

// SecretService derives from GDBusProxy (G_DBUS_PROXY without its checking call).
GDBusProxy* as_proxy(SecretService* service) { return reinterpret_cast<GDBusProxy*>(service); }

// The process's one connection to the Secret Service, or why it failed.
struct FrontEnd {
  SecretService* service = nullptr;  // kept for the life of the process
  std::optional<KeychainError> failure;
  std::mutex calls;  // libsecret's sync calls are serialised
};

FrontEnd& front_end() {
  static FrontEnd* instance = [] {
    auto* fe = new FrontEnd;
    if (const auto& failure = secret_library().failure) {
      fe->failure = KeychainError{KeychainError::Kind::Platform, *failure};
      return fe;
    }
    // The session encrypts secrets on the bus (libsecret's Diffie-Hellman
    // exchange and AES), though that exchange is most of the set-up's CPU. The
    // plain algorithm would save it but is not as safe: every secret would
    // pass through the bus daemon's memory in the clear (which may be swapped
    // and is never wiped), and any bus monitor of this user would read it,
    // even where the store asks before it hands a secret to a client.
    CallDeadline deadline;
    GError* raw = nullptr;
    fe->service = lib().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &raw);
    ErrorPtr error(raw);
    if (fe->service == nullptr) {
      // Whatever stopped the set-up, the store can't be reached.
      fe->failure = KeychainError{KeychainError::Kind::Platform, error_text(error.get())};
    } else {
      // GLib would end the process when the session bus goes away; a lost
      // bus must only make the key store unavailable.
      lib().g_dbus_connection_set_exit_on_close(lib().g_dbus_proxy_get_connection(as_proxy(fe->service)), FALSE);
    }
    return fe;
  }();
  return *instance;
}

GDBusConnection* connection(const FrontEnd& fe) { return lib().g_dbus_proxy_get_connection(as_proxy(fe.service)); }

// One method call, bounded by its own time-out; the reply or the store's error.
Result<VariantPtr> call(const FrontEnd& fe, const char* path, const char* interface, const char* method, GVariant* args,
                        const GVariantType* reply) {
  GError* raw = nullptr;
  GVariant* result = lib().g_dbus_connection_call_sync(connection(fe), kBusName, path, interface, method, args, reply,
                                                       G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw);
  ErrorPtr error(raw);
  if (result == nullptr) return store_error(error.get());
  return VariantPtr(result);
}

Result<bool> is_locked(const FrontEnd& fe, const std::string& path, const char* interface) {
  auto reply = KIV_TRY(call(fe, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                            lib().g_variant_new("(ss)", interface, "Locked"), variant_type("(v)")));
  VariantPtr boxed(lib().g_variant_get_child_value(reply.get(), 0));
  VariantPtr value(lib().g_variant_get_variant(boxed.get()));
  if (!lib().g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
    return map_keychain_error({KeychainError::Kind::Other, "the Secret Service sent a Locked value that isn't a flag"});
  }
  return lib().g_variant_get_boolean(value.get()) != FALSE;
}

Result<std::optional<std::string>> default_collection(const FrontEnd& fe) {
  auto reply = KIV_TRY(call(fe, kServicePath, "org.freedesktop.Secret.Service", "ReadAlias",
                            lib().g_variant_new("(s)", "default"), variant_type("(o)")));
  const gchar* path = nullptr;
  lib().g_variant_get(reply.get(), "(&o)", &path);
  if (path == nullptr || std::string_view(path) == "/") return std::optional<std::string>();
  return std::optional<std::string>(path);
}

GVariant* attributes_variant(std::string_view name) {
  GVariantBuilder builder;
  lib().g_variant_builder_init(&builder, variant_type("a{ss}"));
  lib().g_variant_builder_add(&builder, "{ss}", "service", std::string(kKeychainService).c_str());
  lib().g_variant_builder_add(&builder, "{ss}", "username", std::string(name).c_str());
  return lib().g_variant_builder_end(&builder);
}

// Whether unlocked_items asks each item found whether it is locked. A read of
// a single item needn't: the Secret Service leaves a locked item out of
// GetSecrets' answer, which get_text reports as locked, so it saves one round
// trip of the four a read costs (`kiv token` reads three secrets).
enum class ItemLocks : std::uint8_t { Checked, LeftToTheRead };

// The item paths of a secret in the collection. A locked collection (or item)
// may hide what it holds, so it is an error here, never "no entry".
Result<std::vector<std::string>> unlocked_items(const FrontEnd& fe, const std::string& collection,
                                                std::string_view name, ItemLocks locks = ItemLocks::Checked) {
  if (KIV_TRY(is_locked(fe, collection, "org.freedesktop.Secret.Collection"))) {
    return map_keychain_error({KeychainError::Kind::NoStorageAccess, "the default keyring is locked"});
  }
  auto reply = KIV_TRY(call(fe, collection.c_str(), "org.freedesktop.Secret.Collection", "SearchItems",
                            lib().g_variant_new("(@a{ss})", attributes_variant(name)), variant_type("(ao)")));
  std::vector<std::string> items;
  GVariantIter* iter = nullptr;
  const gchar* path = nullptr;
  lib().g_variant_get(reply.get(), "(ao)", &iter);
  while (lib().g_variant_iter_next(iter, "&o", &path)) items.emplace_back(path);
  lib().g_variant_iter_free(iter);
  if (locks == ItemLocks::LeftToTheRead && items.size() == 1) return items;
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
  return items;
}

ValuePtr text_value(std::string_view text) {
  return ValuePtr(lib().secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
}

}  // namespace

KeychainError keychain_error_from(const GError* error) {
  using Kind = KeychainError::Kind;
  // Only GLib makes these errors, so the library is there; without it, say what it can.
  if (const auto& failure = secret_library().failure) {
    return {Kind::Platform, error != nullptr && error->message != nullptr ? error->message : *failure};
  }
  Kind kind = Kind::Other;
  if (error != nullptr) {
    if (error->domain == lib().secret_error_get_quark()) {
      kind = error->code == SECRET_ERROR_IS_LOCKED ? Kind::NoStorageAccess : Kind::Other;
    } else if (error->domain == lib().g_dbus_error_quark()) {
      bool refused = error->code == G_DBUS_ERROR_ACCESS_DENIED || error->code == G_DBUS_ERROR_AUTH_FAILED;
      kind = refused ? Kind::NoStorageAccess : Kind::Platform;
    } else if (error->domain == lib().g_io_error_quark() && error->code == G_IO_ERROR_DBUS_ERROR) {
      // A remote error GLib has no mapping for; a locked store still means no access.
      gchar* remote = lib().g_dbus_error_get_remote_error(error);
      bool locked = remote != nullptr && std::string_view(remote) == "org.freedesktop.Secret.Error.IsLocked";
      lib().g_free(remote);
      kind = locked ? Kind::NoStorageAccess : Kind::Other;
    } else if (error->domain == lib().g_io_error_quark()) {
      kind = Kind::Platform;
    }
  }
  return {kind, error_text(error)};
}

Result<void> keychain_store_ready() {
  FrontEnd& fe = front_end();
  if (fe.failure) return map_keychain_error(*fe.failure);
  return {};
}

Result<KeychainEntry> keychain_entry(std::string_view name) {
  KIV_TRY(keychain_store_ready());
  FrontEnd& fe = front_end();
  std::lock_guard lock(fe.calls);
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
  CallDeadline deadline;
  GError* raw = nullptr;
  if (!items.empty()) {
    ItemPtr item(lib().secret_item_new_for_dbus_path_sync(fe.service, items.front().c_str(), SECRET_ITEM_NONE,
                                                          deadline.get(), &raw));
    if (item && lib().secret_item_set_secret_sync(item.get(), secret.get(), deadline.get(), &raw)) return {};
    ErrorPtr error(raw);
    return store_error(error.get());
  }
  HashPtr properties(lib().g_hash_table_new_full(lib().g_str_hash, lib().g_str_equal, nullptr,
                                                 reinterpret_cast<GDestroyNotify>(lib().g_variant_unref)));
  std::string label = "kiv " + name_;
  lib().g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                            lib().g_variant_ref_sink(lib().g_variant_new_string(label.c_str())));
  lib().g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                            lib().g_variant_ref_sink(attributes_variant(name_)));
  // Replace, so another process that created the item since the search above
  // leaves one item, not two that would make the name ambiguous from then on.
  gchar* path =
      lib().secret_service_create_item_dbus_path_sync(fe.service, collection_path_.c_str(), properties.get(),
                                                      secret.get(), SECRET_ITEM_CREATE_REPLACE, deadline.get(), &raw);
  ErrorPtr error(raw);
  if (path == nullptr) return store_error(error.get());
  lib().g_free(path);
  return {};
}

Result<std::optional<Secret>> KeychainEntry::get_text() const {
  FrontEnd& fe = front_end();
  std::lock_guard lock(fe.calls);
  auto items = KIV_TRY(unlocked_items(fe, collection_path_, name_, ItemLocks::LeftToTheRead));
  if (items.empty()) return std::optional<Secret>();
  CallDeadline deadline;
  GError* raw = nullptr;
  ValuePtr value(
      lib().secret_service_get_secret_for_dbus_path_sync(fe.service, items.front().c_str(), deadline.get(), &raw));
  ErrorPtr error(raw);
  if (!value) {
    if (error) return store_error(error.get());
    return map_keychain_error({KeychainError::Kind::NoStorageAccess, "the keyring item for " + name_ + " is locked"});
  }
  gsize length = 0;
  const gchar* bytes = lib().secret_value_get(value.get(), &length);
  if (!lib().g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
    return map_keychain_error({KeychainError::Kind::BadEncoding, "the stored " + name_ + " isn't UTF-8 text"});
  }
  return std::optional<Secret>(Secret(std::string_view(bytes, length)));
}

Result<void> KeychainEntry::remove() const {
  FrontEnd& fe = front_end();
  std::lock_guard lock(fe.calls);
  auto items = KIV_TRY(unlocked_items(fe, collection_path_, name_));
  if (items.empty()) return {};
  CallDeadline deadline;
  GError* raw = nullptr;
  if (lib().secret_service_delete_item_dbus_path_sync(fe.service, items.front().c_str(), deadline.get(), &raw))
    return {};
  ErrorPtr error(raw);
  return store_error(error.get());
}
