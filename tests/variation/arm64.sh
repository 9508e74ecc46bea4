#!/bin/sh
# The variation generator built for x86-64 and for arm64 (run under qemu)
# must print the same digest. Usage: arm64.sh SOURCE_DIR WORK_DIR
set -eu
src=$1
work=$2
for tool in aarch64-linux-gnu-g++ qemu-aarch64; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done
[ -e /usr/lib/aarch64-linux-gnu/libmpfr.so ] && [ -e /usr/include/aarch64-linux-gnu/gmp.h ] && [ -e /usr/lib/aarch64-linux-gnu/libstdc++.so.6 ] || { echo "libmpfr-dev:arm64 or libstdc++6:arm64 is not installed: skipped"; exit 77; }
mkdir -p "$work"
m=$src/model
flags="-std=c++20 -O2 -ffp-contract=off -fno-fast-math -I$m/network -I$m/kernels -I$m/chip"
files="$src/tests/variation/digest.cpp $m/chip/Variation.cpp $m/network/NoiseGenerator.cpp $m/kernels/CorrectExp.cpp $m/kernels/EngineSimd.cpp"
g++ $flags $files -lmpfr -lgmp -o "$work/digest-x86-64"
aarch64-linux-gnu-g++ $flags $files -lmpfr -lgmp -o "$work/digest-arm64"
"$work/digest-x86-64" > "$work/x86-64.txt"
# Debian's arm64 runtime, loader and C library of one build (see scripts/check-arm64).
qemu-aarch64 "$work/digest-arm64" > "$work/arm64.txt"
cmp "$work/x86-64.txt" "$work/arm64.txt"
echo "x86-64 and arm64 agree on $(wc -w < "$work/x86-64.txt") words"
