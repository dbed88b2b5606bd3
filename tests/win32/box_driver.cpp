// Drives keylab.exe through its message boxes, as a user would, and records
// what they say.
//
//   box_driver PROGRAM FOLDER TRANSCRIPT
//
// Starts PROGRAM with FOLDER as its current directory, then, until the
// program ends: finds each dialog box of that process, checks that its
// caption is "KEYLAB", that it has exactly one button, "OK", and shows no
// icon, reads its text (the static control with id 0xFFFF), records it and
// presses OK. TRANSCRIPT gets every box in the form that the Linux program
// writes when its output is not a terminal: the line "[caption]", the text
// with each CR as a line feed, a line feed if the text does not end with
// one, and an empty line; so the transcript is compared byte for byte with
// the same expected files. A text holding a byte that form would escape (a
// control byte other than CR and TAB, or one from 127 up) is an error
// instead, so the comparison stays exact.
//
// Exit code: the program's own when every box passed its checks, 100 when a
// check failed (the reasons on standard error), 101 when the program could
// not be started, 102 when it took longer than a minute.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr DWORD kTimeoutMs = 60000;
constexpr int kTextControlId = 0xFFFF;

int g_failures = 0;

void Fail(const std::string& what) {
  std::fprintf(stderr, "box_driver: %s\n", what.c_str());
  ++g_failures;
}

std::string ClassOf(HWND window) {
  char name[64] = {};
  ::GetClassNameA(window, name, sizeof name);
  return name;
}

std::string TextOf(HWND window) {
  std::string text(static_cast<size_t>(::GetWindowTextLengthA(window)) + 1, '\0');
  text.resize(
      static_cast<size_t>(::GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

struct Search {
  DWORD process;
  HWND box;
};

BOOL CALLBACK MatchBox(HWND window, LPARAM param) {
  auto* s = reinterpret_cast<Search*>(param);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner != s->process || !::IsWindowVisible(window) || ClassOf(window) != "#32770") return TRUE;
  s->box = window;
  return FALSE;
}

// The first visible dialog box of the process, or null.
HWND FindBox(DWORD process) {
  Search search{process, nullptr};
  ::EnumWindows(&MatchBox, reinterpret_cast<LPARAM>(&search));
  return search.box;
}

struct Controls {
  std::vector<std::string> buttons;
  int icons = 0;
};

BOOL CALLBACK NoteControl(HWND child, LPARAM param) {
  auto* c = reinterpret_cast<Controls*>(param);
  const std::string cls = ClassOf(child);
  if (lstrcmpiA(cls.c_str(), "Button") == 0 && ::IsWindowVisible(child)) {
    c->buttons.push_back(TextOf(child));
  } else if (lstrcmpiA(cls.c_str(), "Static") == 0 &&
             ::SendMessageA(child, STM_GETICON, 0, 0) != 0) {
    ++c->icons;
  }
  return TRUE;
}

// The buttons of a box, and how many of its static controls hold an icon.
// (Wine keeps an icon control even in a box without an icon, so the control
// is asked for its icon.)
Controls ControlsOf(HWND box) {
  Controls found;
  ::EnumChildWindows(box, &NoteControl, reinterpret_cast<LPARAM>(&found));
  return found;
}

// The box's text in the transcript's form (see the top of this file).
std::string Framed(const std::string& caption, const std::string& text, int number) {
  std::string out = "[" + caption + "]\n";
  for (unsigned char byte : text) {
    if (byte == '\r') {
      out += '\n';
    } else if (byte == '\t' || (byte >= 32 && byte < 127)) {
      out += static_cast<char>(byte);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02X", byte);
      Fail("box " + std::to_string(number) + ": text holds byte 0x" + hex);
      out += "\\x" + std::string(hex);
    }
  }
  if (!text.empty() && out.back() != '\n') out += '\n';
  return out + "\n";
}

// Checks and records one box, then presses OK and waits until it is gone.
void Answer(HWND box, int number, std::string* transcript) {
  const std::string where = "box " + std::to_string(number);
  const std::string caption = TextOf(box);
  if (caption != "KEYLAB") Fail(where + ": caption \"" + caption + "\"");
  const Controls controls = ControlsOf(box);
  if (controls.buttons.size() != 1 || controls.buttons[0] != "OK") {
    std::string names;
    for (const std::string& b : controls.buttons) names += " \"" + b + "\"";
    Fail(where + ": buttons" + (names.empty() ? " (none)" : names) + ", expected one \"OK\"");
  }
  if (controls.icons != 0) Fail(where + ": shows an icon");

  HWND text_control = ::GetDlgItem(box, kTextControlId);
  std::string text;
  if (text_control == nullptr) {
    Fail(where + ": no text control");
  } else {
    text.assign(static_cast<size_t>(::GetWindowTextLengthA(text_control)) + 1, '\0');
    text.resize(::GetDlgItemTextA(box, kTextControlId, text.data(), static_cast<int>(text.size())));
  }
  *transcript += Framed(caption, text, number);

  ::PostMessageA(box, WM_COMMAND, IDOK, 0);
  while (::IsWindow(box)) ::Sleep(5);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: box_driver PROGRAM FOLDER TRANSCRIPT\n");
    return 2;
  }
  std::string command_line = std::string("\"") + argv[1] + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!::CreateProcessA(argv[1], command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, argv[2],
                        &startup, &child)) {
    std::fprintf(stderr, "box_driver: cannot start %s (error %lu)\n", argv[1], ::GetLastError());
    return 101;
  }

  std::string transcript;
  const DWORD start = ::GetTickCount();
  int boxes = 0;
  for (;;) {
    if (HWND box = FindBox(child.dwProcessId)) {
      Answer(box, ++boxes, &transcript);
      continue;
    }
    if (::WaitForSingleObject(child.hProcess, 5) == WAIT_OBJECT_0) break;
    if (::GetTickCount() - start > kTimeoutMs) {
      ::TerminateProcess(child.hProcess, 1);
      Fail("the program did not end within a minute");
      return 102;
    }
  }
  DWORD exit_code = 0;
  ::GetExitCodeProcess(child.hProcess, &exit_code);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);

  FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr ||
      std::fwrite(transcript.data(), 1, transcript.size(), out) != transcript.size() ||
      std::fclose(out) != 0) {
    Fail(std::string("cannot write ") + argv[3]);
  }
  return g_failures > 0 ? 100 : static_cast<int>(exit_code);
}
