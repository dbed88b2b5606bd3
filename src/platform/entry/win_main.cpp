// The Windows entry: the GUI start-up code calls WinMain, which hands the
// four arguments to the program's WINMAIN and ends the process with its
// result.
#include "platform/win/winapi.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandTail,
                   int showCode) {
  return WINMAIN(instance, previousInstance, commandTail, showCode);
}
