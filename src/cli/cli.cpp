#include "cli/cli.h"

#include <cstdio>

#include "config/app_env.h"

std::uint8_t cli_main(int, char**) {
  auto env = load_app_env();
  if (!env) {
    std::fprintf(stderr, "kiv: %s\n", env.error().text().c_str());
    return env.error().exit_status();
  }
  return 0;
}
