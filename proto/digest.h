// One-shot SHA-256 and SHA-384 digests (OpenSSL) and the lowercase hex form.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proto/bytes.h"

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha384Digest = std::array<std::uint8_t, 48>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
inline Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes_view(bytes)); }

Sha384Digest sha384(std::span<const std::uint8_t> bytes);
inline Sha384Digest sha384(std::string_view bytes) { return sha384(as_bytes_view(bytes)); }

// Two lowercase hex digits per byte, in order.
std::string hex_lower(std::span<const std::uint8_t> bytes);
