// The standard reason phrase of an HTTP status code. Pure; safe from any thread.
#pragma once

#include <string_view>

// "Not Found" for 404; empty for a code without a standard phrase.
std::string_view http_reason_phrase(long status);
