#!/bin/bash
# The message box on a terminal: message_box_interactive_test.sh TOOL
#
# Runs message_box_tool in tmux windows (pseudo-terminals) and checks that a
# box is drawn framed with its caption, text (TABs expanded, long lines kept
# whole) and OK button; that it waits for Enter on the terminal even with
# standard input redirected; that end of input dismisses it; and that with no
# terminal to read it counts as dismissed at once.
set -u

tool=$(realpath "$1")
socket="keylab-msgbox-$$"
failures=0
export LC_ALL=C.UTF-8  # tmux passes the frame's characters through only in UTF-8

tm() { tmux -u -L "$socket" -f /dev/null "$@"; }
trap 'tm kill-server >/dev/null 2>&1' EXIT

hex() { printf '%b' "$1" | od -An -v -tx1 | tr -d ' \n'; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# start WINDOW COMMAND: runs COMMAND in a new window; the window then shows
# "EXIT:<status>" when it ends.
start() { tm new-window -d -t keylab -n "$1" "$2; echo EXIT:\$?; sleep 600"; }
screen() { tm capture-pane -p -J -t "keylab:$1" -S -300; }
# wait_for WINDOW TEXT: up to 10 s for TEXT to appear in the window.
wait_for() {
  for _ in $(seq 100); do
    screen "$1" | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  fail "window $1 never showed '$2'"
  screen "$1" | head -40
  return 1
}

tm new-session -d -s keylab -x 100 -y 60 "sleep 600" || { echo "tmux failed to start"; exit 1; }

# A box with a tabbed line and a line wider than the terminal; standard
# input is /dev/null, so only the terminal itself can dismiss the box.
long=$(printf 'x%.0s' $(seq 150))
start enter "'$tool' KEYLAB $(hex "Hello\\r\\tA\\tB\\r${long}") </dev/null"
if wait_for enter "[ OK ]"; then
  shown=$(screen enter)
  grep -qF "┌─ KEYLAB ─" <<<"$shown" || fail "no caption in the top edge"
  grep -qF "│ Hello " <<<"$shown" || fail "text line missing"
  grep -qF "│         A       B " <<<"$shown" || fail "TABs not expanded to 8-column stops"
  grep -qF "│ ${long} │" <<<"$shown" || fail "long line cut"
  grep -qF "└───" <<<"$shown" || fail "no bottom edge"
  sleep 0.5
  screen enter | grep -qF "EXIT:" && fail "the box did not wait for Enter"
  tm send-keys -t keylab:enter Enter
  wait_for enter "EXIT:0"
fi

# End of input dismisses a box; the next one then waits in its turn.
start eof "'$tool' KEYLAB $(hex FIRST) $(hex SECOND)"
if wait_for eof "│ FIRST"; then
  tm send-keys -t keylab:eof C-d
  wait_for eof "│ SECOND"
  sleep 0.3
  screen eof | grep -qF "EXIT:" && fail "the second box did not wait"
  tm send-keys -t keylab:eof Enter
  wait_for eof "EXIT:0"
fi

# Without a controlling terminal to read, a box drawn on a terminal counts as
# dismissed at once.
start notty "setsid -w '$tool' KEYLAB $(hex ALONE) </dev/null"
wait_for notty "│ ALONE" && wait_for notty "EXIT:0"

# An empty text: caption and button only.
start empty "'$tool' KEYLAB ''"
if wait_for empty "[ OK ]"; then
  screen empty | grep -qF "┌─ KEYLAB ─┐" || fail "empty box misdrawn"
  tm send-keys -t keylab:empty Enter
  wait_for empty "EXIT:0"
fi

exit $((failures > 0))
