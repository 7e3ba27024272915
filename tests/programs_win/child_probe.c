/* A program the Windows platform tests start, to see what it was given and whether it ends.
 *   child_probe reset HANDLE DONE   resets the event that HANDLE (a number) names in this
 *                                   process, had it been inherited, then sets the event
 *                                   named DONE
 *   child_probe hang DIR [tree]     holds DIR\alive-PID open (the file goes when its last
 *                                   handle closes, as the process ends), writes
 *                                   DIR\started-PID, with "tree" starts a "hang DIR" of its
 *                                   own first, and waits for ever */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Reset(const char* handle, const char* done) {
  ResetEvent((HANDLE)(UINT_PTR)strtoull(handle, NULL, 10));
  HANDLE finished = OpenEventA(EVENT_MODIFY_STATE, FALSE, done);
  if (!finished) return 1;
  SetEvent(finished);
  return 0;
}

static int Hang(const char* dir, int tree) {
  char path[MAX_PATH];
  snprintf(path, sizeof path, "%s\\alive-%lu", dir, GetCurrentProcessId());
  HANDLE alive = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                             CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, NULL);
  if (alive == INVALID_HANDLE_VALUE) return 1;
  if (tree) {
    char self[MAX_PATH];
    char line[3 * MAX_PATH];
    GetModuleFileNameA(NULL, self, sizeof self);
    snprintf(line, sizeof line, "\"%s\" hang \"%s\"", self, dir);
    STARTUPINFOA si = {sizeof si};
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return 1;
  }
  snprintf(path, sizeof path, "%s\\started-%lu", dir, GetCurrentProcessId());
  HANDLE started = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
  if (started == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(started);
  Sleep(INFINITE);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "reset") == 0) return Reset(argv[2], argv[3]);
  if (argc >= 3 && strcmp(argv[1], "hang") == 0) return Hang(argv[2], argc > 3 && strcmp(argv[3], "tree") == 0);
  fprintf(stderr, "usage: child_probe reset HANDLE DONE | hang DIR [tree]\n");
  return 64;
}
