// Changing the test process's own environment, which the code under test
// reads (proxy variables, KIV_CONFIG_DIR). Names and values are UTF-8. Not
// safe while another thread reads the environment.
#pragma once

#include <string>

namespace kivtest {

void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

}  // namespace kivtest
