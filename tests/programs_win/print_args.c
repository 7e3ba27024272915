/* Prints each of its arguments on a line of its own, as the C runtime parsed the command
 * line: the Windows tests check the quoting of platform::RunProgram with it. */
#include <stdio.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) printf("[%s]\n", argv[i]);
  return argc - 1;
}
