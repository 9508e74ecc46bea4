#!/usr/bin/env bash
# The program where no window system can be opened: one line on stderr,
# nothing on stdout, exit status 1, for each way a display can be missing.
# --version still answers there.
#
#   no-display.sh <program>
set -uo pipefail

program=${1:?program path}
out=$(mktemp -d "${TMPDIR:-/tmp}/nn-no-display.XXXXXX")
trap 'rm -rf "${out}"' EXIT
failed=0

# An X display number with no server behind it on this machine.
free_display() {
  local n
  for ((n = 977; n < 1077; n++)); do
    [ -e "/tmp/.X11-unix/X${n}" ] || [ -e "/tmp/.X${n}-lock" ] || { echo ":${n}"; return; }
  done
  echo ":1077"
}
unused=$(free_display)

check() {  # check <expected stderr line> <env arguments...>
  local expected=$1 status=0
  shift
  env -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE "$@" "${program}" >"${out}/stdout" 2>"${out}/stderr" </dev/null ||
    status=$?
  if [ "${status}" -ne 1 ] || [ -s "${out}/stdout" ] || [ "$(cat "${out}/stderr")" != "${expected}" ] ||
     [ "$(wc -l <"${out}/stderr")" -ne 1 ]; then
    echo "FAIL with $*: status ${status}, expected 1 and the one line '${expected}'" >&2
    echo "--- stderr ---" >&2; cat "${out}/stderr" >&2
    echo "--- stdout ---" >&2; cat "${out}/stdout" >&2
    failed=1
  fi
}

check "neural-network: cannot open a display (DISPLAY is not set)" -u DISPLAY QT_QPA_PLATFORM=xcb
check "neural-network: cannot open a display (DISPLAY is not set)" -u DISPLAY -u QT_QPA_PLATFORM
check "neural-network: cannot open the display ${unused}" DISPLAY="${unused}" QT_QPA_PLATFORM=xcb
check "neural-network: cannot open the window system 'none' (QT_QPA_PLATFORM)" DISPLAY="${unused}" QT_QPA_PLATFORM=none

version=$(env -u DISPLAY QT_QPA_PLATFORM=xcb "${program}" --version </dev/null) ||
  { echo "FAIL: --version without a display exited with status $?" >&2; failed=1; }
case "${version}" in
  "neural-network (Neural Network) "*) ;;
  *) echo "FAIL: --version without a display printed '${version}'" >&2; failed=1 ;;
esac

[ "${failed}" -eq 0 ] && echo "PASS: no display"
exit "${failed}"
