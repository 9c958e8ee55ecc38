// Secret: owned bytes of a secret text (device key, credential tokens, the
// local key, file buffers that held them). The whole allocation is wiped with
// OPENSSL_cleanse when the secret is destroyed, assigned over or moved from.
// There is no implicit conversion to text, so a secret is not printed by
// accident; view() is the one explicit way to read it.
#pragma once

#include <openssl/crypto.h>

#include <string>
#include <string_view>
#include <utility>

#include "proto/bytes.h"

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) : text_(text) {}
  // Takes the bytes of a string and wipes the string, whose buffer held them.
  static Secret adopt(std::string& text) {
    Secret s;
    s.text_ = std::move(text);
    wipe_string(text);
    return s;
  }
  Secret(const Secret& other) : text_(other.text_) {}
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { wipe_string(other.text_); }
  Secret& operator=(const Secret& other) {
    if (this != &other) {
      wipe_string(text_);
      text_.assign(other.text_);
    }
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe_string(text_);
      text_ = std::move(other.text_);
      wipe_string(other.text_);
    }
    return *this;
  }
  ~Secret() { wipe_string(text_); }

  std::string_view view() const { return text_; }
  const char* data() const { return text_.data(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  // Constant-time equality of the bytes (the length is not hidden).
  bool equals(std::string_view other) const {
    return other.size() == text_.size() && CRYPTO_memcmp(other.data(), text_.data(), text_.size()) == 0;
  }

 private:
  std::string text_;
};
