// The program's own command line, and the quoting that carries arguments to
// a Windows child process.
//
// Windows hands a program its whole command line as one UTF-16 text; it is
// split by the C runtime's rules:
// - the program's name comes first: up to the first space or tab outside
//   quotes, every quote only switching quoting on or off (no escapes);
// - then arguments, separated by runs of spaces and tabs outside quotes;
// - a quote switches quoting on or off; inside quotes two quotes in a row are
//   one literal quote;
// - backslashes are literal unless a quote follows them: then each pair is one
//   backslash, and an odd one left over makes the quote literal.
// Pure functions unless said otherwise; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The arguments of a Windows command line, the program's name first; an empty
// line gives none.
std::vector<std::u16string> split_command_line(std::u16string_view line);

// The command line that split_command_line turns back into the program's
// name and then `args`: the name in quotes (a Windows file name holds none),
// each argument quoted when it is empty or holds a space or a tab, its
// quotes and the backslashes before them escaped.
std::u16string join_command_line(std::u16string_view program, const std::vector<std::u16string>& args);

// The process's arguments as UTF-8 texts, the program first. On Windows they
// come from the system's whole command line (argc and argv are not used), and
// an unpaired surrogate keeps a form that no UTF-8 check accepts, so the
// command-line parser refuses it as invalid text; elsewhere they are argv.
std::vector<std::string> command_line_arguments(int argc, char** argv);
