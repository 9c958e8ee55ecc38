#include <stdlib.h>

#include "testing/environment.h"
#include "text.h"

namespace kivtest {

namespace {

std::wstring wide(const std::string& text) {
  const std::u16string utf16 = utf8_to_utf16(text);
  return std::wstring(utf16.begin(), utf16.end());
}

}  // namespace

// The C runtime's copy (getenv) and the system's (GetEnvironmentVariableW)
// both change; an empty value removes the variable.
void set_env(const std::string& name, const std::string& value) {
  ::_wputenv_s(wide(name).c_str(), wide(value).c_str());
}
void unset_env(const std::string& name) { ::_wputenv_s(wide(name).c_str(), L""); }

}  // namespace kivtest
