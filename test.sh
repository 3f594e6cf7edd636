#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest.
#   ./test.sh             normal build (build/)
#   ./test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/)
# Extra arguments after the options go to ctest, e.g. ./test.sh -R groundreceiver
set -euo pipefail
cd "$(dirname "$0")"

build_dir=build
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ ${1:-} == --sanitize ]]; then
    shift
    build_dir=build-asan
    cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DVARELON_SANITIZE=ON)
fi
[[ ${CI:-} == true ]] && cmake_args+=(-DVARELON_WERROR=ON)

tools/deps.sh

cmake -S . -B "$build_dir" "${cmake_args[@]}"
cmake --build "$build_dir" -j "$(nproc)"

export QT_QPA_PLATFORM=offscreen
status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "$@" || status=$?
exit $status
