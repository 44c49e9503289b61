// toml++'s implementation, compiled once for every file that parses TOML.
#define TOML_IMPLEMENTATION 1
#include <toml++/toml.h>
