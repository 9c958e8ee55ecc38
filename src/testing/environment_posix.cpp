/*
 * Sets and removes variables through POSIX setenv and unsetenv; setenv's last argument 1
 * overwrites any existing value.
 */
#include <cstdlib>

#include "testing/environment.h"

namespace kivtest {

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace kivtest
