/*
 * Ignores argc and argv and splits the text GetCommandLineW returns, turning each UTF-16 argument
 * into UTF-8 with unpaired surrogates kept.
 */
#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/win32.h"
#include "text.h"

std::vector<std::string> command_line_arguments(int, char**) {
  const wchar_t* line = ::GetCommandLineW();
  const std::wstring_view text = line != nullptr ? std::wstring_view(line) : std::wstring_view();
  std::vector<std::string> args;
  for (const std::u16string& arg :
       split_command_line(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()))) {
    args.push_back(utf16_to_utf8(arg, UnpairedSurrogate::Keep));
  }
  // An empty command line still names the program.
  if (args.empty()) args.push_back(path_text(executable_path().value_or("kiv.exe")));
  return args;
}
