// Fuzz entry: every relay record and the text map read from arbitrary bytes.
// Any outcome is fine except a crash, a hang or an error without a position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/json.h"
#include "proto/records.h"

namespace {

template <class R>
void check(const proto::json::ReadResult<R>& r) {
  if (!r && r.error().text.find(" at line ") == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check(read_device_registered(body));
  check(read_account_view(body));
  check(read_issuer_keys(body));
  check(read_issuer_key_info(body));
  check(read_credential_response(body));
  check(read_api_error(body));
  std::size_t pairs = 0;
  const auto map = proto::json::read_text_map(body, [&](std::string&&, std::string&&) { ++pairs; });
  if (!map && map.error().text.find(" at line ") == std::string::npos) std::abort();
  return 0;
}
