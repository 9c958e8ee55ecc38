/*
 * Builds EndlessAnswer's server from a raw handler. Each connection waits for the request head,
 * sends the fixed head, then repeats the filler, adding every send to the counter shared with
 * sent().
 */
#include "testing/endless_answer.h"

#include <array>
#include <span>

namespace kivtest {

namespace {

// Reads until the end of the request's head (its body, if any, is left unread).
bool read_request_head(Socket socket) {
  std::array<char, 4096> chunk;
  std::string seen;
  while (seen.find("\r\n\r\n") == std::string::npos) {
    const std::ptrdiff_t n = receive_some(socket, chunk);
    if (n <= 0) return false;
    seen.append(chunk.data(), static_cast<std::size_t>(n));
    // Once past 8 KiB only the last four bytes are kept: enough to find a CRLFCRLF split across
    // reads, while an endless head can't grow memory.
    if (seen.size() > 8192) seen.erase(0, seen.size() - 4);
  }
  return true;
}

}  // namespace

std::string field_lines(std::string_view name, std::size_t bytes) {
  const std::string line = std::string(name) + ": " + std::string(66 - name.size() - 4, 'x') + "\r\n";
  std::string lines;
  while (lines.size() < bytes) lines += line;
  return lines;
}

EndlessAnswer::EndlessAnswer(std::string head, std::string filler, std::size_t total)
    : server([head = std::move(head), filler = std::move(filler), total, sent = sent_](Socket socket) {
        if (!read_request_head(socket) || !send_all(socket, head)) return;
        // The total is rounded up to whole fillers: total 100 with a 64-byte filler sends 128
        // bytes.
        for (std::size_t out = 0; out < total; out += filler.size()) {
          if (!send_all(socket, filler)) return;
          *sent += filler.size();
        }
      }) {}

}  // namespace kivtest
