// winapi.h - the few Windows user-interface and kernel calls KEYLAB uses.
//
// On Windows this pulls in <windows.h>. Elsewhere it declares our stand-ins:
// MessageBoxA shows the box as a dialog on the terminal, or writes it to
// standard output when that is not a terminal (see msgbox/message_box.cpp);
// Sleep pauses the calling thread. It also declares WINMAIN, the entry that
// the program provides and that the POSIX entry shim calls.
#ifndef KEYLAB_PLATFORM_WINAPI_H
#define KEYLAB_PLATFORM_WINAPI_H

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdint>

using HWND = void*;
using HINSTANCE = void*;
using LPSTR = char*;
using LPCSTR = const char*;
using UINT = unsigned int;
using DWORD = std::uint32_t;

#define WINAPI
#define MB_OK 0x00000000u
#define IDOK 1
#define SW_SHOWDEFAULT 10

// Shows `text` (up to its first NUL) in a box titled `caption` and returns
// once the box is dismissed. `owner` and `type` are accepted and ignored:
// every box has a single OK button. Returns IDOK.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// Suspends the calling thread for at least `milliseconds`.
void Sleep(DWORD milliseconds);
#endif

// The program's entry, with the four arguments of a Windows GUI entry:
// instance, previous instance (always null), command-line tail, show code.
int WINAPI WINMAIN(HINSTANCE instance, HINSTANCE previous_instance, LPSTR command_tail,
                   int show_code);

#endif  // KEYLAB_PLATFORM_WINAPI_H
