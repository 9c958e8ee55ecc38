// clang-format off
#include <windows.h>
#include <psapi.h>
// clang-format on

#include "testing/memory.h"

namespace kivtest {

std::optional<std::size_t> resident_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return std::nullopt;
  return counters.WorkingSetSize;
}

// The working set's peak can't be restarted: the watch samples instead.
bool restart_peak_resident() { return false; }
std::optional<std::size_t> peak_resident_bytes() { return std::nullopt; }

}  // namespace kivtest
