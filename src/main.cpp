#include "cli/cli.h"
#include "platform/startup.h"

int main(int argc, char** argv) {
  prepare_process();
  return cli_main(argc, argv);
}
