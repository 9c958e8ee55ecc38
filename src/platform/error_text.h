// The system's text for an error code, as every message the user reads
// carries it: UTF-8, on one line. Linux and macOS give the code's own
// message() unchanged. Windows takes the system's texts from FormatMessageW
// (in the user's language) rather than the ANSI code page that the C++
// library and Boost use there, and gives every text on one line without its
// line end or final full stop, as those libraries do. Safe from any thread.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <system_error>

std::string system_error_text(const std::error_code& error);
// Boost's codes (Asio, Beast, Boost.URL), including a std::error_code carried in one.
std::string system_error_text(const boost::system::error_code& error);
