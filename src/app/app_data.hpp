// A string-to-string store bound to one file: the whole map lives in memory, is read once when
// the store is opened, and is written back whole after every change.
#pragma once

#include "base/error.hpp"
#include "base/json_record.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mv {

class AppData {
 public:
  // Use OpenAppData or OpenAppDataFile.
  explicit AppData(std::string fileName) : FileName(std::move(fileName)) {}
  AppData(const AppData&) = delete;
  AppData& operator=(const AppData&) = delete;

  std::optional<std::string> Get(std::string_view key) const;
  // Each of these changes the map and then saves the file.
  void Put(std::string_view key, std::string_view value);
  void Del(std::string_view key);  // a missing key is no error
  void Clean();

  // The full path of the backing file.
  const std::string FileName;

 private:
  friend Result<std::unique_ptr<AppData>> OpenAppDataFile(std::string path);

  // Writes the whole map to FileName. A failure is logged and the file keeps its previous
  // content; the map keeps the change, and the next save that works writes it all.
  void save();

  // One lock for the map and the file, taken for the whole of every operation (reads
  // included), so changes reach the file one at a time in the order they were made.
  mutable std::mutex lock;
  StringMap data;
};

// The store of application `name`: the file "." + name + ".conf" in the user's home directory.
Result<std::unique_ptr<AppData>> OpenAppData(std::string_view name);

// The store over the file at `path`, created empty (owner-only) if it does not exist. A file
// that does not decode is logged ("decode appdata error: %s") and opens with the members that
// are strings (none when the text is not well-formed JSON); the first JSON value is read and
// anything after it ignored.
Result<std::unique_ptr<AppData>> OpenAppDataFile(std::string path);

// The file's content for `data`: compact JSON, keys in byte order, a line feed at the end.
std::string EncodeAppData(const StringMap& data);

}  // namespace mv
