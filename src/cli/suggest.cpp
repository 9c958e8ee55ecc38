/*
 * Decodes both texts into Unicode scalar values, with each bad byte replaced by U+FFFD, and
 * computes the Jaro similarity on those values; similar_candidates scores every candidate this
 * way, keeps the scores above 0.7 and stable-sorts them in ascending order, so the best one comes
 * last.
 */
#include "cli/suggest.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at `pos`; returns its length, or 0 for an invalid sequence.
std::size_t decode_one(std::string_view text, std::size_t pos, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  // The high bits of the lead byte give the sequence length; a continuation byte or an unused lead
  // gives 0.
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > text.size()) return 0;
  if (len == 1) {
    out = lead;
    return 1;
  }
  char32_t value = lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(pos + i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, values beyond the Unicode range and surrogates, as UTF-8 requires.
  if (value < kMin[len] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  out = value;
  return len;
}

std::u32string decode_lossy(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    std::size_t len = decode_one(text, pos, c);
    out.push_back(len ? c : kReplacement);
    // An invalid sequence yields one replacement and a one-byte step, so the bytes after it are
    // decoded again on their own.
    pos += len ? len : 1;
  }
  return out;
}

}  // namespace

double jaro_similarity(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = decode_lossy(a_text);
  const std::u32string b = decode_lossy(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;

  // Characters match only within max length / 2 - 1 positions; for martha and marhta that window
  // is 2, which gives 6 matches.
  std::size_t range = std::max(a.size(), b.size()) / 2;
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t low = i > range ? i - range : 0;
    std::size_t high = std::min(b.size(), i + range + 1);
    for (std::size_t j = low; j < high; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;

  std::size_t transpositions = 0;
  std::size_t j = 0;
  // Walks the matched characters of both texts in order; both sides have the same number of
  // matches, so j never runs past b.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  // Each swapped pair is counted twice: in martha and marhta, t and h are out of place, giving 1
  // transposition, so the result is (1 + 1 + 5/6) / 3 = 0.944.
  transpositions /= 2;
  double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          static_cast<double>(matches - transpositions) / m) /
         3.0;
}

std::vector<std::string> similar_candidates(std::string_view typed, const std::vector<std::string_view>& candidates) {
  std::vector<std::pair<double, std::string_view>> scored;
  for (std::string_view candidate : candidates) {
    double score = jaro_similarity(typed, candidate);
    if (score > 0.7) scored.emplace_back(score, candidate);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (const auto& [score, candidate] : scored) out.emplace_back(candidate);
  return out;
}
