// Placeholder until the module's sources land; delete when adding real sources.
#include "config/settings.hpp"
namespace dravik::config {
Settings read(int, char**) { return {}; }
}
