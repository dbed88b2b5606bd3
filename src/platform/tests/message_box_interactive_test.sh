#!/bin/bash
# The message box on a terminal: message_box_interactive_test.sh TOOL
#
# Runs message_box_tool on tmux pseudo-terminals of chosen sizes and checks
# that a box is a dialog: framed, with its caption, text (TABs expanded), OK
# button and key hint; that it waits for Enter on the terminal even with
# standard input redirected, and that Escape and Ctrl-D dismiss it too;
# that typed keys are not echoed; that a text taller or wider than the
# terminal is shown in a view that scrolls to its end behind a closed frame,
# with a line saying where the view is; that a resized terminal redraws the
# box; that a dismissed box, or one stopped by Ctrl-C, leaves the screen and
# the terminal's modes as they were; and that with no terminal to read a box
# counts as dismissed at once.
#
# Every wait polls the screen for what is expected, up to WAIT_SECONDS
# (default 30), so a slow machine only makes the test slower.
set -u

tool=$(realpath "$1")
socket="keylab-msgbox-$$"
work=$(mktemp -d)
failures=0
wait_seconds=${WAIT_SECONDS:-30}
export LC_ALL=C.UTF-8  # tmux passes the frame's characters through only in UTF-8

tm() { tmux -u -L "$socket" -f /dev/null "$@"; }
trap 'tm kill-server >/dev/null 2>&1; rm -rf "$work"' EXIT

hex() { printf '%b' "$1" | od -An -v -tx1 | tr -d ' \n'; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A listing as the program shows it: a heading of four lines, then ENTRIES
# lines " N<TAB>KEY N"; its hex goes to $work/listing-ENTRIES. "Keys has been
# found" is the program's own wording, kept deliberately.
listing() {
  {
    printf '     Watch the alphabetical order !\r\r %d Keys has been found\r\r' "$1"
    for ((i = 1; i <= $1; i++)); do printf ' %d\tKEY %d\r' "$i" "$i"; done
  } | od -An -v -tx1 | tr -d ' \n' >"$work/listing-$1"
}
listing 16
listing 300

# start NAME COLUMNSxROWS TOOL_ARGUMENTS: runs the tool in a new session of
# that size (TOOL_ARGUMENTS are shell words, redirections allowed). The
# session first shows BEFORE-BOX, and at the end TERMINAL-KEPT if the
# terminal's modes are as they were, then EXIT:<status>. SIGINT stops the
# tool, not the shell around it.
start() {
  local size=$2
  tm new-session -d -s "$1" -x "${size%x*}" -y "${size#*x}" \
    "trap 'echo' INT; echo BEFORE-BOX; saved=\$(stty -g); '$tool' $3; status=\$?;
     [ \"\$(stty -g)\" = \"\$saved\" ] && echo TERMINAL-KEPT; echo EXIT:\$status; sleep 600"
}
screen() { tm capture-pane -p -t "$1:"; }
keys() { tm send-keys -t "$1:" "${@:2}"; }

# wait_for NAME TEXT / wait_gone NAME TEXT: until TEXT is on (off) the
# screen.
wait_for() {
  local end=$((SECONDS + wait_seconds))
  while ((SECONDS < end)); do
    screen "$1" | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  fail "$1 never showed '$2'"
  screen "$1"
  return 1
}
wait_gone() {
  local end=$((SECONDS + wait_seconds))
  while ((SECONDS < end)); do
    screen "$1" | grep -qF -- "$2" || return 0
    sleep 0.1
  done
  fail "$1 still shows '$2'"
  return 1
}
absent() { ! screen "$1" | grep -qF -- "$2" || fail "$1 shows '$2'"; }

# frame_intact NAME: the screen shows a box whose every row starts and ends
# at the columns of its top corners, down to the bottom edge.
frame_intact() {
  local shown line left=-1 width=0 closed=0
  shown=$(screen "$1")
  while IFS= read -r line; do
    if ((left < 0)); then
      [[ $line == *┌* ]] || continue
      local before=${line%%┌*} through=${line%%┐*}
      left=${#before}
      width=$((${#through} - left + 1))
      continue
    fi
    local first=${line:left:1} last=${line:left+width-1:1}
    if [[ $first == └ && $last == ┘ ]]; then
      closed=1
      break
    fi
    [[ $first == │ && $last == │ ]] || break
  done <<<"$shown"
  ((closed)) || { fail "$1: the frame is not intact"; echo "$shown"; }
}

# finished NAME STATUS: the tool ended with STATUS, leaving the screen as it
# was (the line before it, no box) and the terminal's modes unchanged.
finished() {
  wait_for "$1" "EXIT:$2" || return
  screen "$1" | grep -qF BEFORE-BOX || fail "$1: the screen before the box is gone"
  screen "$1" | grep -qF TERMINAL-KEPT || fail "$1: the terminal's modes were not restored"
  absent "$1" "┌"
  absent "$1" "│"
}

tm start-server \; set-option -g default-shell /bin/bash

# A box with a tabbed line; standard input is /dev/null, so only the
# terminal itself can dismiss the box.
start enter 100x30 "KEYLAB $(hex "Hello\\r\\tA\\tB") </dev/null"
if wait_for enter "[ OK ]"; then
  wait_for enter "┌─ KEYLAB ─"
  wait_for enter "│ Hello "
  wait_for enter "│         A       B "
  wait_for enter "└─ Enter: OK ─"
  frame_intact enter
  sleep 0.5
  absent enter "EXIT:"
  keys enter Enter
  finished enter 0
fi

# Ctrl-D and Escape dismiss a box too; the next one then waits in its turn on
# a clean screen.
start dismiss 100x30 "KEYLAB $(hex FIRST) $(hex SECOND) $(hex THIRD)"
if wait_for dismiss "│ FIRST"; then
  keys dismiss C-d
  wait_for dismiss "│ SECOND" && absent dismiss "FIRST"
  keys dismiss Escape
  wait_for dismiss "│ THIRD" && absent dismiss "SECOND"
  sleep 0.3
  absent dismiss "EXIT:"
  keys dismiss Enter
  finished dismiss 0
fi

# An empty text: caption, button and hint only.
start empty 100x30 "KEYLAB ''"
if wait_for empty "[ OK ]"; then
  wait_for empty "┌─ KEYLAB ────┐"
  keys empty Enter
  finished empty 0
fi

# Listings taller than a 40x12 terminal: a view of 8 lines with its position,
# scrolled by keys to the last entry; letters typed meanwhile are not echoed.
#     NAME   ENTRIES  LINES IN VIEW: AT THE START, PAGE DOWN, AT THE END
while read -r name entries first next last; do
  of="of $((entries + 4))"
  start "$name" 40x12 "KEYLAB \$(cat '$work/listing-$entries')"
  wait_for "$name" "lines $first $of" || continue
  frame_intact "$name"
  wait_for "$name" "│      Watch the alphabetical order ! │"
  keys "$name" PageDown
  wait_for "$name" "lines $next $of"
  keys "$name" -l "echoed"
  keys "$name" End
  wait_for "$name" "lines $last $of" && wait_for "$name" " KEY $entries "
  absent "$name" "echoed"
  frame_intact "$name"
  keys "$name" Home
  wait_for "$name" "lines $first $of"
  keys "$name" Enter
  finished "$name" 0
done <<EOF
list16   16       1-8   9-16   13-20
list300  300      1-8   9-16   297-304
EOF

# A line wider than the terminal: a view across it.
start wide 100x30 "KEYLAB $(hex "$(printf 'x%.0s' $(seq 149))y")"
if wait_for wide "columns 1-96 of 150"; then
  frame_intact wide
  keys wide Right
  wait_for wide "columns 2-97 of 150"
  keys wide Enter
  finished wide 0
fi

# The probe's report in a 40x12 terminal: the sentence is wrapped at its
# blanks inside the box and read whole, without scrolling across.
probe=$(hex "FARQUIN YOSTELA was not in the index, it has been inserted.")
start probe 40x12 "KEYLAB $probe"
if wait_for probe "│ FARQUIN YOSTELA was not in the │"; then
  wait_for probe "│ index, it has been inserted.   │"
  absent probe "columns"
  frame_intact probe
  keys probe Enter
  finished probe 0
fi

# A terminal that cannot hold a dialog (TERM=dumb), 40 columns wide: the box
# is written in line no wider than the terminal, so the terminal does not
# wrap its rows and break the frame; prose wraps, a line of aligned columns
# too wide for it is cut with a mark. It waits for Enter.
dumb_text=$(hex "FARQUIN YOSTELA was not in the index, it has been inserted.\\r 16\\tFARQUIN YOSTELA AND A KEY FAR TOO WIDE")
tm new-session -d -s dumb -x 40 -y 14 "echo BEFORE-BOX; TERM=dumb '$tool' KEYLAB $dumb_text; echo EXIT:\$?; sleep 600"
if wait_for dumb "│ index, it has been inserted.         │"; then
  wait_for dumb "│  16     FARQUIN YOSTELA AND A KEY F… │"
  frame_intact dumb
  absent dumb "EXIT:"
  keys dumb Enter
  wait_for dumb "EXIT:0"
fi

# A resize while a box waits redraws it for the new size; the box is gone
# after it even though the screen it was drawn on changed size.
start resize 40x12 "KEYLAB \$(cat '$work/listing-16')"
if wait_for resize "lines 1-8 of 20"; then
  tm resize-window -t resize: -x 100 -y 30
  wait_for resize "│  16     KEY 16 " && absent resize "lines " && frame_intact resize
  tm resize-window -t resize: -x 60 -y 14
  wait_for resize "lines 1-10 of 20" && frame_intact resize
  keys resize Enter
  finished resize 0
fi

# Ctrl-C while a box waits stops the program and restores the terminal.
start interrupt 40x12 "KEYLAB \$(cat '$work/listing-300')"
if wait_for interrupt "lines 1-8 of 304"; then
  keys interrupt C-c
  finished interrupt 130
fi

# Without a controlling terminal to read, the box is written in line and
# counts as dismissed at once.
tm new-session -d -s notty -x 100 -y 30 "setsid -w '$tool' KEYLAB $(hex ALONE) </dev/null; echo EXIT:\$?; sleep 600"
wait_for notty "│ ALONE" && wait_for notty "EXIT:0"

exit $((failures > 0))
