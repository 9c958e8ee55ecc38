#include <openssl/crypto.h>

#include "cli/cli.h"
#include "platform/command_line.h"
#include "platform/startup.h"

int main(int argc, char** argv) {
  prepare_process();
  // OpenSSL's configuration file is read by the TLS set-up (http/tls), not at
  // every start: `kiv token` with a current proxy hashes, but never speaks TLS.
  // No clean-up at exit either: the process's memory goes with it, and the
  // clean-up would touch pages of OpenSSL that such a `kiv token` never used.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
  // On Windows the arguments come from the system's whole command line, as UTF-8.
  return cli_main(command_line_arguments(argc, argv));
}
