#!/usr/bin/env bash
# Installs clang and its libFuzzer runtime if missing, then configures and
# builds the fuzz targets in DIR (clang, ASan + UBSan, coverage).
#   fuzzing/build.sh DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
"$top/scripts/ensure-packages" clang cmake make pkg-config libncurses-dev
# libFuzzer's runtime comes with the compiler-rt package of the installed clang.
major=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n1)
"$top/scripts/ensure-packages" "libclang-rt-$major-dev"
CXX=clang++ cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGANNET_FUZZ=ON -DGANNET_TESTS=OFF -DGANNET_WERROR=ON >/dev/null
log=$dir/build.log
cmake --build "$dir" -j "${JOBS:-$(nproc)}" >"$log" 2>&1 || { cat "$log"; exit 1; }
