/*
 * Reads /proc/self/cgroup whole and checks that it names the unit; an unopenable file means false.
 */
#include <fstream>
#include <iterator>
#include <string>

#include "platform/cgroup.h"

bool in_systemd_unit(std::string_view unit) {
  std::ifstream file("/proc/self/cgroup", std::ios::binary);
  if (!file) return false;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return cgroup_names_unit(text, unit);
}
