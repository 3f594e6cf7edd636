#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest.
#   ./test.sh             the normal build (build/), then a 10-second smoke run of every
#                         fuzz target (build-fuzz/, clang with libFuzzer); under CI
#                         (CI=true) the fuzz runs take 60 seconds each
#   ./test.sh --fuzz      only the fuzz targets, 60 seconds each
#   ./test.sh --sanitize  the whole suite built with AddressSanitizer and
#                         UndefinedBehaviorSanitizer (build-asan/)
# Further arguments go to ctest, e.g. ./test.sh -R tst_groundreceiver
set -euo pipefail
cd "$(dirname "$0")"

mode=normal
if [[ ${1:-} == --sanitize || ${1:-} == --fuzz ]]; then
    mode=${1#--}
    shift
fi
werror=()
fuzz_seconds=10
if [[ ${CI:-} == true ]]; then
    werror=(-DVARELON_WERROR=ON)
    fuzz_seconds=60
fi
[[ $mode == fuzz ]] && fuzz_seconds=60

tools/deps.sh
export QT_QPA_PLATFORM=offscreen

run_suite() { # build dir, then cmake arguments
    local dir=$1
    shift
    cmake -S . -B "$dir" "$@" "${werror[@]}"
    cmake --build "$dir" -j "$(nproc)"
    ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "${ctest_args[@]}"
}

ctest_args=("$@")
status=0
if [[ $mode == sanitize ]]; then
    # Qt and fontconfig keep some allocations until exit on purpose; leaks are not checked.
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DVARELON_SANITIZE=ON || status=$?
    exit $status
fi

run_fuzz() {
    CC=clang CXX=clang++ run_suite build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARELON_FUZZ=ON \
        -DFUZZ_SECONDS="$fuzz_seconds"
}

if [[ $mode == fuzz ]]; then
    run_fuzz || status=$?
    exit $status
fi
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=$?
if [[ ${#ctest_args[@]} -eq 0 ]] && command -v clang++ >/dev/null; then
    run_fuzz || status=$?
fi
exit $status
