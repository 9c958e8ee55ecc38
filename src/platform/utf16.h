// Conversions between UTF-8, the program's text everywhere, and UTF-16, the
// text of the Windows API. Used at the platform boundary only. Pure functions;
// safe from any thread. Each result is reserved at its largest size up front,
// so converting a secret leaves no reallocated copy behind (the caller wipes
// the result).
#pragma once

#include <string>
#include <string_view>

// Ill-formed UTF-8 becomes U+FFFD, as utf8_lossy repairs it.
std::u16string utf8_to_utf16(std::string_view utf8);

// What becomes of a surrogate that has no partner.
enum class UnpairedSurrogate {
  Replace,  // U+FFFD
  Keep,     // its three-byte generalized UTF-8 form, which every UTF-8 check refuses
};

std::string utf16_to_utf8(std::u16string_view utf16, UnpairedSurrogate unpaired = UnpairedSurrogate::Replace);
