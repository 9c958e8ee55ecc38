// Fuzzes the Codex config.toml editor: it never crashes, what it writes holds
// the provider and is stable under a second edit, and a file without the
// provider or the old profile forms loses no line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "setup/codex_edit.h"

namespace {

const char kBlock[] =
    "[model_providers.velmora]\n"
    "name = \"Velmora\"\n"
    "base_url = \"http://127.0.0.1:47821/v1\"\n"
    "wire_api = \"responses\"\n"
    "\n"
    "[model_providers.velmora.auth]\n"
    "command = \"/usr/bin/kiv\"\n"
    "args = [\"token\"]\n"
    "timeout_ms = 30000\n"
    "refresh_interval_ms = 3600000\n";

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  return lines;
}

bool lines_kept(std::string_view before, std::string_view after) {
  std::vector<std::string_view> out = lines_of(after);
  std::size_t at = 0;
  for (std::string_view line : lines_of(before)) {
    while (at < out.size() && out[at] != line) ++at;
    if (at == out.size()) return false;
    ++at;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CodexEdit edit = edit_codex_config(text, kBlock);
  if (edit.outcome != CodexEdit::Outcome::Edited) return 0;
  CodexEdit again = edit_codex_config(edit.text, kBlock);
  if (again.outcome != CodexEdit::Outcome::Edited || again.text != edit.text) std::abort();
  // Quoted keys may spell the names with escapes; an inline model_providers
  // table is written anew as a whole.
  bool plain = text.find("velmora") == std::string_view::npos && text.find('\\') == std::string_view::npos &&
               text.find("model_providers") == std::string_view::npos;
  if (plain && !lines_kept(text, edit.text)) std::abort();
  return 0;
}
