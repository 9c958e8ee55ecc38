// Fuzzes the Hermes config.yaml editor: it never crashes, a second edit of its
// own output changes nothing, a byte-order mark stays, and a file without the
// provider loses no line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "setup/hermes_edit.h"

namespace {

std::string_view strip_eol(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Every line of `before` but the skipped one appears in `after`, in order.
bool lines_kept(std::string_view before, std::string_view after, std::string_view skipped_prefix) {
  std::vector<std::string_view> out = split_lines(after);
  std::size_t at = 0;
  for (std::string_view line : split_lines(before)) {
    if (!skipped_prefix.empty() && line.starts_with(skipped_prefix)) {
      skipped_prefix = {};  // only the first header line may be rewritten
      continue;
    }
    while (at < out.size() && strip_eol(out[at]) != strip_eol(line)) ++at;
    if (at == out.size()) return false;
    ++at;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const HermesBlockValues values{"\"http://127.0.0.1:47821/v1\"", "\"/usr/bin/kiv token\"", 131072};
  HermesEdit edit = edit_hermes_config(text, values);
  if (edit.outcome == HermesEdit::Outcome::OneLineProviders || edit.outcome == HermesEdit::Outcome::SequenceProviders) {
    return 0;
  }
  if (edit.text.find(HERMES_BLOCK_START) == std::string::npos) std::abort();
  HermesEdit again = edit_hermes_config(edit.text, values);
  if (again.outcome != HermesEdit::Outcome::Replaced || again.text != edit.text) std::abort();
  // A byte-order mark stays in front; the lines after it are compared.
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  const bool has_bom = text.starts_with(bom);
  if (has_bom != std::string_view(edit.text).starts_with(bom)) std::abort();
  const std::string_view before = text.substr(has_bom ? bom.size() : 0);
  const std::string_view after = std::string_view(edit.text).substr(has_bom ? bom.size() : 0);
  if (text.find("velmora") == std::string_view::npos && !lines_kept(before, after, "providers:")) {
    std::abort();
  }
  return 0;
}
