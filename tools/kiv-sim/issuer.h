// The sim's issuer keys: RSASSA-PSS 2048-bit keys (SHA-384, MGF1-SHA-384,
// salt 0) published as the RFC 4055 SubjectPublicKeyInfo, and the relay's
// side of blind signing (s = m^d mod n). Keys are made in the background at
// start so that start-up stays quick; key() waits for its key. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "proto/blind.h"
#include "proto/bytes.h"
#include "proto/credential.h"

class IssuerKey {
 public:
  // A fresh 2048-bit key.
  static std::unique_ptr<IssuerKey> generate(std::string& error);
  // The key in a PEM file (an RSASSA-PSS private key); when the file doesn't
  // exist, a fresh key that is then written there with mode 0600.
  static std::unique_ptr<IssuerKey> load_or_create(const std::filesystem::path& file, std::string& error);

  ~IssuerKey();
  IssuerKey(const IssuerKey&) = delete;
  IssuerKey& operator=(const IssuerKey&) = delete;

  const std::string& spki_text() const { return spki_text_; }  // unpadded base64url DER
  const std::string& n_text() const { return n_text_; }
  const std::string& e_text() const { return e_text_; }
  const IssuerPublicKey& public_key() const { return public_key_; }

  // The blind signature of a blinded message: nothing unless the message is
  // exactly as long as the modulus and below it.
  std::optional<Bytes> blind_sign(std::span<const std::uint8_t> blinded) const;

 private:
  IssuerKey() = default;
  bool finish(std::string& error);  // fills the texts from pkey_

  void* pkey_ = nullptr;  // EVP_PKEY
  std::string spki_text_;
  std::string n_text_;
  std::string e_text_;
  IssuerPublicKey public_key_;
};

// The keys by plan and adult flag: one shared key, or one per pair.
class IssuerKeyring {
 public:
  static std::unique_ptr<IssuerKeyring> create(const std::optional<std::filesystem::path>& file, bool distinct,
                                               std::string& error);
  // Waits until the key exists; nothing if it couldn't be made.
  const IssuerKey* key(CredentialPlan plan, bool adult) const;

 private:
  using Slot = std::shared_future<std::shared_ptr<IssuerKey>>;
  std::array<Slot, 6> slots_;
};
