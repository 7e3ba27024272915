#include "platform/console.hpp"

namespace mv::platform {

void UseParentConsole() {}

}  // namespace mv::platform
