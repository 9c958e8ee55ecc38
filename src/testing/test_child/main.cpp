// The child program of the process runner's own tests, the same on every
// system: runs its arguments as steps, in order.
//   cat            copies standard input to standard output
//   print TEXT     writes TEXT to standard output; error TEXT to standard error
//   error-bytes N  writes N bytes "e" to standard error
//   env NAME       writes NAME's value, or "unset"
//   sleep SECONDS  waits
//   exit N         ends with status N
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (step == "cat") {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
        (void)write_standard_stream(1, std::string_view(buffer, n));
      }
      continue;
    }
    ++i;
    if (step == "print") {
      (void)write_standard_stream(1, value);
    } else if (step == "error") {
      (void)write_standard_stream(2, value);
    } else if (step == "error-bytes") {
      (void)write_standard_stream(2, std::string(std::strtoul(value.c_str(), nullptr, 10), 'e'));
    } else if (step == "env") {
      (void)write_standard_stream(1, process_env(value.c_str()).value_or("unset"));
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::seconds(std::atoi(value.c_str())));
    } else if (step == "exit") {
      return std::atoi(value.c_str());
    } else {
      (void)write_standard_stream(2, "unknown step " + step + "\n");
      return 100;
    }
  }
  return 0;
}
