#include <openssl/crypto.h>

#include "cli/cli.h"
#include "platform/startup.h"

int main(int argc, char** argv) {
  prepare_process();
  // OpenSSL's configuration file is read by the TLS set-up (http/tls), not at
  // every start: `kiv token` with a current proxy hashes, but never speaks TLS.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  return cli_main(argc, argv);
}
