// libFuzzer entry for the issuer key reader: any text, and any bytes taken as
// the key's DER, must give a key of the accepted form or one of its errors;
// a key that reads must survive verification and unblinding of arbitrary
// signatures without fault.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/base64url.h"
#include "proto/blind.h"

namespace {

void check(std::string_view text, std::span<const std::uint8_t> data) {
  auto key = issuer_public_key(text);
  if (!key) {
    ProtoErrorKind kind = key.error().kind;
    if (kind != ProtoErrorKind::MalformedCredential && kind != ProtoErrorKind::BlindSignature) std::abort();
    return;
  }
  if (key->modulus_size() < 256 || key->modulus_size() > 512 || (key->exponent != 3 && key->exponent != 65537)) {
    std::abort();
  }
  Bytes signature(key->modulus_size(), 0);
  for (std::size_t i = 0; i < signature.size() && i < data.size(); ++i) signature[i] = data[data.size() - 1 - i];
  Credential credential;
  credential.signature = signature;
  if (verify_credential(credential, *key)) std::abort();  // an arbitrary signature never verifies
  (void)unblind_signature(*key, signature, signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  check(std::string_view(reinterpret_cast<const char*>(data), size), bytes);
  check(base64url_encode(bytes), bytes);
  return 0;
}
