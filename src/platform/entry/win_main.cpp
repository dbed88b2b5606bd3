// The Windows entry: the GUI start-up code calls WinMain, which hands the
// four arguments to the program's WINMAIN and ends the process with its
// result.
#include "platform/win/winapi.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous_instance, LPSTR command_tail,
                   int show_code) {
  return WINMAIN(instance, previous_instance, command_tail, show_code);
}
