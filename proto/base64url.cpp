/*
 * Encodes bytes three at a time through a 64-character alphabet, and decodes through a 256-entry
 * reverse table that is built once for each alphabet. The URL-safe and standard decoders share
 * decode_unpadded. The standard decoder first requires a length that is a multiple of 4, then
 * strips at most two trailing '=' characters and passes the rest on.
 */
#include "proto/base64url.h"

#include <array>

namespace {

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Reserves the padded length: four characters for each started group of three bytes.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(v >> shift) & 63]);
  }
  // One or two bytes may be left over. For "f" (0x66), v is 0x660000, which gives 25 ('Z') and 32
  // ('g'), followed by "==" when padding is on.
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::array<std::int8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> table;
  // Every byte outside the alphabet maps to -1, so decode_unpadded refuses it.
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

// Decodes unpadded text; a length of 1 mod 4 or non-zero unused bits in the
// last character make the text non-canonical.
std::optional<Bytes> decode_unpadded(std::string_view text, const std::array<std::int8_t, 256>& table) {
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) {
      wipe_bytes(out);
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Each full byte is taken from the top of the accumulator and only the leftover bits are
      // kept, so acc holds at most 12 bits before a push.
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The leftover bits must be zero. "Zg" leaves 1632 & 15 = 0 and decodes to "f", while "Zh"
  // leaves 1 and is refused.
  if (acc != 0) {
    wipe_bytes(out);
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlAlphabet, false); }

std::optional<Bytes> base64url_decode(std::string_view text) {
  static const auto table = reverse_table(kUrlAlphabet);
  return decode_unpadded(text, table);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStdAlphabet, true); }

std::optional<Bytes> base64_decode(std::string_view text) {
  static const auto table = reverse_table(kStdAlphabet);
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_unpadded(text.substr(0, text.size() - pad), table);
}
