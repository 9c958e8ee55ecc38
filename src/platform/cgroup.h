// Which systemd unit this process belongs to, as the kernel's cgroup file
// tells it: systemd puts every process of a unit, and every process those
// start (also in a new session), into the unit's own cgroup. Safe from any
// thread.
#pragma once

#include <string_view>

// Whether the text of a /proc/{pid}/cgroup file puts that process in `unit`
// ("kiv-proxy.service"): the last component of its path in the unified
// hierarchy ("0::/…/kiv-proxy.service") or in cgroup v1's systemd hierarchy
// ("N:name=systemd:/…/kiv-proxy.service") is `unit` exactly. The other v1
// controllers' lines are not systemd's and don't count.
bool cgroup_names_unit(std::string_view cgroup_text, std::string_view unit);

// Whether this process runs in `unit` (cgroup_names_unit of /proc/self/cgroup).
// False when the file can't be read (macOS has none) and always on Windows.
bool in_systemd_unit(std::string_view unit);
