// Makes chosen renames and removals of a piece of code fail in the kernel itself, for the
// failures a test cannot arrange with files alone: a rename that fails right after another
// rename in the same directory succeeded, or a removal that fails where a running program
// would keep its file. The code runs in a child process under a seccomp filter that stops at
// each rename and unlink; a thread of that process is shown the call and answers with an
// error number or lets the call proceed. The files are real, so the caller sees the result.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace mvtest {

struct FsCall {
  bool rename = false;  // else a removal
  std::string path;     // the file renamed or removed
  std::string to;       // a rename's new name
};

// An error number to fail the call with, or 0 to let it proceed. It runs on another thread
// while the code under test waits for the answer.
using FsFault = std::function<int(const FsCall&)>;

struct FaultRun {
  enum Outcome { done, unsupported, crashed } outcome = crashed;
  std::string text;  // what `body` returned; else why it did not run or how it ended
};

// Runs `body` in a forked child under `fault`. The calling process must be single-threaded.
FaultRun RunWithFsFaults(const std::function<std::string()>& body, const FsFault& fault);

// Runs `body` in a forked child for which `dir` takes no new entry and gives none up. Root
// writes past permission bits, so for root `dir` is bound read-only over itself in a mount
// namespace of the child's own, which nothing outside sees; for others the directory's
// write permission is taken away, and given back once the child has ended. The calling
// process must be single-threaded.
FaultRun RunWithReadOnlyDir(const std::filesystem::path& dir,
                            const std::function<std::string()>& body);

}  // namespace mvtest
