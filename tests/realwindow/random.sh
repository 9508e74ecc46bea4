#!/usr/bin/env bash
# Seeded random input to the real program in a virtual X server: key presses,
# typing, clicks and double clicks into whichever of its windows and dialogs
# are up, message boxes included, for a fixed number of events. The program
# may end on the way (Exit, Quit, Escape in the size dialog): it must then end
# with status 0, and it is started again. At the end every dialog is closed
# with Escape and the program is quit; it must exit with status 0 within
# 30 s. Any other ending (a crash, a sanitizer's report, a hang) fails.
#
#   random.sh <program> [events] [seed]     (defaults: 200 events, seed 1)
#
# NN_RANDOM_EVENTS and NN_RANDOM_SEED override the defaults. The same seed
# gives the same sequence of events; the program's timing may still differ.
# Exit status 77 (skipped) when xvfb-run is not installed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != "--inside" ]; then
  # shellcheck source=lib.sh
  . "${here}/lib.sh"
  run_inside_xvfb "$0" "$@"
fi
shift

program=$(realpath "${1:?program path}")
events=${NN_RANDOM_EVENTS:-${2:-200}}
seed=${NN_RANDOM_SEED:-${3:-1}}

# shellcheck source=lib.sh
. "${here}/lib.sh"
check_display

workdir=$(mktemp -d "${TMPDIR:-/tmp}/nn-window-random.XXXXXX")
FAILURE_SHOT=${workdir}/failure.png
APP_LOG=${workdir}/program-output.txt
finish() {
  local rc=$?
  stop_app
  if [ "${rc}" -eq 0 ]; then
    rm -rf "${workdir}"
  else
    echo "seed ${seed}, ${events} events; left for inspection: ${workdir}" >&2
  fi
}
trap finish EXIT
cd "${workdir}"

RANDOM=${seed}
# pick <word>...: sets PICKED to one of the words (no subshell, whose
# RANDOM would not follow the seed).
pick() {
  local words=("$@")
  PICKED=${words[RANDOM % ${#words[@]}]}
}

keys_pool=(Tab Tab Tab Return Return space Escape Up Down Left Right Home End Prior Next BackSpace Delete
           shift+Tab ctrl+a 0 1 2 5 9 minus period comma e
           alt+i alt+t alt+r alt+e alt+s alt+n alt+o alt+p alt+m alt+u alt+c alt+q)
texts_pool=(2 3 10 100 0 -1 0.5 1e3 abc 99999999999 , "")

starts=0
start() {
  starts=$((starts + 1))
  echo "--- start ${starts}" >>"${APP_LOG}"
  env QT_QPA_PLATFORM=xcb "${program}" >>"${APP_LOG}" 2>&1 &
  APP_PID=$!
  wait_window '^Neural Network size\.\.\.$' 30 "the size dialog" >/dev/null
}

# The program ended by itself: that must have been with status 0.
ended() {
  wait_exit 1
  [ "${APP_STATUS}" -eq 0 ] || fail "the program ended with status ${APP_STATUS} during the random input"
}

program_windows() {
  xdotool search --onlyvisible --pid "${APP_PID}" 2>/dev/null || true
}

# The keyboard goes to a window by way of the root window. Focusing a window
# that a modal dialog blocks makes Qt hand the focus on to the dialog, and
# that request loses the race with xdotool's (whose time is the server's
# current one): the X focus stays on the blocked window. When the dialog then
# closes (a click meant for the window below lands on its Cancel button), Qt
# counts no window active while the X focus is on the main window; focusing
# it again sends no event, and its mnemonics, Alt+Q with them, stay dead.
# Going through the root window makes every focus a real change, as a window
# manager's activation is.
root_window=$(xwininfo -root | awk '/Window id:/ {print $4}')
refocus() {
  xdotool windowfocus "${root_window}" 2>/dev/null || true
  sleep 0.1
  xdotool windowfocus --sync "$1" 2>/dev/null || true
  sleep 0.2
}

declare -A seen=()
start
log=${workdir}/events.txt
for ((event = 1; event <= events; event++)); do
  if ! kill -0 "${APP_PID}" 2>/dev/null; then
    ended
    start
  fi
  # The visible windows and their sizes, in one call.
  ids=() widths=() heights=()
  while IFS= read -r line; do
    case "${line}" in
      WINDOW=*) ids+=("${line#*=}") ;;
      WIDTH=*) widths+=("${line#*=}") ;;
      HEIGHT=*) heights+=("${line#*=}") ;;
      X=*|Y=*|SCREEN=*) ;;
      ?*) seen[${line}]=1 ;;   # a window title
    esac
  done < <(xdotool search --onlyvisible --pid "${APP_PID}" --name . getwindowgeometry --shell %@ getwindowname %@ \
           2>/dev/null || true)
  if [ ${#ids[@]} -eq 0 ] || [ ${#ids[@]} -ne ${#widths[@]} ] || [ ${#ids[@]} -ne ${#heights[@]} ]; then
    sleep 0.1
    continue
  fi
  k=$((RANDOM % ${#ids[@]}))
  window=${ids[k]} width=${widths[k]} height=${heights[k]}
  if [ "${width}" -le 2 ] || [ "${height}" -le 2 ]; then
    continue
  fi
  x=$((RANDOM % width)) y=$((RANDOM % height))
  # Focus and action in one call: keys reach Qt only while its window is active.
  case $((RANDOM % 10)) in
    0|1|2|3)
      pick "${keys_pool[@]}"
      key=${PICKED}
      echo "${event} key ${key} on ${window}" >>"${log}"
      action=(key "${key}") ;;
    4|5|6)
      echo "${event} click ${x},${y} on ${window}" >>"${log}"
      action=(mousemove --window "${window}" "${x}" "${y}" click 1) ;;
    7|8)
      echo "${event} double click ${x},${y} on ${window}" >>"${log}"
      action=(mousemove --window "${window}" "${x}" "${y}" click --repeat 2 --delay 40 1) ;;
    *)
      pick "${texts_pool[@]}"
      text=${PICKED}
      echo "${event} type '${text}' on ${window}" >>"${log}"
      action=(key ctrl+a)
      [ -z "${text}" ] || action+=(type --delay 20 "${text}") ;;
  esac
  xdotool windowfocus "${root_window}" windowfocus "${window}" "${action[@]}" 2>/dev/null || true
  sleep 0.05
done

# Close what is open, then quit.
for ((round = 0; round < 40; round++)); do
  if ! kill -0 "${APP_PID}" 2>/dev/null; then
    ended
    break
  fi
  main="" other=""
  for window in $(program_windows); do
    name=$(xdotool getwindowname "${window}" 2>/dev/null || true)
    if [ "${name}" = "Neural Network V2.0" ] && [ -z "${main}" ] &&
       xdotool getwindowgeometry "${window}" 2>/dev/null | grep -q 'Geometry: 727x366'; then
      main=${window}
    elif [ -n "${name}" ]; then
      other=${window}
    fi
  done
  if [ -n "${other}" ]; then
    refocus "${other}"
    xdotool key Escape 2>/dev/null || true
    sleep 0.3
  elif [ -n "${main}" ]; then
    refocus "${main}"
    xdotool key alt+q 2>/dev/null || true
    wait_exit 30
    [ "${APP_STATUS}" -eq 0 ] || fail "the program exited with status ${APP_STATUS} on Quit"
    break
  else
    sleep 0.3
  fi
done
[ -z "${APP_PID}" ] || fail "the program could not be closed: its windows stayed open after 40 rounds"
if grep -E 'ERROR: (Address|Leak)Sanitizer|runtime error:' "${APP_LOG}" >/dev/null; then
  fail "a sanitizer reported an error"
fi
titles=$(printf "'%s' " "${!seen[@]}")
echo "PASS: ${events} random events, seed ${seed}, ${starts} start(s); windows seen: ${titles}"
