// System error texts reach pipes, the console and JSON answers as UTF-8 on
// one line, in whatever language the system speaks. The ctest run
// platform.error_texts_french repeats these under a French locale (wine takes
// it from LC_ALL), whose texts have accents that the ANSI code page would
// write as bytes that aren't UTF-8.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>

#include "platform/command_runner.h"
#include "platform/error_text.h"
#include "platform/file_lock.h"
#include "proto/utf8.h"
#include "testing/temp_dir.h"

namespace {

// Bytes outside printable ASCII as \xNN, so a failure shows what was there.
std::string shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Winsock's error for a connection to a loopback port where nobody listens:
// the port is bound (so no one else takes it) but not listening.
int refused_connection_error() {
  WSADATA data{};
  ::WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET bound = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  ::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int length = sizeof address;
  ::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length);
  const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const int result = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int error = result == 0 ? 0 : ::WSAGetLastError();
  ::closesocket(client);
  ::closesocket(bound);
  return error;
}

bool speaks_french() { return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_FRENCH; }

TEST(SystemErrorTextWindows, MessagesCarryTheSystemsTextAsOneUtf8Line) {
  const kivtest::TempDir dir("kiv-error-text");
  const int refused = refused_connection_error();
  ASSERT_EQ(refused, WSAECONNREFUSED);
  // A folder can't be opened as the lock's file: access denied.
  auto lock = lock_file_exclusive(dir.path());
  ASSERT_FALSE(lock.has_value());
  const std::string refused_text =
      system_error_text(boost::system::error_code(refused, boost::system::system_category()));
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"a refused connection, as Asio reports it", refused_text},
      {"the same code as a std::error_code", system_error_text(std::error_code(refused, std::system_category()))},
      {"a folder opened as a file", lock.error().message},
      {"a program that isn't there", run_command(nullptr, "kiv-no-such-program-here", {}).output},
      {"a code the system has no text for", system_error_text(std::error_code(0x2000'0001, std::system_category()))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ": " + shown(row.text));
    EXPECT_TRUE(is_valid_utf8(row.text));
    EXPECT_EQ(row.text.find_first_of("\r\n"), std::string::npos);
    ASSERT_FALSE(row.text.empty());
    EXPECT_NE(row.text.back(), '.');
    EXPECT_NE(row.text.back(), ' ');
  }
  // In French the texts have accents: "Connexion refusée" (wine), "... l'a
  // expressément refusée" (Windows), "Accès refusé".
  if (speaks_french()) {
    EXPECT_THAT(refused_text, testing::HasSubstr("refus\xC3\xA9")) << shown(refused_text);
    EXPECT_THAT(lock.error().message, testing::HasSubstr("\xC3\xA8s refus\xC3\xA9")) << shown(lock.error().message);
  }
}

}  // namespace
