/*
 * Gives each error code's own message unchanged, for both code kinds.
 */
#include "platform/error_text.h"

std::string system_error_text(const std::error_code& error) { return error.message(); }

std::string system_error_text(const boost::system::error_code& error) { return error.message(); }
