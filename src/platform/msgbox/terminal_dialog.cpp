// A message box as a dialog on the controlling terminal, through ncurses.
//
// ncurses decodes the keys (arrows, Page Up/Down, Home/End in whatever form
// the terminal sends them, a lone Escape apart from the sequences that begin
// with it), reports resizes and keeps the terminal's modes; terminfo says how
// to enter and leave the alternate screen on which the dialog is drawn. Each
// box opens its own ncurses screen on /dev/tty and closes it when dismissed,
// so nothing of it outlives the call.
#include "platform/msgbox/terminal_dialog.h"

#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

// term.h defines capability names as macros (lines, columns, ...) that would
// clash with ordinary names below.
#undef lines
#undef columns

namespace keylab::platform {
namespace {

// What a signal handler needs to put the terminal back as it was found: the
// terminal, its modes, and the bytes that leave the alternate screen and
// restore the cursor and attributes. Set while a dialog is up.
struct TerminalRestore {
  int fd = -1;
  termios modes{};
  char bytes[512] = {};
  std::size_t length = 0;
};
TerminalRestore g_restore;
volatile std::sig_atomic_t g_restoreArmed = 0;

// Signals that stop the program and that the dialog catches to restore the
// terminal first.
constexpr int kStoppingSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
constexpr std::size_t kStoppingSignalCount = sizeof kStoppingSignals / sizeof kStoppingSignals[0];

void RestoreTerminalThenRaise(int signal) {
  if (g_restoreArmed != 0) {
    ssize_t ignored = ::write(g_restore.fd, g_restore.bytes, g_restore.length);
    (void)ignored;
    ::tcsetattr(g_restore.fd, TCSANOW, &g_restore.modes);
  }
  // The handler was installed with SA_RESETHAND, so the signal's action is
  // the default again; raised now, it takes effect once this handler returns.
  std::raise(signal);
}

// A terminfo string capability, or null if the terminal lacks it.
const char* Capability(const char* name) {
  char* value = tigetstr(const_cast<char*>(name));
  return value == reinterpret_cast<char*>(-1) ? nullptr : value;
}

bool CharacterSetIsUtf8() { return std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0; }

// Everything a dialog holds while it is up; the destructor gives back
// whatever Open took, in reverse order, on every path.
class DialogTerminal {
 public:
  DialogTerminal() = default;
  DialogTerminal(const DialogTerminal&) = delete;
  DialogTerminal& operator=(const DialogTerminal&) = delete;
  ~DialogTerminal();

  // Opens an ncurses screen on /dev/tty in a UTF-8 character set; false if
  // the terminal cannot hold a dialog.
  bool Open();

 private:
  bool UseUtf8();
  void CatchStoppingSignals();

  FILE* input_ = nullptr;
  FILE* output_ = nullptr;
  std::string savedLocale_;
  bool localeChanged_ = false;
  struct sigaction savedActions_[kStoppingSignalCount] = {};
  bool caught_[kStoppingSignalCount] = {};
  SCREEN* screen_ = nullptr;
};

// The text is UTF-8 whatever the program's locale, and ncurses writes wide
// characters in the locale's character set: so the dialog runs in the
// current LC_CTYPE if that is UTF-8, else in C.UTF-8, else in the user's.
bool DialogTerminal::UseUtf8() {
  if (CharacterSetIsUtf8()) return true;
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  savedLocale_ = current != nullptr ? current : "C";
  localeChanged_ = true;
  for (const char* name : {"C.UTF-8", ""}) {
    if (std::setlocale(LC_CTYPE, name) != nullptr && CharacterSetIsUtf8()) return true;
  }
  return false;
}

// Only signals left at their default action: one the program ignores or
// handles itself keeps its meaning. Installed before ncurses starts, so
// ncurses leaves these signals alone.
void DialogTerminal::CatchStoppingSignals() {
  for (std::size_t i = 0; i < kStoppingSignalCount; ++i) {
    struct sigaction current {};
    if (::sigaction(kStoppingSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction restoring {};
    restoring.sa_handler = RestoreTerminalThenRaise;
    restoring.sa_flags = SA_RESETHAND;
    sigemptyset(&restoring.sa_mask);
    if (::sigaction(kStoppingSignals[i], &restoring, &savedActions_[i]) == 0) caught_[i] = true;
  }
}

bool DialogTerminal::Open() {
  int input_fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (input_fd < 0) return false;
  input_ = ::fdopen(input_fd, "r");
  if (input_ == nullptr) {
    ::close(input_fd);
    return false;
  }
  int output_fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (output_fd < 0) return false;
  output_ = ::fdopen(output_fd, "w");
  if (output_ == nullptr) {
    ::close(output_fd);
    return false;
  }
  if (!UseUtf8()) return false;
  if (::tcgetattr(output_fd, &g_restore.modes) != 0) return false;
  g_restore.fd = output_fd;
  g_restore.length = 0;
  g_restoreArmed = 1;
  CatchStoppingSignals();

  screen_ = newterm(nullptr, output_, input_);
  if (screen_ == nullptr) return false;
  if (Capability("cup") == nullptr) return false;
  // What the destructor writes to leave the dialog, for the signal handler.
  std::string restore;
  for (const char* name : {"clear", "rmcup", "cnorm", "sgr0", "rmkx"}) {
    if (const char* bytes = Capability(name)) restore += bytes;
  }
  if (restore.size() <= sizeof g_restore.bytes) {
    std::memcpy(g_restore.bytes, restore.data(), restore.size());
    g_restore.length = restore.size();
  }

  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  set_escdelay(100);
  return true;
}

DialogTerminal::~DialogTerminal() {
  // A stopping signal that arrives while the dialog is taken down waits
  // until the end, when its own action is back and the terminal restored.
  sigset_t stopping;
  sigset_t previous_mask;
  sigemptyset(&stopping);
  for (int signal : kStoppingSignals) sigaddset(&stopping, signal);
  ::sigprocmask(SIG_BLOCK, &stopping, &previous_mask);
  if (screen_ != nullptr) {
    // Clear the box first: a terminal without an alternate screen is then
    // left with no box on it, and one that copies lines between its screens
    // on a resize (tmux) copies blanks.
    erase();
    refresh();
    endwin();
    delscreen(screen_);
  }
  g_restoreArmed = 0;
  for (std::size_t i = 0; i < kStoppingSignalCount; ++i) {
    if (caught_[i]) ::sigaction(kStoppingSignals[i], &savedActions_[i], nullptr);
  }
  if (output_ != nullptr) std::fclose(output_);
  if (input_ != nullptr) std::fclose(input_);
  if (localeChanged_) std::setlocale(LC_CTYPE, savedLocale_.c_str());
  ::sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
}

void Draw(const BoxView& view) {
  int rows = 0;
  int columns = 0;
  getmaxyx(stdscr, rows, columns);
  const int top = (rows - static_cast<int>(view.rows.size())) / 2;
  const int left = (columns - static_cast<int>(view.width)) / 2;
  erase();
  for (std::size_t i = 0; i < view.rows.size(); ++i) {
    mvaddstr(top + static_cast<int>(i), left, view.rows[i].c_str());
  }
  // The button is the default one: shown selected.
  mvchgat(top + static_cast<int>(view.button_row), left + static_cast<int>(view.button_column),
          static_cast<int>(kOkButton.size()), A_REVERSE, 0, nullptr);
  refresh();
}

constexpr int kEscape = 27;
constexpr int kCtrlD = 4;

// Draws the box and follows the keys until one dismisses it.
void RunDialog(const BoxContent& content) {
  constexpr std::size_t kFarthest = std::numeric_limits<std::size_t>::max();
  ScrollPosition wanted;
  for (;;) {
    BoxView view = LayOutBox(content, static_cast<std::size_t>(COLS),
                             static_cast<std::size_t>(LINES), wanted, true);
    wanted = view.scroll;
    Draw(view);
    std::size_t& line = wanted.line;
    switch (getch()) {
      case '\n':
      case '\r':
      case KEY_ENTER:
      case kEscape:
      case kCtrlD:
      case ERR:  // the terminal can no longer be read
        return;
      case KEY_UP:
        line -= line > 0 ? 1 : 0;
        break;
      case KEY_DOWN:
        ++line;
        break;
      case KEY_PPAGE:
        line -= std::min(line, view.text_rows);
        break;
      case KEY_NPAGE:
        line += view.text_rows;
        break;
      case KEY_HOME:
        wanted = {};
        break;
      case KEY_END:
        line = kFarthest;
        break;
      case KEY_LEFT:
        wanted.column -= wanted.column > 0 ? 1 : 0;
        break;
      case KEY_RIGHT:
        ++wanted.column;
        break;
      default:  // KEY_RESIZE and every other key: draw again
        break;
    }
  }
}

}  // namespace

bool ShowDialog(const BoxContent& content) {
  DialogTerminal terminal;
  if (!terminal.Open()) return false;
  RunDialog(content);
  return true;
}

}  // namespace keylab::platform
