// Byte strings of the protocol. Bytes is plain data; SecretBytes owns bytes
// that must not outlive their use (a blinding secret, a key seed) and wipes
// them with OPENSSL_cleanse when destroyed, assigned over or moved from.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// Overwrites a byte vector's whole capacity with zeros and empties it.
inline void wipe_bytes(Bytes& b) {
  if (b.capacity() > 0) OPENSSL_cleanse(b.data(), b.capacity());
  b.clear();
}

// Overwrites a string's whole capacity with zeros and empties it.
inline void wipe_string(std::string& s) {
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

inline std::span<const std::uint8_t> as_bytes_view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  // Takes the bytes of a vector and wipes the vector.
  static SecretBytes adopt(Bytes& bytes) {
    SecretBytes s;
    s.bytes_ = std::move(bytes);
    wipe_bytes(bytes);
    return s;
  }
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { wipe_bytes(other.bytes_); }
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      wipe_bytes(bytes_);
      bytes_.assign(other.bytes_.begin(), other.bytes_.end());
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe_bytes(bytes_);
      bytes_ = std::move(other.bytes_);
      wipe_bytes(other.bytes_);
    }
    return *this;
  }
  ~SecretBytes() { wipe_bytes(bytes_); }

  std::span<const std::uint8_t> view() const { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  Bytes bytes_;
};
