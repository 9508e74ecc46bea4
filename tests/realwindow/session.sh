#!/usr/bin/env bash
# Drives the real program through its windows in a virtual X server, the way a
# user would with the keyboard, and checks the log file it writes.
#
#   session.sh <case> <program>
#
# Cases:
#   run-default  accept the size dialog with Enter (8 x 8), Run (Alt+R), which
#                with every request at 0 converges in iteration 6, then Quit
#                (Alt+Q); the program must exit with status 0.
#   focus-after-dialogs
#                accept the size dialog, then Test Triangle (Alt+E) and Run
#                (Alt+R) and Quit without ever focusing the main window: the
#                program hands the keyboard back after each dialog and box.
#   size-2x3     type 2 rows and 3 columns into the size dialog, Iterate 10x
#                (Alt+T), Quit; run under a German locale, whose decimal comma
#                must not reach the log.
#   file-limit   under `ulimit -f 1` (1 KiB): 2 x 3, Iterate 10x; the log line
#                that would pass the limit fails like any failed write, with
#                "Cannot write information." shown once, the command runs to its
#                end and the file keeps what fitted; then Quit, exit status 0.
#   close-during-run
#                8 x 8 with a negative convergence margin (Setup), so that Run
#                would go on to 2000 iterations and its notice; a click on Run
#                and a window manager's close request (WM_DELETE_WINDOW, sent
#                by the wm-close helper named in NN_WM_CLOSE) reach the program
#                together: the Run stops after the iteration under way, no box
#                is left to answer, the program exits with status 0 and the
#                log holds every iteration done, each line whole.
#   fixed-size   without a window manager, the size dialog and the main
#                window resized from outside (xdotool windowsize, larger and
#                smaller) go back to their fixed sizes at the same place, and
#                the program still quits with status 0.
#   setup-position
#                under a window manager (twm), which frames the dialogs: the
#                setup dialog shown four times opens each time at the same
#                place, its client area centred on the screen.
#
# Exit status 77 (skipped) when xvfb-run is not installed. With
# NN_WINDOW_LOG_DIR set, a log file that passed its check is kept there as
# <case>.out, for the tests that read the program's logs back.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != "--inside" ]; then
  # No log of an earlier run stays behind, whatever happens now.
  [ -z "${NN_WINDOW_LOG_DIR:-}" ] || rm -f "${NN_WINDOW_LOG_DIR}/${1:-}.out"
  # shellcheck source=lib.sh
  . "${here}/lib.sh"
  run_inside_xvfb "$0" "$@"
fi
shift

case_name=${1:?case name}
program=$(realpath "${2:?program path}")
kept_log=${NN_WINDOW_LOG_DIR:+${NN_WINDOW_LOG_DIR}/${case_name}.out}

# shellcheck source=lib.sh
. "${here}/lib.sh"
check_display

workdir=$(mktemp -d "${TMPDIR:-/tmp}/nn-window-${case_name}.XXXXXX")
FAILURE_SHOT=${workdir}/failure.png
APP_LOG=${workdir}/program-output.txt
wm_pid=""   # the window manager this script started, if any
finish() {
  local rc=$?
  stop_app
  [ -z "${wm_pid}" ] || kill "${wm_pid}" 2>/dev/null || true
  if [ "${rc}" -eq 0 ]; then
    rm -rf "${workdir}"
  else
    echo "left for inspection: ${workdir}" >&2
  fi
}
trap finish EXIT
cd "${workdir}"

# The log file of an untouched network with the default parameters, whose
# outputs stay at 0 V: header, request line, one line per iteration.
expected_log() {  # expected_log <rows> <cols> <iterations> [convergence margin]
  local rows=$1 cols=$2 iterations=$3 margin=${4:-0.010} items="" k
  for ((k = 0; k < rows * cols; k++)); do items+=", 0.000"; done
  cat <<EOT
Neural Network V2.0 Log File

Network size: ${rows} rows and ${cols} columns.
Network parameters: A=1250.000, Bias=50.000, Beta=0.020, dt=0.100, Tlpf=3.000 with a minimum of 5 iterations.
Request values from 0.000 to 10.000 using 11 stages.
Output from 0.000 to 5.000 Volts using 8 bit(s) resolution.
Neural system has a convergence margin of ${margin}.
VCSEL output ranges between 0.000100 and 0.001500 Watts of optical power.
DOE creates a symmetrical cross with 28.000 spots with 60.000% transmission.
The detector has a response from 0.000030 to 0.000450 Watts of incident optical power.
Detector input from 0.000 to 5.000 Volts using 8 bit(s) resolution.
Maximum input voltage noise from -0.010 to 0.010 Volts.

EOT
  echo "R${items}"
  for ((k = 1; k <= iterations; k++)); do echo "${k}${items}"; done
}

check_log() {  # check_log <rows> <cols> <iterations> [convergence margin]
  local expected=${workdir}/expected.out
  expected_log "$@" >"${expected}"
  [ -f Kvor0000.out ] || fail "no log file Kvor0000.out was written"
  if ! cmp -s "${expected}" Kvor0000.out; then
    echo "--- Kvor0000.out differs from the expected log (< expected, > written) ---" >&2
    diff "${expected}" Kvor0000.out | head -n 20 | cut -c 1-200 >&2 || true
    fail "the log of a $1 x $2 network after $3 iterations is not as expected"
  fi
  local others
  others=$(find . -maxdepth 1 -name 'Kvor*.out' ! -name Kvor0000.out | head -n 3)
  [ -z "${others}" ] || fail "more than one log file was written: ${others}"
}

size_dialog='^Neural Network size\.\.\.$'
main_window='^Neural Network V2\.0$'

# The client area of a window as "x y width height".
client_geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF}
                           / Width:/ {w = $NF} / Height:/ {h = $NF} END {print x, y, w, h}'
}

# resize_and_check <window id> <what>: resizes the window from outside,
# larger and then smaller, and waits each time for it to come back to the
# geometry it had.
resize_and_check() {
  local window=$1 what=$2 before now size deadline
  before=$(client_geometry "${window}")
  for size in "900 700" "200 100"; do
    # shellcheck disable=SC2086  # width and height
    xdotool windowsize "${window}" ${size} || fail "xdotool could not resize ${what}"
    deadline=$((SECONDS + 5))
    while now=$(client_geometry "${window}"); [ "${now}" != "${before}" ]; do
      [ "${SECONDS}" -lt "${deadline}" ] ||
        fail "${what} resized to ${size} stayed at [${now}] (x y width height), expected [${before}]"
      sleep 0.1
    done
  done
}

quit_and_check_exit() {
  local main
  main=$(wait_window "${main_window}" 5 "the main window")
  focus "${main}"
  keys alt+q
  wait_exit 15
  [ "${APP_STATUS}" -eq 0 ] || fail "the program exited with status ${APP_STATUS}, expected 0"
}

case "${case_name}" in
  run-default)
    start_app "${program}"
    dialog=$(wait_window "${size_dialog}" 20 "the size dialog")
    focus "${dialog}"
    keys Return            # OK has the focus: 8 x 8
    main=$(wait_window "${main_window}" 10 "the main window")
    focus "${main}"
    keys alt+r
    # header (13) + request line + iterations 1 to 6
    wait_lines Kvor0000.out 20 40
    sleep 0.5              # a seventh line would be a Run that missed convergence
    quit_and_check_exit
    check_log 8 8 6
    ;;
  size-2x3)
    start_app "${program}" LC_ALL=de_DE.UTF-8 LANG=de_DE.UTF-8
    dialog=$(wait_window "${size_dialog}" 20 "the size dialog")
    focus "${dialog}"
    # Focus order: OK, Exit, rows edit, columns edit; Tab from the columns
    # edit comes back round to OK, committing the edit on the way.
    keys Tab Tab ctrl+a
    type_text 2
    keys Tab ctrl+a
    type_text 3
    keys Tab space
    main=$(wait_window "${main_window}" 10 "the main window")
    focus "${main}"
    keys alt+t             # Iterate 10x runs all ten, converged or not
    wait_lines Kvor0000.out 24 40
    sleep 0.5
    quit_and_check_exit
    check_log 2 3 10
    ;;
  file-limit)
    APP_FILE_LIMIT=1 start_app "${program}"
    dialog=$(wait_window "${size_dialog}" 20 "the size dialog")
    focus "${dialog}"
    keys Tab Tab ctrl+a
    type_text 2
    keys Tab ctrl+a
    type_text 3
    keys Tab space
    main=$(wait_window "${main_window}" 10 "the main window")
    focus "${main}"
    keys alt+t
    boxes=$(dismiss_boxes "${main}" 3)
    # One box for the simulation, not one per iteration that could not be
    # logged.
    [ "${boxes}" -eq 1 ] || fail "${boxes} message boxes said that the log could not be written, expected 1"
    import -window root "${workdir}/after-failed-write.png" 2>/dev/null || true
    quit_and_check_exit
    expected_log 2 3 10 >"${workdir}/whole.out"
    head -c 1024 "${workdir}/whole.out" >"${workdir}/expected.out"
    cmp -s "${workdir}/expected.out" Kvor0000.out ||
      fail "Kvor0000.out does not hold the first 1024 bytes of the log ($(wc -c <Kvor0000.out) bytes)"
    ;;
  focus-after-dialogs)
    # Nothing here focuses the main window: after the size dialog and after a
    # message box the program must hand the keyboard back to it itself.
    start_app "${program}"
    dialog=$(wait_window "${size_dialog}" 20 "the size dialog")
    focus "${dialog}"
    keys Return
    main=$(wait_window "${main_window}" 10 "the main window")
    sleep 0.5
    keys alt+e             # Test Triangle: a message box over the main window
    box=""
    for _ in $(seq 50); do
      box=$(windows_titled "${main_window}" | grep -vx "${main}" | head -n 1)
      [ -n "${box}" ] && break
      sleep 0.2
    done
    [ -n "${box}" ] || fail "Alt+E right after the size dialog reached no window (no message box)"
    focus "${box}"
    keys Return            # closes the box
    sleep 0.3
    keys alt+r             # Run, on whatever has the keyboard now
    wait_lines Kvor0000.out 20 40
    sleep 0.5
    keys alt+q
    wait_exit 15
    [ "${APP_STATUS}" -eq 0 ] || fail "the program exited with status ${APP_STATUS}, expected 0"
    check_log 8 8 6
    ;;
  close-during-run)
    wm_close=${NN_WM_CLOSE:?the wm-close helper (NN_WM_CLOSE)}
    start_app "${program}"
    dialog=$(wait_window "${size_dialog}" 20 "the size dialog")
    focus "${dialog}"
    keys Return            # 8 x 8
    main=$(wait_window "${main_window}" 10 "the main window")
    focus "${main}"
    # Setup, output page (its tabs have the focus), fourth edit: the margin.
    keys alt+s
    setup=$(wait_window '^Neural Network Setup$' 10 "the setup dialog")
    focus "${setup}"
    keys alt+u Tab Tab Tab Tab ctrl+a minus 1 Return
    sleep 0.5
    [ -z "$(windows_titled '^Neural Network Setup$')" ] || fail "the setup dialog did not take the margin -1"
    focus "${main}"
    # The click on Run and the close request are queued while the program is
    # stopped, so the request is certain to arrive while the Run is under
    # way, however fast the machine: the program reads the click, starts the
    # Run, and finds the request waiting. Run is at (622, 112) in the
    # client area, 83 x 25.
    kill -STOP "${APP_PID}"
    xdotool mousemove --window "${main}" 663 124 click 1 || { kill -CONT "${APP_PID}"; fail "xdotool could not click Run"; }
    "${wm_close}" "${main}" || { kill -CONT "${APP_PID}"; fail "the close request could not be sent"; }
    kill -CONT "${APP_PID}"
    deadline=$((SECONDS + 20))
    while kill -0 "${APP_PID}" 2>/dev/null && [ "${SECONDS}" -lt "${deadline}" ]; do
      box=$(windows_titled "${main_window}" | grep -vx "${main}" | head -n 1) || true
      [ -z "${box}" ] || fail "a message box is up after the close request (the request was lost behind it)"
      sleep 0.2
    done
    wait_exit 1
    [ "${APP_STATUS}" -eq 0 ] || fail "the program exited with status ${APP_STATUS}, expected 0"
    [ -f Kvor0000.out ] || fail "no log file Kvor0000.out was written"
    iterations=$(($(wc -l <Kvor0000.out) - 14))
    [ "${iterations}" -ge 1 ] || fail "the log holds no iteration"
    [ "${iterations}" -lt 2000 ] || fail "the Run went on to ${iterations} iterations after the close request"
    check_log 8 8 "${iterations}" -1.000
    echo "the Run stopped after ${iterations} iteration(s)"
    ;;
  fixed-size)
    command -v xwininfo >/dev/null || fail "xwininfo is not installed (scripts/install-deps installs it)"
    start_app "${program}"
    dialog=$(wait_window "${size_dialog}" 20 "the size dialog")
    resize_and_check "${dialog}" "the size dialog"
    focus "${dialog}"
    keys Return
    main=$(wait_window "${main_window}" 10 "the main window")
    sleep 0.3
    resize_and_check "${main}" "the main window"
    quit_and_check_exit
    ;;
  setup-position)
    for tool in twm xwininfo; do
      command -v "${tool}" >/dev/null || fail "${tool} is not installed (scripts/install-deps installs it)"
    done
    # Fonts the X server has without font packages; windows placed where
    # they ask (the main window anywhere), dialogs framed too.
    cat >twmrc <<'EOT'
TitleFont "fixed"
ResizeFont "fixed"
MenuFont "fixed"
IconFont "fixed"
IconManagerFont "fixed"
RandomPlacement
UsePPosition "on"
DecorateTransients
NoGrabServer
EOT
    twm -f "${workdir}/twmrc" >twm-output.txt 2>&1 &
    wm_pid=$!
    sleep 1
    kill -0 "${wm_pid}" 2>/dev/null || { cat twm-output.txt >&2; fail "twm did not start"; }
    start_app "${program}"
    dialog=$(wait_window "${size_dialog}" 20 "the size dialog")
    focus "${dialog}"
    keys Return
    main=$(wait_window "${main_window}" 10 "the main window")
    places=()
    for showing in 1 2 3 4; do
      focus "${main}"
      keys alt+s
      setup=$(wait_window '^Neural Network Setup$' 10 "the setup dialog (showing ${showing})")
      sleep 0.5   # framed and placed by the window manager
      # The client area's place on the screen, whatever frame is round it.
      place=$(xwininfo -id "${setup}" | awk '/Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF}
                                              / Width:/ {w = $NF} / Height:/ {h = $NF} END {print x, y, w, h}')
      places+=("${place}")
      focus "${setup}"
      keys Escape
      sleep 0.3
      [ -z "$(windows_titled '^Neural Network Setup$')" ] || fail "Escape did not close the setup dialog"
    done
    kill "${wm_pid}" 2>/dev/null || true
    echo "setup dialog (x y width height) at each showing: $(printf '[%s] ' "${places[@]}")"
    for place in "${places[@]}"; do
      [ "${place}" = "${places[0]}" ] || fail "the setup dialog opened at different places: $(printf '[%s] ' "${places[@]}")"
    done
    read -r x y w h <<<"${places[0]}"
    dx=$((2 * x + w - 1280)) dy=$((2 * y + h - 1024))
    [ "${dx#-}" -le 2 ] && [ "${dy#-}" -le 2 ] ||
      fail "the setup dialog's client area ${w} x ${h} at ${x}, ${y} is not centred on the 1280 x 1024 screen"
    focus "${main}"
    keys alt+q
    wait_exit 15
    [ "${APP_STATUS}" -eq 0 ] || fail "the program exited with status ${APP_STATUS}, expected 0"
    ;;
  *)
    fail "unknown case '${case_name}'"
    ;;
esac
if [ -n "${kept_log}" ]; then
  mkdir -p "${NN_WINDOW_LOG_DIR}"
  cp Kvor0000.out "${kept_log}"
fi
echo "PASS: ${case_name}"
