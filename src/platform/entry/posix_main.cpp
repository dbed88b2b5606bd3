// The POSIX entry shim: starts the program at WINMAIN, as the Windows GUI
// start-up code would, and ends the process with WINMAIN's result.
#include <csignal>
#include <string>

#include "platform/win/winapi.h"

int main(int argc, char** argv) {
  // A message written to a pipe whose reader has gone must not end the run:
  // the box just counts as dismissed, and the run goes on to close the index.
  std::signal(SIGPIPE, SIG_IGN);

  // The command-line tail, as Windows hands it over: the arguments after the
  // program name, separated by blanks. WINMAIN does not read it.
  std::string tail;
  try {
    for (int i = 1; i < argc; ++i) {
      if (i > 1) tail += ' ';
      tail += argv[i];
    }
  } catch (...) {
    tail.clear();  // no memory for a copy nobody reads: pass an empty tail
  }
  return WINMAIN(nullptr, nullptr, tail.data(), SW_SHOWDEFAULT);
}
