#!/usr/bin/env bash
# Installs the Debian package into a minimal Debian 12 root, as on a fresh
# machine: mmdebstrap makes the root from Debian's archive alone (python3 and
# man-db besides the base), apt resolves the package's Depends there without
# its Recommends, and the programs must then run: neural-network --version
# with no display, nn-batch and nn-sweep on the installed example sweep file
# with two workers (each giving the build tree's bytes), import nnsim, and
# each manual page. Then the package is removed, after all of it ran as root,
# and nothing of it may be left: no file, no directory, no byte-compiled
# module.
#
#   clean-root.sh [build dir]      (default: build; needs root or sudo)
#
# It needs the network (deb.debian.org), about 1 GB of scratch space in the
# build directory and a complete build (./test makes one). Measured on this
# 2-core machine, busy with other builds: 8 minutes, of which making the root
# 2.5, installing the package's dependencies 2.5, cpack 2 to 3, the programs
# half a minute. .ci/run runs it; ./test does not.
set -euo pipefail

build=$(realpath "${1:-build}")
if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$0" "${build}"
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "${build}/CPackConfig.cmake" ] || fail "${build} is not a configured build directory"

apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"; }
if ! command -v mmdebstrap >/dev/null; then
  apt_get update
  apt_get install -y --no-install-recommends mmdebstrap
fi

work=${build}/clean-root
root=${work}/root
mounts=()
unmount_all() {
  local k
  for ((k = ${#mounts[@]} - 1; k >= 0; k--)); do
    umount "${mounts[k]}" || umount -l "${mounts[k]}" || true
  done
  mounts=()
}
trap unmount_all EXIT
mount_in_root() {   # mount_in_root <type> <directory in the root>
  mount -t "$1" "$1" "${root}$2"
  mounts+=("${root}$2")
}
in_root() { chroot "${root}" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

# Nothing may still be mounted in a root left by an interrupted run.
if [ -d "${root}" ] && findmnt -rno TARGET | grep -q "^${root}/"; then
  fail "${root} still has file systems mounted; unmount them first"
fi
rm -rf "${work}"
mkdir -p "${work}"

echo "--- the package"
cmake --build "${build}" --target manual_pages >"${work}/build.log" 2>&1 ||
  { cat "${work}/build.log" >&2; fail "the build is not complete"; }
cpack -G DEB --config "${build}/CPackConfig.cmake" -B "${work}/package" >"${work}/cpack.log" 2>&1 ||
  { cat "${work}/cpack.log" >&2; fail "cpack could not build the package"; }
debs=("${work}"/package/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
version=$(dpkg-deb -f "${deb}" Version)
version=${version%-*}
echo "$(basename "${deb}"); Depends: $(dpkg-deb -f "${deb}" Depends)"

echo "--- a minimal Debian 12 root"
start=${SECONDS}
mmdebstrap --quiet --variant=apt --include=python3,man-db bookworm "${root}" \
  "deb http://deb.debian.org/debian bookworm main" \
  "deb http://deb.debian.org/debian bookworm-updates main" \
  "deb http://deb.debian.org/debian-security bookworm-security main"
echo "made in $((SECONDS - start)) s"
mount_in_root proc /proc
mount_in_root tmpfs /dev/shm   # multiprocessing's semaphores

echo "--- apt-get install (Depends only)"
start=${SECONDS}
cp "${deb}" "${root}/tmp/package.deb"
in_root apt-get update -qq
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /tmp/package.deb \
  >"${work}/install.log" 2>&1 || { cat "${work}/install.log" >&2; fail "the package does not install"; }
rm "${root}/tmp/package.deb"
echo "installed in $((SECONDS - start)) s"
in_root dpkg-query -L neural-network | sort >"${work}/files.txt"

status=0
check() {   # check <what> <command...>: runs the command in the root
  local what=$1
  shift
  if in_root "$@" >"${work}/out.txt" 2>"${work}/err.txt"; then
    echo "ok: ${what}"
  else
    echo "FAILED: ${what} (exit $?):" >&2
    cat "${work}/out.txt" "${work}/err.txt" >&2
    status=1
  fi
}

first_line_is() {   # first_line_is <text>: of what the last check printed
  [ "$(head -n 1 "${work}/out.txt")" = "$1" ] || { echo "FAILED: the first line is not '$1'" >&2; status=1; }
}

# No DISPLAY and no platform plugin chosen: --version needs no window system.
check "neural-network --version" neural-network --version
first_line_is "neural-network (Neural Network) ${version}"

# The model on a clean machine gives the same bytes as in the build tree.
batch=(--rows 12 --cols 9 --triangle --run --seed 7 --dump)
"${build}/bin/nn-batch" "${batch[@]}" >"${work}/batch-built.txt"
check "nn-batch ${batch[*]}" nn-batch "${batch[@]}"
cmp -s "${work}/out.txt" "${work}/batch-built.txt" ||
  { echo "FAILED: the installed nn-batch printed other output than the build's" >&2; status=1; }

start=${SECONDS}
example=usr/share/doc/neural-network/examples/noise-study.toml
check "nn-sweep on the installed example, two workers" sh -c "cd /tmp && nn-sweep /${example} -o noise.csv --workers 2"
echo "sweep took $((SECONDS - start)) s"
"${build}/bin/nn-sweep" "${root}/${example}" -o "${work}/noise-built.csv" --workers 2
cmp -s "${root}/tmp/noise.csv" "${work}/noise-built.csv" ||
  { echo "FAILED: the installed nn-sweep wrote another CSV than the build's" >&2; status=1; }

check "import nnsim" python3 -c "import nnsim; assert nnsim.__version__ == '${version}', nnsim.__version__"
check "python3 -m nnsim --version" python3 -m nnsim --version
first_line_is "nnsim (Neural Network) ${version}"

for page in neural-network nn-batch nn-sweep; do
  check "man ${page}" sh -c "MANWIDTH=80 man --warnings -E UTF-8 ${page} 2>&1 >/tmp/page.txt | (! grep .) &&
                            grep -q '^SYNOPSIS' /tmp/page.txt"
done

echo "--- apt-get remove"
in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq neural-network >"${work}/remove.log" 2>&1 ||
  { cat "${work}/remove.log" >&2; fail "the package does not remove"; }
# What the package installed and is still there: a directory another package
# shares may stay, nothing else.
while read -r path; do
  [ -e "${root}${path}" ] || [ -L "${root}${path}" ] || continue
  if [ -d "${root}${path}" ] && in_root dpkg-query -S "${path}" >/dev/null 2>&1; then
    continue
  fi
  echo "FAILED: left after removal: ${path}" >&2
  status=1
done <"${work}/files.txt"
# Files the package never listed: byte-compiled modules, and anything else
# named after it.
leftovers=$(cd "${root}" && find usr etc -xdev \( -name 'nnsim*' -o -name 'neural-network*' -o -name 'nn-batch*' \
                                                     -o -name 'nn-sweep*' -o -name '*neural_network*' \) -print)
[ -z "${leftovers}" ] || { echo "FAILED: left after removal:" >&2; echo "${leftovers}" >&2; status=1; }
if in_root python3 -c "import nnsim" 2>/dev/null; then
  echo "FAILED: import nnsim still succeeds after removal" >&2
  status=1
fi

unmount_all
[ "${status}" -eq 0 ] || fail "the package does not work on a clean Debian 12 (the root is kept in ${root})"
rm -rf "${work}"
echo "PASS"
