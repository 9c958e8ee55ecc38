// libFuzzer entry for the credential token reader: any text must give a
// credential or MalformedCredential / UnknownPlan, and a credential that reads
// must encode to a token that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/base64url.h"
#include "proto/credential.h"

namespace {

void check(std::string_view text) {
  auto parsed = parse_credential_token(text);
  if (!parsed) {
    ProtoErrorKind kind = parsed.error().kind;
    if (kind != ProtoErrorKind::MalformedCredential && kind != ProtoErrorKind::UnknownPlan) std::abort();
    return;
  }
  auto again = parse_credential_token(encode_credential_token(*parsed));
  if (!again || !(*again == *parsed)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text);
  // The same bytes as a token's binary form, to reach the checks past base64url.
  check(std::string(kTokenPrefix) + base64url_encode(std::span<const std::uint8_t>(data, size)));
  return 0;
}
