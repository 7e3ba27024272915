// Giving freed heap memory back to the system.
#pragma once

namespace mv::platform {

// Returns the heap's free pages to the system. The allocator keeps them otherwise: a
// process that once held many connections would stay at its peak size.
void ReturnFreeMemory();

}  // namespace mv::platform
