// The standard streams of a program of the graphical subsystem (the Windows build), which
// the system starts without any.
#pragma once

namespace mv::platform {

// Where standard output and error lead nowhere and the program was started from a console,
// attaches to that console and sends both to it, so that the headless client run from a
// command prompt logs there. Streams already redirected (a file, a pipe) stay as they are.
// Nothing to do elsewhere: a program started from a terminal has its streams.
void UseParentConsole();

}  // namespace mv::platform
