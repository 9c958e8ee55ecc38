#include <unistd.h>

#include <fstream>
#include <string>

#include "testing/memory.h"

namespace kivtest {

namespace {

// A "VmRSS:   1234 kB" line of /proc/self/status, in bytes.
std::optional<std::size_t> status_field(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(name + ":")) continue;
    return static_cast<std::size_t>(std::stoull(line.substr(name.size() + 1))) * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> resident_bytes() {
  // The second field of statm: resident pages; cheaper to read than status.
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0;
  std::size_t resident = 0;
  if (!(statm >> total >> resident)) return std::nullopt;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

bool restart_peak_resident() {
  // Writing 5 to clear_refs sets the peak (VmHWM) to the resident size now.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good() && status_field("VmHWM").has_value();
}

std::optional<std::size_t> peak_resident_bytes() { return status_field("VmHWM"); }

}  // namespace kivtest
