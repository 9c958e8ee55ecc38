// The Codex config.toml editor. toml++ parses and validates the file and
// gives each entry's source position; the edit itself splices text, so every
// byte outside the entries it changes stays as it was (comments, order and
// layout included). Free of the program's error type so it can be fuzzed on
// its own; thread-safe (no shared state).
#pragma once

#include <string>
#include <string_view>

struct CodexEdit {
  enum class Outcome {
    Edited,             // text holds the new file
    InvalidToml,        // detail holds the parser's message
    ProvidersNotTable,  // model_providers is a value other than a table
    Unsafe,             // the splice would not give the intended document; nothing to write
  };
  Outcome outcome = Outcome::Edited;
  std::string text;
  std::string detail;
  bool removed_profile_table = false;      // an old [profiles.velmora] went away
  bool removed_profile_selection = false;  // an old `profile = "velmora"` went away
};

// config.toml's text with the old profile forms removed and
// model_providers.velmora set to the one in provider_block (a TOML text that
// holds [model_providers.velmora] and its auth table).
CodexEdit edit_codex_config(std::string_view text, std::string_view provider_block);

// Whether the text is valid TOML with a model_providers.velmora table (a
// mention in a comment or a string doesn't count).
bool codex_has_velmora_provider(std::string_view text);
