#include "setup/codex_edit.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>
#include <vector>

#include "setup/line_ends.h"

namespace {

using Path = std::vector<std::string>;

// One key/value statement: its absolute key path and the lines it spans (0-based).
struct Statement {
  Path path;
  std::size_t first_line = 0;
  std::size_t last_line = 0;
  const toml::node* value = nullptr;
};

struct Header {
  Path path;
  std::size_t line = 0;
};

// A byte range of the original text and what takes its place.
struct Splice {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string replacement;
};

bool has_prefix(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

class Document {
 public:
  explicit Document(std::string_view text) : text_(text) {
    line_starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') line_starts_.push_back(i + 1);
    }
    if (line_starts_.back() == text.size() && !text.empty()) line_starts_.pop_back();
    if (text.empty()) line_starts_.clear();
  }

  std::size_t line_count() const { return line_starts_.size(); }
  std::size_t line_begin(std::size_t line) const { return line_starts_[line]; }
  std::size_t line_end(std::size_t line) const {
    return line + 1 < line_starts_.size() ? line_starts_[line + 1] : text_.size();
  }
  std::string_view line(std::size_t line) const {
    return text_.substr(line_begin(line), line_end(line) - line_begin(line));
  }
  bool is_blank(std::size_t l) const { return line(l).find_first_not_of(" \t\r\n") == std::string_view::npos; }
  // The byte offset of a toml++ position (1-based line, 1-based column in code points).
  std::size_t offset(const toml::source_position& pos) const {
    std::size_t l = pos.line == 0 ? 0 : pos.line - 1;
    if (l >= line_starts_.size()) return text_.size();
    std::size_t at = line_starts_[l];
    // toml++ skips a byte-order mark without counting it as a column.
    if (l == 0 && text_.starts_with("\xEF\xBB\xBF")) at = 3;
    for (toml::source_index col = 1; col < pos.column && at < text_.size(); ++col) {
      ++at;
      while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  std::vector<std::size_t> line_starts_;
};

void collect_statements(const toml::table& table, Path& path, std::vector<Statement>& out);

void collect_value(const toml::key& key, const toml::node& node, Path& path, std::vector<Statement>& out) {
  path.emplace_back(key.str());
  const toml::table* table = node.as_table();
  const toml::array* array = node.as_array();
  if (table != nullptr && !table->is_inline()) {
    collect_statements(*table, path, out);
  } else if (array != nullptr && !array->empty() && array->is_array_of_tables() &&
             !array->front().as_table()->is_inline()) {
    for (const toml::node& element : *array) collect_statements(*element.as_table(), path, out);
  } else {
    std::size_t first = key.source().begin.line;
    std::size_t last = node.source().end.line;
    out.push_back({path, first == 0 ? 0 : first - 1, last == 0 ? 0 : last - 1, &node});
  }
  path.pop_back();
}

void collect_statements(const toml::table& table, Path& path, std::vector<Statement>& out) {
  for (auto&& [key, node] : table) collect_value(key, node, path, out);
}

// Decodes a basic-string key body (after the opening quote); returns the end index.
std::optional<std::size_t> read_basic_key(std::string_view s, std::size_t i, std::string& out) {
  while (i < s.size() && s[i] != '"') {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    char e = s[i++];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case 'e':
        out += '\x1b';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'u':
      case 'U': {
        std::size_t n = e == 'u' ? 4 : 8;
        if (i + n > s.size()) return std::nullopt;
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < n; ++k) {
          char h = s[i + k];
          int d = h >= '0' && h <= '9'   ? h - '0'
                  : h >= 'a' && h <= 'f' ? h - 'a' + 10
                  : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                         : -1;
          if (d < 0) return std::nullopt;
          cp = cp * 16 + static_cast<std::uint32_t>(d);
        }
        i += n;
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | (cp >> 18));
          out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        break;
      }
      default:
        return std::nullopt;
    }
  }
  if (i >= s.size()) return std::nullopt;
  return i + 1;
}

void skip_blanks(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// One part of a key (bare, basic-quoted or literal-quoted) starting at i;
// moves i past it.
std::optional<std::string> read_key_part(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return std::nullopt;
  std::string part;
  if (s[i] == '"') {
    auto end = read_basic_key(s, i + 1, part);
    if (!end) return std::nullopt;
    i = *end;
  } else if (s[i] == '\'') {
    std::size_t close = s.find('\'', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    part = std::string(s.substr(i + 1, close - i - 1));
    i = close + 1;
  } else {
    std::size_t start = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '-')) ++i;
    if (i == start) return std::nullopt;
    part = std::string(s.substr(start, i - start));
  }
  return part;
}

// A dotted key starting at i (blanks around its dots allowed); moves i past it.
std::optional<Path> read_dotted_key(std::string_view s, std::size_t& i) {
  Path path;
  for (;;) {
    skip_blanks(s, i);
    std::optional<std::string> part = read_key_part(s, i);
    if (!part) return std::nullopt;
    path.push_back(std::move(*part));
    skip_blanks(s, i);
    if (i >= s.size() || s[i] != '.') return path;
    ++i;
  }
}

// The key path of a table header line ("[a.b]" or "[[a.b]]"), or none.
std::optional<Path> header_path(std::string_view line) {
  std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos || line[i] != '[') return std::nullopt;
  ++i;
  if (i < line.size() && line[i] == '[') ++i;
  std::optional<Path> path = read_dotted_key(line, i);
  if (!path || i >= line.size() || line[i] != ']') return std::nullopt;
  return path;
}

// Inline tables are written anew by toml++ (they hold one line, and only the
// entry inside them changes); the bytes around the value stay.
std::string format_inline(const toml::table& table) {
  toml::table wrapper;
  wrapper.insert("x", table);
  std::ostringstream os;
  os << toml::toml_formatter{wrapper, toml::format_flags::none};
  std::string text = os.str();
  std::size_t eq = text.find(" = ");
  return eq == std::string::npos ? text : text.substr(eq + 3);
}

// The provider as one inline table, its keys in the block's order (toml++
// keeps a table's keys sorted) and each value spelled as the block spells
// it. None when a key would need quotes.
std::optional<std::string> inline_in_block_order(const Document& block, const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [key, node] : table) entries.emplace_back(&key, &node);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const toml::source_position& pa = a.first->source().begin;
    const toml::source_position& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  std::string out = "{ ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string_view key = entries[i].first->str();
    bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
    if (!bare) return std::nullopt;
    if (i > 0) out += ", ";
    out += std::string(key) + " = ";
    if (const toml::table* sub = entries[i].second->as_table()) {
      std::optional<std::string> inner = inline_in_block_order(block, *sub);
      if (!inner) return std::nullopt;
      out += *inner;
    } else {
      const std::size_t from = block.offset(entries[i].second->source().begin);
      const std::size_t to = block.offset(entries[i].second->source().end);
      if (from >= to) return std::nullopt;
      out += block.text().substr(from, to - from);
    }
  }
  return out + " }";
}

class Editor {
 public:
  Editor(std::string_view text, const toml::table& root) : doc_(text), eol_(file_line_end(text)) {
    Path path;
    collect_statements(root, path, statements_);
    std::vector<bool> in_statement(doc_.line_count(), false);
    for (const Statement& s : statements_) {
      for (std::size_t l = s.first_line; l <= s.last_line && l < in_statement.size(); ++l) in_statement[l] = true;
    }
    for (std::size_t l = 0; l < doc_.line_count(); ++l) {
      if (in_statement[l]) continue;
      if (auto path = header_path(doc_.line(l))) headers_.push_back({std::move(*path), l});
    }
    removed_.assign(doc_.line_count(), false);
  }

  // Marks every statement and header section under prefix for removal; gives
  // the line of the first removed header, if any.
  std::optional<std::size_t> remove_subtree(const Path& prefix) {
    std::vector<bool> marked(doc_.line_count(), false);
    std::optional<std::size_t> first_header;
    for (const Statement& s : statements_) {
      if (has_prefix(s.path, prefix)) mark(marked, s.first_line, s.last_line);
    }
    for (std::size_t h = 0; h < headers_.size(); ++h) {
      if (!has_prefix(headers_[h].path, prefix)) continue;
      std::size_t begin = headers_[h].line;
      std::size_t next = h + 1 < headers_.size() ? headers_[h + 1].line : doc_.line_count();
      std::size_t last = begin;
      for (const Statement& s : statements_) {
        if (s.first_line > begin && s.first_line < next) last = std::max(last, s.last_line);
      }
      mark(marked, begin, last);
      if (!first_header) first_header = begin;
    }
    join_blank_gaps(marked);
    for (std::size_t l = 0; l < marked.size(); ++l) removed_[l] = removed_[l] || marked[l];
    return first_header;
  }

  void remove_statement(const Path& path) {
    for (const Statement& s : statements_) {
      if (s.path == path) mark(removed_, s.first_line, s.last_line);
    }
  }

  void replace_value(const Path& path, std::string replacement) {
    for (const Statement& s : statements_) {
      if (s.path != path) continue;
      const toml::source_region& src = s.value->source();
      splices_.push_back({doc_.offset(src.begin), doc_.offset(src.end), std::move(replacement)});
      return;
    }
  }

  // The text goes in with the file's line ends.
  void insert_at_line(std::size_t line, std::string_view text) {
    insert_line_ = line, insert_text_ = with_line_end(text, eol_);
  }
  void append(std::string_view text) { append_text_ = with_line_end(text, eol_); }

  std::string render() {
    tidy_blank_lines();
    std::vector<Splice> splices = splices_;
    for (std::size_t l = 0; l < removed_.size();) {
      if (!removed_[l]) {
        ++l;
        continue;
      }
      std::size_t end = l;
      while (end < removed_.size() && removed_[end]) ++end;
      std::string replacement;
      if (insert_line_ && *insert_line_ >= l && *insert_line_ < end) {
        replacement = std::move(insert_text_);
        insert_line_.reset();
      }
      splices.push_back({doc_.line_begin(l), doc_.line_end(end - 1), std::move(replacement)});
      l = end;
    }
    std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
    std::string out;
    std::size_t at = 0;
    const std::string_view text = doc_.text();
    for (const Splice& s : splices) {
      if (s.begin < at) continue;  // overlapping splices never come from one edit
      out.append(text.substr(at, s.begin - at));
      out += s.replacement;
      at = s.end;
    }
    out.append(text.substr(at));
    if (!append_text_.empty()) {
      // One blank line between the file's last line and the appended block.
      complete_line(out, eol_);
      const bool blank_before = out == "\n" || out == "\r\n" || out.ends_with("\n\n") || out.ends_with("\n\r\n");
      if (!out.empty() && !blank_before) out += eol_;
      out += append_text_;
    }
    return out;
  }

 private:
  static void mark(std::vector<bool>& marks, std::size_t first, std::size_t last) {
    for (std::size_t l = first; l <= last && l < marks.size(); ++l) marks[l] = true;
  }

  // Blank lines between two removed ranges of one entry go with them.
  void join_blank_gaps(std::vector<bool>& marked) const {
    std::optional<std::size_t> last_marked;
    for (std::size_t l = 0; l < marked.size(); ++l) {
      if (!marked[l]) continue;
      if (last_marked && *last_marked + 1 < l) {
        bool blanks = true;
        for (std::size_t g = *last_marked + 1; g < l; ++g) blanks = blanks && doc_.is_blank(g);
        if (blanks) mark(marked, *last_marked + 1, l - 1);
      }
      last_marked = l;
    }
  }

  // A removal that leaves two blank lines side by side takes one of them too,
  // except where the new block goes.
  void tidy_blank_lines() {
    for (std::size_t l = 0; l < removed_.size();) {
      if (!removed_[l]) {
        ++l;
        continue;
      }
      std::size_t end = l;
      while (end < removed_.size() && removed_[end]) ++end;
      bool inserting = insert_line_ && *insert_line_ >= l && *insert_line_ < end;
      bool blank_before = l == 0 || doc_.is_blank(l - 1);
      if (!inserting && blank_before && end < removed_.size() && doc_.is_blank(end)) removed_[end] = true;
      l = end + 1;
    }
  }

  Document doc_;
  std::string_view eol_;
  std::vector<Statement> statements_;
  std::vector<Header> headers_;
  std::vector<bool> removed_;
  std::vector<Splice> splices_;
  std::optional<std::size_t> insert_line_;
  std::string insert_text_;
  std::string append_text_;
};

void make_inline(toml::table& table) {
  table.is_inline(true);
  for (auto&& [key, node] : table) {
    if (auto* sub = node.as_table()) make_inline(*sub);
  }
}

std::string parse_error_detail(const toml::parse_error& e) {
  std::string detail(e.description());
  const auto& pos = e.source().begin;
  if (pos.line > 0) {
    detail += " (line " + std::to_string(pos.line) + ", column " + std::to_string(pos.column) + ")";
  }
  return detail;
}

// The edit gave the intended document: the provider as the block has it and
// the old profile forms gone.
bool edit_is_sound(std::string_view text, const toml::table& velmora) {
  try {
    toml::table result = toml::parse(text);
    const toml::table* providers = result["model_providers"].as_table();
    const toml::table* placed = providers ? (*providers)["velmora"].as_table() : nullptr;
    if (placed == nullptr || !(*placed == velmora)) return false;
    if (auto profile = result["profile"].value<std::string_view>(); profile && *profile == "velmora") return false;
    const toml::table* profiles = result["profiles"].as_table();
    return profiles == nullptr || !profiles->contains("velmora");
  } catch (const toml::parse_error&) {
    return false;
  }
}

// One `key = value` entry of an inline table as written: its byte range in
// the file (key through value) and its key's first part.
struct InlineEntry {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string first_key;
};

// The node a dotted key names inside a table, or null.
const toml::node* node_at(const toml::table& table, const Path& path) {
  const toml::node* node = nullptr;
  const toml::table* in = &table;
  for (const std::string& part : path) {
    if (in == nullptr) return nullptr;
    node = in->get(part);
    if (node == nullptr) return nullptr;
    in = node->as_table();
  }
  return node;
}

// The entries of an inline table read from the file: each key from the text,
// each value's end from toml++'s source position. None when the text can't be
// followed that way.
std::optional<std::vector<InlineEntry>> inline_entries(const Document& doc, const toml::table& table) {
  const std::string_view text = doc.text();
  const std::size_t close = doc.offset(table.source().end);
  std::size_t i = doc.offset(table.source().begin);
  if (i >= close || close > text.size() || text[i] != '{' || text[close - 1] != '}') return std::nullopt;
  std::vector<InlineEntry> entries;
  ++i;
  skip_blanks(text, i);
  if (i == close - 1) return entries;
  for (;;) {
    const std::size_t begin = i;
    std::optional<Path> key = read_dotted_key(text, i);
    if (!key || i >= close || text[i] != '=') return std::nullopt;
    const toml::node* value = node_at(table, *key);
    if (value == nullptr) return std::nullopt;
    const std::size_t value_begin = doc.offset(value->source().begin);
    const std::size_t value_end = doc.offset(value->source().end);
    if (value_begin <= i || value_end <= value_begin || value_end >= close) return std::nullopt;
    entries.push_back({begin, value_end, std::move(key->front())});
    i = value_end;
    skip_blanks(text, i);
    if (i == close - 1) return entries;
    if (text[i] != ',') return std::nullopt;
    ++i;
    skip_blanks(text, i);
  }
}

// An inline table's text with `entry` added as its last entry.
std::string append_inline_entry(std::string value, std::string_view entry) {
  std::size_t last = value.size() - 1;
  while (last > 0 && (value[last - 1] == ' ' || value[last - 1] == '\t')) --last;
  if (last == 1) return entry.empty() ? "{}" : "{ " + std::string(entry) + " }";
  if (!entry.empty()) value.insert(last, ", " + std::string(entry));
  return value;
}

// The text of an inline table with every velmora entry cut out (dotted ones
// such as `velmora.auth = {}` too, each with one of its commas) and `entry`
// added at its end, so the other entries keep their bytes. None when the
// table's text can't be followed entry by entry.
std::optional<std::string> splice_inline(const Document& doc, const toml::table& table, std::string_view entry) {
  std::optional<std::vector<InlineEntry>> entries = inline_entries(doc, table);
  if (!entries) return std::nullopt;
  const std::size_t begin = doc.offset(table.source().begin);
  std::string value(doc.text().substr(begin, doc.offset(table.source().end) - begin));
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  // From the last entry back, so the offsets of those before stay valid.
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    if (it->first_key != "velmora") continue;
    std::size_t from = it->begin - begin;
    const std::size_t to = it->end - begin;
    std::size_t after = to;
    while (is_blank(value[after])) ++after;
    if (value[after] == ',') {
      ++after;
      while (is_blank(value[after])) ++after;
      value.erase(from, after - from);
    } else {
      std::size_t before = from;
      while (before > 1 && is_blank(value[before - 1])) --before;
      if (value[before - 1] == ',') from = before - 1;
      value.erase(from, to - from);
    }
  }
  return append_inline_entry(std::move(value), entry);
}

// One attempt at the edit: with `keep_inline_bytes` the inline tables are
// spliced, without it they are written anew by toml++.
CodexEdit edit_once(std::string_view text, const toml::table& root, std::string_view provider_block,
                    const toml::table& block_velmora, bool keep_inline_bytes) {
  CodexEdit result;
  Editor editor(text, root);
  const Document doc(text);
  if (const toml::table* profiles = root["profiles"].as_table(); profiles && profiles->contains("velmora")) {
    result.removed_profile_table = true;
    if (profiles->is_inline()) {
      std::optional<std::string> spliced;
      if (keep_inline_bytes) spliced = splice_inline(doc, *profiles, "");
      if (!spliced) {
        toml::table copy = *profiles;
        copy.erase("velmora");
        spliced = format_inline(copy);
      }
      editor.replace_value({"profiles"}, std::move(*spliced));
    } else {
      editor.remove_subtree({"profiles", "velmora"});
    }
  }
  if (auto profile = root["profile"].value<std::string_view>(); profile && *profile == "velmora") {
    result.removed_profile_selection = true;
    editor.remove_statement({"profile"});
  }
  const toml::node* providers_node = root.get("model_providers");
  const toml::table* providers = providers_node ? providers_node->as_table() : nullptr;
  if (providers_node != nullptr && providers == nullptr) {
    result.outcome = CodexEdit::Outcome::ProvidersNotTable;
    return result;
  }
  if (providers != nullptr && providers->is_inline()) {
    // The provider is written the same way whichever path the other entries
    // take, and last, where a later edit cuts it out and puts it back as it was.
    toml::table velmora = block_velmora;
    make_inline(velmora);
    const std::string entry =
        "velmora = " + inline_in_block_order(Document(provider_block), block_velmora).value_or(format_inline(velmora));
    std::optional<std::string> spliced;
    if (keep_inline_bytes) spliced = splice_inline(doc, *providers, entry);
    if (!spliced) {
      toml::table copy = *providers;
      copy.erase("velmora");
      spliced = append_inline_entry(format_inline(copy), entry);
    }
    editor.replace_value({"model_providers"}, std::move(*spliced));
  } else {
    std::optional<std::size_t> at;
    if (providers != nullptr) at = editor.remove_subtree({"model_providers", "velmora"});
    if (at) {
      editor.insert_at_line(*at, provider_block);
    } else {
      editor.append(provider_block);
    }
  }
  result.text = editor.render();
  if (!edit_is_sound(result.text, block_velmora)) {
    result.outcome = CodexEdit::Outcome::Unsafe;
    result.text.clear();
  }
  return result;
}

}  // namespace

CodexEdit edit_codex_config(std::string_view text, std::string_view provider_block) {
  CodexEdit result;
  toml::table root;
  toml::table block;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    result.outcome = CodexEdit::Outcome::InvalidToml;
    result.detail = parse_error_detail(e);
    return result;
  }
  try {
    block = toml::parse(provider_block);
  } catch (const toml::parse_error& e) {
    result.outcome = CodexEdit::Outcome::Unsafe;
    result.detail = parse_error_detail(e);
    return result;
  }
  const toml::table* block_velmora = block["model_providers"]["velmora"].as_table();
  if (block_velmora == nullptr) {
    result.outcome = CodexEdit::Outcome::Unsafe;
    return result;
  }
  result = edit_once(text, root, provider_block, *block_velmora, true);
  if (result.outcome == CodexEdit::Outcome::Unsafe) {
    result = edit_once(text, root, provider_block, *block_velmora, false);
  }
  return result;
}

bool codex_has_velmora_provider(std::string_view text) {
  try {
    toml::table root = toml::parse(text);
    const toml::table* providers = root["model_providers"].as_table();
    return providers != nullptr && (*providers)["velmora"].as_table() != nullptr;
  } catch (const toml::parse_error&) {
    return false;
  }
}
