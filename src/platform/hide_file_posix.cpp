#include "platform/hide_file.hpp"

namespace mv::platform {

// A name starting with a dot is already hidden from listings here.
Result<void> HideFile(const std::filesystem::path&) { return {}; }

}  // namespace mv::platform
