/*
 * Writes whole strings to stdout or stderr, flushing each time and clearing the stream's error
 * flag, so a failed write is dropped and later writes still run.
 */
#include "cli/output.h"

#include <cstdio>

namespace {

void write_all(std::FILE* stream, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  std::clearerr(stream);
}

}  // namespace

void write_stdout(std::string_view text) { write_all(stdout, text); }
void write_stderr(std::string_view text) { write_all(stderr, text); }
