// Base64 texts of the protocol. Unpadded base64url (RFC 4648, section 5) is
// the text form of every key, credential and signature the program stores or
// sends; reading accepts only the canonical text (no "=", no stray bits in the
// last character). Standard padded base64 serves the model API's key pins.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/bytes.h"

std::string base64url_encode(std::span<const std::uint8_t> bytes);
inline std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes_view(bytes)); }

// Nothing unless the text is canonical unpadded base64url. The caller wipes
// the result when it holds a secret.
std::optional<Bytes> base64url_decode(std::string_view text);

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes_view(bytes)); }

// Nothing unless the text is canonical padded standard base64.
std::optional<Bytes> base64_decode(std::string_view text);
