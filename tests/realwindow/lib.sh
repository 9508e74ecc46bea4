# shellcheck shell=bash disable=SC2034  # APP_STATUS is read by the sourcing scripts
# Helpers for driving the real program in an X server with xdotool, shared by
# the real-window tests and scripts/screenshots. Source it from bash inside an
# X session (xvfb-run). There is no window manager: windows are focused with
# `xdotool windowfocus`, never activated.

APP_PID=""
APP_LOG=""
APP_STATUS=""  # exit status, set by wait_exit

# Exit status of a session whose X display could not be reached: the
# session script runs it again on another display.
DISPLAY_LOST=75

fail() {
  if [ -n "${APP_LOG}" ] && grep -qs "could not connect to display" "${APP_LOG}"; then
    echo "the X display ${DISPLAY:-} cannot be reached ($*)" >&2
    exit "${DISPLAY_LOST}"
  fi
  echo "FAIL: $*" >&2
  if [ -n "${APP_LOG}" ] && [ -s "${APP_LOG}" ]; then
    echo "--- program output ---" >&2
    cat "${APP_LOG}" >&2
  fi
  if [ -n "${FAILURE_SHOT:-}" ] && [ -n "${APP_PID}" ] && kill -0 "${APP_PID}" 2>/dev/null &&
     command -v import >/dev/null; then
    import -window root "${FAILURE_SHOT}" 2>/dev/null &&
      echo "screen at the failure: ${FAILURE_SHOT}" >&2
  fi
  if [ -n "${APP_PID}" ] && kill -0 "${APP_PID}" 2>/dev/null; then
    dump_state >&2
  fi
  exit 1
}

# dump_state: what the running program is doing: each of its X windows
# (mapped or not, with title and geometry) and, when gdb is installed, the
# stacks of its threads (a dialog's or a command's nested event loop shows
# there).
dump_state() {
  local window
  echo "--- the program's windows ---"
  for window in $(xdotool search --pid "${APP_PID}" 2>/dev/null); do
    xwininfo -id "${window}" 2>/dev/null |
      awk -v id="${window}" '/xwininfo: Window id/ {sub(/.*id: [^ ]* /, ""); title=$0}
                             /Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
                             /^ *Width/ {w=$NF} /^ *Height/ {h=$NF} /Map State/ {m=$NF}
                             END {printf "%s %s %sx%s+%s+%s %s\n", id, m, w, h, x, y, title}'
  done
  if command -v gdb >/dev/null; then
    echo "--- the program's threads ---"
    timeout 60 gdb -p "${APP_PID}" -batch -nx -ex 'set pagination off' -ex 'thread apply all bt 40' 2>/dev/null |
      grep -E '^(Thread|#)' | cut -c1-220
  fi
}

# run_inside_xvfb <script> [arguments...]: runs `<script> --inside
# arguments...` in a new X server and exits with its status; 77 (skipped)
# when xvfb-run is not installed. xvfb-run -a takes the first free display
# from the number given; two sessions started at once (other test runs on the
# machine) can both take it and one then cannot connect. Starting the search
# at a number of this process's own makes that unlikely, and a session that
# finds its display unreachable (DISPLAY_LOST) runs again on another.
run_inside_xvfb() {
  local script=$1 attempt status
  shift
  if ! command -v xvfb-run >/dev/null; then
    echo "SKIP: xvfb-run is not installed (scripts/install-deps installs it)"
    exit 77
  fi
  command -v xdotool >/dev/null || { echo "FAIL: xdotool is not installed (scripts/install-deps installs it)" >&2; exit 1; }
  for attempt in 1 2 3; do
    status=0
    xvfb-run -n $((100 + ($$ + 293 * attempt) % 900)) -a -s "-screen 0 1280x1024x24" \
      bash "${script}" --inside "$@" || status=$?
    [ "${status}" -eq "${DISPLAY_LOST}" ] || exit "${status}"
    echo "again on another display" >&2
  done
  echo "FAIL: no X display could be reached in three sessions" >&2
  exit 1
}

# check_display: waits up to 5 s for the X server to take connections.
check_display() {
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    xdpyinfo >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "the X display ${DISPLAY:-} cannot be reached" >&2
  exit "${DISPLAY_LOST}"
}

# Ends the program if it is still running (only the one this shell started).
stop_app() {
  if [ -n "${APP_PID}" ] && kill -0 "${APP_PID}" 2>/dev/null; then
    kill "${APP_PID}" 2>/dev/null || true
    wait "${APP_PID}" 2>/dev/null || true
  fi
  APP_PID=""
}

# start_app <binary> [env assignments...]: starts the program on the X server
# in the current directory; its output goes to APP_LOG. With APP_FILE_LIMIT
# set, the program runs under `ulimit -f APP_FILE_LIMIT` (KiB), as a shell
# user may have it.
start_app() {
  local binary=$1; shift
  [ -x "${binary}" ] || fail "the program '${binary}' does not exist or cannot run"
  APP_LOG=${APP_LOG:-$PWD/program-output.txt}
  if [ -n "${APP_FILE_LIMIT:-}" ]; then
    (ulimit -f "${APP_FILE_LIMIT}" && exec env QT_QPA_PLATFORM=xcb "$@" "${binary}") >"${APP_LOG}" 2>&1 &
  else
    env QT_QPA_PLATFORM=xcb "$@" "${binary}" >"${APP_LOG}" 2>&1 &
  fi
  APP_PID=$!
}

# wait_window <title regex> <seconds> <what>: prints the id of the first
# visible window whose title matches.
wait_window() {
  local id deadline=$((SECONDS + $2))
  while :; do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1) || true
    if [ -n "${id}" ]; then echo "${id}"; return 0; fi
    if [ -n "${APP_PID}" ] && ! kill -0 "${APP_PID}" 2>/dev/null; then
      fail "the program ended before $3 appeared"
    fi
    if [ "${SECONDS}" -ge "${deadline}" ]; then break; fi
    sleep 0.2
  done
  fail "$3 did not appear within $2 s (no visible window titled /$1/)"
}

# windows_titled <title regex>: prints the ids of visible windows with that
# title, one a line (none is no error).
windows_titled() {
  xdotool search --onlyvisible --name "$1" 2>/dev/null || true
}

# dismiss_boxes <main window id> <seconds>: presses Return on every other
# visible window titled like the main window (the program's message boxes)
# until none has appeared for the given time; prints how many there were.
dismiss_boxes() {
  local main=$1 quiet=$2 count=0 box deadline
  deadline=$((SECONDS + quiet))
  while [ "${SECONDS}" -lt "${deadline}" ]; do
    box=$(windows_titled '^Neural Network V2\.0$' | grep -vx "${main}" | head -n 1) || true
    if [ -n "${box}" ]; then
      count=$((count + 1))
      [ "${count}" -le 100 ] || fail "more than 100 message boxes"
      xdotool windowfocus --sync "${box}" 2>/dev/null || true
      sleep 0.2
      xdotool key Return
      sleep 0.3
      deadline=$((SECONDS + quiet))
    else
      kill -0 "${APP_PID}" 2>/dev/null || fail "the program ended while its message boxes were awaited"
      sleep 0.2
    fi
  done
  echo "${count}"
}

# focus <window id>: gives the window the keyboard, which makes Qt activate it.
focus() {
  xdotool windowfocus --sync "$1" || fail "could not focus window $1"
  sleep 0.3
}

# keys <key>...: presses keys (xdotool names: Tab, Return, alt+r, ctrl+a...)
# on the focused window, with time for Qt to handle each.
keys() {
  xdotool key --delay 120 "$@" || fail "xdotool could not press: $*"
  sleep 0.2
}

# type_text <text>: types the text on the focused window.
type_text() {
  xdotool type --delay 80 "$1" || fail "xdotool could not type '$1'"
  sleep 0.2
}

# wait_lines <file> <count> <seconds>: waits until the file holds at least
# that many lines.
wait_lines() {
  local file=$1 count=$2 deadline=$((SECONDS + $3)) have
  while :; do
    have=0
    if [ -f "${file}" ]; then have=$(wc -l <"${file}"); fi
    if [ "${have}" -ge "${count}" ]; then return 0; fi
    if [ "${SECONDS}" -ge "${deadline}" ]; then break; fi
    kill -0 "${APP_PID}" 2>/dev/null || fail "the program ended while waiting for ${file} (${have} of ${count} lines)"
    sleep 0.2
  done
  if [ -f "${file}" ]; then
    fail "${file} holds ${have} lines after $3 s, expected at least ${count}"
  fi
  fail "${file} did not appear within $3 s"
}

# wait_exit <seconds>: waits for the program to end and sets APP_STATUS to its
# exit status. Not in a subshell: only this shell can wait for its child.
wait_exit() {
  local deadline=$((SECONDS + $1))
  while kill -0 "${APP_PID}" 2>/dev/null; do
    [ "${SECONDS}" -lt "${deadline}" ] || fail "the program was still running $1 s after it was asked to quit"
    sleep 0.1
  done
  APP_STATUS=0
  wait "${APP_PID}" || APP_STATUS=$?
  APP_PID=""
}
