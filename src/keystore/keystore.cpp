/*
 * Sends each key-store operation to a back end chosen by the store's kind: a file store calls the
 * matching file_store function with its path, and otherwise the name becomes an OS credential
 * entry whose get, set or remove gives the result.
 */
#include "keystore/keystore.h"

#include "keystore/file_store.h"
#include "keystore/secret_service.h"

Result<std::optional<Secret>> keystore_get(const Keystore& store, std::string_view name) {
  if (store.kind == Keystore::Kind::File) return file_store_get(store.file_path, name);
  auto entry = KIV_TRY(keychain_entry(name));
  return entry.get_text();
}

Result<void> keystore_set(const Keystore& store, std::string_view name, std::string_view value) {
  if (store.kind == Keystore::Kind::File) return file_store_set(store.file_path, name, value);
  auto entry = KIV_TRY(keychain_entry(name));
  return entry.set_text(value);
}

Result<void> keystore_delete(const Keystore& store, std::string_view name) {
  if (store.kind == Keystore::Kind::File) return file_store_delete(store.file_path, name);
  auto entry = KIV_TRY(keychain_entry(name));
  return entry.remove();
}
