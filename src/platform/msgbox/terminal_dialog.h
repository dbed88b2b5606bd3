// terminal_dialog.h - a message box as a dialog on the controlling terminal.
#ifndef KEYLAB_PLATFORM_TERMINAL_DIALOG_H
#define KEYLAB_PLATFORM_TERMINAL_DIALOG_H

#include "platform/msgbox/box_layout.h"

namespace keylab::platform {

// Shows `content` as a dialog on the controlling terminal (/dev/tty, so it
// works with standard input and output redirected) and returns true once it
// is dismissed: by Enter, Escape or Ctrl-D, or when the terminal can no
// longer be read. The dialog is drawn centered on the terminal's alternate
// screen, so dismissing it leaves the screen, cursor and terminal modes as
// they were; typed keys are not echoed; arrows, Page Up/Down and Home/End
// move the view of a text larger than the terminal; a resized terminal
// redraws it. If the program is stopped by SIGINT, SIGTERM, SIGQUIT or SIGHUP
// while the dialog is up (and the signal was not ignored or caught), the
// terminal is restored before the signal takes its usual effect.
//
// Returns false, having shown nothing, when the terminal cannot hold a
// dialog: no controlling terminal, an unknown terminal type or one that
// cannot place the cursor, or no UTF-8 character set to write the text in.
bool ShowDialog(const BoxContent& content);

}  // namespace keylab::platform

#endif  // KEYLAB_PLATFORM_TERMINAL_DIALOG_H
