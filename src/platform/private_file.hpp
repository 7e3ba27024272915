// Small files readable and writable by their owner only (mode 0600), such as the app-data
// file, which holds credentials. A path may be a symbolic link (to a file kept elsewhere):
// the file it ends at is read, replaced and kept beside, and the link stays a link.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace mv::platform {

// Opens `path` for reading and writing, creating it with mode 0600 when it does not exist,
// narrows a wider mode to 0600, and returns its whole content. No handle stays open. A path
// that is no regular file once links are followed (a FIFO, a device, a directory) is
// refused ("open <path>: not a regular file (a FIFO)"), and so is a file of more than
// `maxSize` bytes ("read <path>: file larger than 16 MiB"): reading either could wait or go
// on for ever. A refused file is left as it is.
Result<std::string> OpenPrivateFile(const std::string& path,
                                    std::size_t maxSize = std::numeric_limits<std::size_t>::max());

// Replaces the content of the file `path` names with `content` all at once: the bytes go to
// a new file (mode 0600) in that file's directory, reach the disk, and then take its name.
// A failure at any step, or the process dying in the middle, leaves the old file as it was.
Result<void> ReplacePrivateFile(const std::string& path, std::string_view content);

// Writes `content` to a new file (mode 0600, on disk before this returns) beside the file
// `path` names, called as that file with `suffix` added, or with "-1", "-2" ... added too
// when that name is taken: an existing file is never replaced. Returns the new file's path.
Result<std::string> KeepPrivateCopy(const std::string& path, std::string_view suffix,
                                    std::string_view content);

}  // namespace mv::platform
