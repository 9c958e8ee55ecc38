/*
 * Table test of cgroup_names_unit: each case is a cgroup file's text and whether it puts the
 * process in kiv-proxy.service, covering unified and v1 lines, near-miss names, deeper cgroups and
 * empty input.
 */
#include "platform/cgroup.h"

#include <gtest/gtest.h>

namespace {

TEST(CgroupNamesUnit, OnlySystemdsHierarchyWithTheUnitLast) {
  const std::string user = "/user.slice/user-1000.slice/user@1000.service";
  struct Case {
    const char* name;
    std::string text;
    bool in_unit;
  };
  // The v1 memory case is false although its path ends in the unit, since only the name=systemd
  // line counts and there the path is the root.
  const Case cases[] = {
      {"unified hierarchy", "0::" + user + "/app.slice/kiv-proxy.service\n", true},
      {"no line feed at the end", "0::" + user + "/kiv-proxy.service", true},
      {"v1 systemd hierarchy among controllers",
       "12:pids:" + user + "\n1:name=systemd:" + user + "/kiv-proxy.service\n0::/\n", true},
      {"a terminal's scope", "0::" + user + "/app.slice/app-org.gnome.Terminal.slice/vte-spawn-1.scope\n", false},
      {"another unit whose name ends the same", "0::" + user + "/app.slice/old-kiv-proxy.service\n", false},
      {"a cgroup below the unit's", "0::" + user + "/kiv-proxy.service/worker\n", false},
      {"a v1 controller's line is not systemd's", "4:memory:" + user + "/kiv-proxy.service\n1:name=systemd:/\n", false},
      {"a container's root", "0::/\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cgroup_names_unit(c.text, "kiv-proxy.service"), c.in_unit);
  }
}

}  // namespace
