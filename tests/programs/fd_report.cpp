// Writes down the descriptors this program was started with, one "NUMBER TARGET" a line:
// `fd_report RECORD [--stay]`. RECORD "-" is standard output; a file is written beside it
// and renamed, so a reader never sees half of it. With --stay the program then waits until
// a signal ends it (five minutes at most, should no one come), as a browser would go on.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s RECORD [--stay]\n", argv[0]);
    return 64;
  }
  std::string text;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 1;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    text += std::string(e->d_name) + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
  }
  ::closedir(dir);
  const std::string record = argv[1];
  if (record == "-") {
    std::fputs(text.c_str(), stdout);
  } else {
    const std::string partial = record + ".partial";
    std::FILE* f = std::fopen(partial.c_str(), "we");
    if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) return 1;
    if (std::rename(partial.c_str(), record.c_str()) != 0) return 1;
  }
  if (argc > 2 && std::strcmp(argv[2], "--stay") == 0) {
    ::alarm(300);
    ::pause();
  }
  return 0;
}
