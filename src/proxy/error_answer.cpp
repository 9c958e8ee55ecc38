/*
 * Builds the proxy's JSON error answers. json_error_response writes the error body through a
 * compact JSON writer and adds a single content-type header. internal_error_answer is its fixed
 * 500, and credential_failure_status turns an error kind into a status by the kind's position.
 */
#include "proxy/error_answer.h"

#include <array>

#include "proto/json.h"

ProxyAnswer json_error_response(std::uint16_t status, std::string_view error_type, std::string_view message) {
  proto::json::CompactWriter writer;
  writer.begin_object()
      .key("type")
      .string("error")
      .key("error")
      .begin_object()
      .key("type")
      .string(error_type)
      .key("message")
      .string(message)
      .end_object()
      .end_object();
  ProxyAnswer answer;
  answer.status = status;
  answer.headers.emplace_back("content-type", "application/json");
  answer.body = writer.take();
  return answer;
}

ProxyAnswer internal_error_answer() {
  return json_error_response(500, "api_error", "kiv's proxy hit an internal error.");
}

std::uint16_t credential_failure_status(ErrorKind kind) {
  // Indexed by the kind's position; every kind from DailyLimit's successor on is 503.
  static constexpr std::array<std::uint16_t, 8> kByPosition = {401, 503, 503, 503, 402, 402, 401, 429};
  // For example, position 4 reads 402, while position 8 or higher is past the table's eight
  // entries and gets 503.
  const auto position = static_cast<std::size_t>(kind);
  return position < kByPosition.size() ? kByPosition[position] : 503;
}
