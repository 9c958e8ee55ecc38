#include "platform/cgroup.h"

// Windows has no systemd, so no process of it runs in a unit.
bool in_systemd_unit(std::string_view) { return false; }
