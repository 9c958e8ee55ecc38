// toml++'s compiled part, built into the program (Debian ships it only as a
// shared library, which every start of the program would have to load).
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
