#!/usr/bin/env bash
# Builds the Debian package with cpack and has Debian's own tools judge it:
# lintian (no error, no warning), the AppStream validator (not even a
# pedantic hint), the desktop entry validator, and man, which must render each
# manual page with its SYNOPSIS and without a warning; the control fields and
# maintainer scripts hold what the programs need; the Python module in it must
# import with Debian's python3.
#
#   check.sh <cpack> <build dir> <scratch dir>
set -euo pipefail

cpack=$1 build=$2 work=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in lintian appstreamcli desktop-file-validate man dpkg-deb; do
  command -v "${tool}" >/dev/null || fail "${tool} is not installed (scripts/install-deps installs it)"
done

rm -rf "${work}"
mkdir -p "${work}"
if ! "${cpack}" -G DEB --config "${build}/CPackConfig.cmake" -B "${work}/package" >"${work}/cpack.log" 2>&1; then
  cat "${work}/cpack.log" >&2
  fail "cpack could not build the package"
fi
debs=("${work}"/package/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "${deb}")"

status=0
# Information tags are shown, errors and warnings fail (overrides in the
# package itself: usr/share/lintian/overrides/).
echo "--- lintian"
lintian_status=0
lintian --fail-on error,warning --display-info --tag-display-limit 0 "${deb}" >"${work}/lintian.txt" 2>&1 ||
  lintian_status=$?
grep -v '^running with root privileges' "${work}/lintian.txt" || true
if [ "${lintian_status}" -ne 0 ]; then
  echo "lintian reports errors or warnings (exit ${lintian_status})" >&2
  status=1
fi

dpkg-deb -x "${deb}" "${work}/root"
root=${work}/root/usr/share

echo "--- appstreamcli validate"
metainfo=("${root}"/metainfo/*.metainfo.xml)
[ -f "${metainfo[0]}" ] || fail "the package holds no metainfo file"
# No network here: the home page and screenshot addresses are not fetched.
# Pedantic: even a hint (a line "P: ..." or "I: ...") fails.
appstream_status=0
appstreamcli validate --no-net --pedantic --explain "${metainfo[@]}" >"${work}/appstream.txt" 2>&1 ||
  appstream_status=$?
cat "${work}/appstream.txt"
if [ "${appstream_status}" -ne 0 ] || grep -q '^[EWIP]: ' "${work}/appstream.txt"; then
  status=1
fi
for program in neural-network nn-batch nn-sweep; do
  grep -q "<binary>${program}</binary>" "${metainfo[@]}" ||
    { echo "the metainfo does not provide ${program}" >&2; status=1; }
done

echo "--- desktop-file-validate"
desktop=("${root}"/applications/*.desktop)
[ -f "${desktop[0]}" ] || fail "the package holds no desktop entry"
if ! out=$(desktop-file-validate "${desktop[@]}" 2>&1) || [ -n "${out}" ]; then
  echo "${out}" >&2
  status=1
fi

echo "--- man"
pages=("${root}"/man/man1/*.1.gz)
[ -f "${pages[0]}" ] || fail "the package holds no manual page"
for page in "${pages[@]}"; do
  if ! MANWIDTH=80 man --warnings -E UTF-8 -l "${page}" >"${work}/page.txt" 2>"${work}/page.err" ||
     [ -s "${work}/page.err" ]; then
    echo "$(basename "${page}") does not render cleanly:" >&2
    cat "${work}/page.err" >&2
    status=1
  fi
  name=$(basename "${page}" .1.gz)
  grep -q "^NAME" "${work}/page.txt" && grep -q "^ *${name} - " "${work}/page.txt" ||
    { echo "$(basename "${page}") has no NAME line for ${name}" >&2; status=1; }
  # The SYNOPSIS is the first line of the program's "Usage:".
  synopsis=$(grep -A1 "^SYNOPSIS" "${work}/page.txt" || true)
  grep -q "^ *${name} \[OPTION\]" <<<"${synopsis}" ||
    { echo "$(basename "${page}") has no SYNOPSIS for ${name}" >&2; status=1; }
  echo "$(basename "${page}"): $(wc -l <"${work}/page.txt") lines"
done

echo "--- control"
# What the package needs: computed by dpkg-shlibdeps from the binaries (the
# model's SIMD and MPFR libraries among them, the C library with a version),
# and the Python packages nn-sweep imports; byte-compiled modules are made on
# installation and removed before removal.
control=$(dpkg-deb -f "${deb}" Depends)
echo "Depends: ${control}"
for needed in 'libc6 (>= ' 'libstdc++6 (>= ' 'libhwy1' 'libmpfr6' 'libqt6widgets6' python3-numpy python3-scipy \
              python3-pandas python3-tqdm; do
  [[ ", ${control}," == *", ${needed}"* ]] || { echo "Depends lacks ${needed}" >&2; status=1; }
done
[[ $(dpkg-deb -f "${deb}" Description) == *nn-sweep* ]] ||
  { echo "the package description does not mention nn-sweep" >&2; status=1; }
grep -q '^[^#]*py3compile -p neural-network' <<<"$(dpkg-deb -I "${deb}" postinst)" ||
  { echo "postinst does not byte-compile the modules" >&2; status=1; }
grep -q '^[^#]*py3clean -p neural-network' <<<"$(dpkg-deb -I "${deb}" prerm)" ||
  { echo "prerm does not remove the byte-compiled modules" >&2; status=1; }
[ -f "${work}/root/usr/share/doc/neural-network/examples/noise-study.toml" ] ||
  { echo "the package holds no example sweep file" >&2; status=1; }

echo "--- python3 -c 'import nnsim'"
# The module as packaged (stripped), found where Debian's python3 looks.
modules=${work}/root/usr/lib/python3/dist-packages
if [ -d "${modules}/nnsim" ]; then
  if ! PYTHONPATH=${modules} PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c \
      'import nnsim, sys; print("nnsim from", nnsim.__file__.replace(sys.argv[1], "<package>"))' "${work}/root"; then
    echo "the packaged nnsim does not import" >&2
    status=1
  fi
else
  echo "the package holds no Python module nnsim" >&2
  status=1
fi

[ "${status}" -eq 0 ] || fail "the package does not pass Debian's checks"
rm -rf "${work}"
echo "PASS"
