#include "platform/cgroup.h"

namespace {

// The cgroup path of one line "{id}:{controllers}:{path}" when the line is the
// unified hierarchy's (id 0, no controllers) or v1's systemd one; else empty.
std::string_view systemd_cgroup_path(std::string_view line) {
  const std::size_t first = line.find(':');
  if (first == std::string_view::npos) return {};
  const std::size_t second = line.find(':', first + 1);
  if (second == std::string_view::npos) return {};
  const std::string_view id = line.substr(0, first);
  const std::string_view controllers = line.substr(first + 1, second - first - 1);
  const bool unified = id == "0" && controllers.empty();
  if (!unified && controllers != "name=systemd") return {};
  return line.substr(second + 1);
}

}  // namespace

bool cgroup_names_unit(std::string_view cgroup_text, std::string_view unit) {
  while (!cgroup_text.empty()) {
    const std::size_t end = cgroup_text.find('\n');
    const std::string_view line = cgroup_text.substr(0, end);
    cgroup_text = end == std::string_view::npos ? std::string_view() : cgroup_text.substr(end + 1);
    const std::string_view path = systemd_cgroup_path(line);
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos && path.substr(slash + 1) == unit) return true;
  }
  return false;
}
