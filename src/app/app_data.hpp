// A string-to-string store bound to one file: the whole map lives in memory, is read once when
// the store is opened, and is written back whole after changes by a writer thread of its own,
// so that a slow disk never holds up the thread that changes it. A task that must not go on
// before its change is on disk (a credential or a setting the user is told has been saved)
// waits for the writer without holding its thread up.
#pragma once

#include "base/error.hpp"
#include "base/json_record.hpp"
#include "base/loop.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mv {

// Replaces the file at `path` with `content`; the store's default writes it atomically to
// disk (platform::ReplacePrivateFile). Tests hand in their own to hold or watch the writer.
using AppDataWriteFn = std::function<Result<void>(const std::string& path, std::string_view content)>;

// Looks at one member as the file is opened: an error says that its text is damaged (a
// record that no longer decodes).
using AppDataMemberCheck = std::function<Result<void>(std::string_view key, std::string_view value)>;

// The largest app-data file that is read. The file holds a few kilobytes; one far larger is
// not the store's, and reading it whole could take the process's memory.
inline constexpr std::size_t kMaxAppDataSize = std::size_t{16} << 20;

class AppData {
 public:
  // Use OpenAppData or OpenAppDataFile. An empty `write` is the atomic file replacement.
  explicit AppData(std::string fileName, AppDataWriteFn write = {});
  // Waits for the last pending save (Flush) and ends the writer.
  ~AppData();
  AppData(const AppData&) = delete;
  AppData& operator=(const AppData&) = delete;

  std::optional<std::string> Get(std::string_view key) const;
  // Each of these changes the map and returns at once; the writer then saves the file. Saves
  // keep the order of the changes: several may go to the file as one write of the newest
  // map, but the file never goes back to an older map after a newer one.
  void Put(std::string_view key, std::string_view value);
  void Del(std::string_view key);  // a missing key is no error
  void Clean();

  // Returns once every change made before the call has been saved (or its save has failed
  // and been logged). Called before the process ends, since pending changes die with it.
  void Flush();
  // The same for a task: it resumes on its own executor once every change made before the
  // call has been saved, with the result of the save that wrote them (the error of a failed
  // one: the map keeps the changes, and a later save writes them). The task's thread goes on
  // meanwhile. The writer hands the result over through that executor, so the store must be
  // destroyed (which ends the writer) before the executor's context.
  awaitable<Result<void>> Saved();

  // The full path of the backing file.
  const std::string FileName;

 private:
  friend Result<std::unique_ptr<AppData>> OpenAppDataFile(std::string path, AppDataWriteFn write,
                                                           AppDataMemberCheck check);

  // Someone waiting in Saved for the changes up to `upTo`; `done` hands the result over to
  // that task's executor.
  struct SaveWaiter {
    std::uint64_t upTo;
    std::move_only_function<void(Result<void>)> done;
  };

  // Marks the map changed and wakes the writer. Under `lock`.
  void changed();
  // The writer thread: saves the newest map while changes are pending; after `closing`,
  // saves what is left and ends. A failed save is logged and the file keeps its previous
  // content; the map keeps the change, and the next save that works writes it all.
  void writeLoop();

  const AppDataWriteFn write_;
  // Guards the map and the counters below; never held while the file is written.
  mutable std::mutex lock;
  std::condition_variable wake_;   // the writer: a change, or closing
  std::condition_variable saved_;  // Flush: a save finished
  StringMap data;
  std::uint64_t changes_ = 0;  // changes made so far
  std::uint64_t saved_changes_ = 0;  // changes that the last finished save included
  Result<void> lastSave_;  // how that save went
  std::vector<SaveWaiter> waiters_;  // in the order they came
  bool closing_ = false;
  std::thread writer_;  // last: started once everything above exists
};

// The store of application `name`: the file "." + name + ".conf" in the user's home directory.
Result<std::unique_ptr<AppData>> OpenAppData(std::string_view name, AppDataMemberCheck check = {});

// The store over the file at `path`, created empty (owner-only) if it does not exist; a
// wider mode is narrowed to owner-only. A symbolic link is followed: saves replace the file
// it ends at, in that file's directory. A path that is no regular file, or a file over
// kMaxAppDataSize, is an error and is left as it is.
//
// The first JSON value is read and anything after it ignored. A file that does not decode,
// or a member that `check` finds damaged, is logged ("decode appdata error: %s", one line
// for the file and one naming each member), kept as it was beside the file under its name
// with ".damaged-<unix time>" added (logged "damaged appdata file kept as %s"), and the
// store opens with what decoded: the members that are strings (none when the text is not a
// well-formed JSON object), damaged records included. That map is saved over the file at
// once. When the copy cannot be made the open fails, so that nothing is overwritten.
// `write` as for AppData.
Result<std::unique_ptr<AppData>> OpenAppDataFile(std::string path, AppDataWriteFn write = {},
                                                 AppDataMemberCheck check = {});

// The file's content for `data`: compact JSON, keys in byte order, a line feed at the end.
std::string EncodeAppData(const StringMap& data);

}  // namespace mv
