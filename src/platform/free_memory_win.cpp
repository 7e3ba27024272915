// Windows: the C runtime's heap gives its free pages back to the system.
#include "platform/free_memory.hpp"

#include <malloc.h>

namespace mv::platform {

void ReturnFreeMemory() { _heapmin(); }

}  // namespace mv::platform
