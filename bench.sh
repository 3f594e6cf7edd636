#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/), runs every one of them and prints one
# table: each row a figure, the baseline it is compared with (measured in the same run on
# the same bytes), their ratio and, where there is one, the target and whether it holds.
# Machines here are shared and noisy: compare ratios between runs, not absolute times.
#   ./bench.sh            everything (about fifteen minutes, plus the build; the session export
#                         benchmark makes its 18,000-frame session once, in build-bench/)
#   ./bench.sh --smoke    a few seconds per benchmark, no targets judged
set -euo pipefail
cd "$(dirname "$0")"

mode=()
[[ ${1:-} == --smoke ]] && mode=(--smoke)

# strace counts system calls and callgrind counts instructions; both are optional for the
# programs, which leave those rows out without them. GStreamer's command-line tools and
# plugins run the pipeline the whole station is compared with (bench_station).
tools/deps.sh valgrind strace gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-base

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
programs=()
for source in bench/bench_*.cpp; do
    programs+=("$(basename "$source" .cpp)")
done
cmake --build build-bench -j "$(nproc)" --target "${programs[@]}" >/dev/null

export QT_QPA_PLATFORM=offscreen
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
status=0
for program in "${programs[@]}"; do
    echo "running $program ..." >&2
    # Only the result rows go into the table; the station's start-up line and the
    # programs' own notes go to the terminal.
    if ! build-bench/bench/"$program" "${mode[@]}" | grep '^ROW' >>"$rows"; then
        echo "$program failed" >&2
        status=1
    fi
done

echo
# Rows grouped by benchmark, each program's rows in their own order.
sort -s -t$'\t' -k2,2 "$rows" | awk -F'\t' '
    BEGIN { OFS = "" }
    {
        n++
        for (i = 2; i <= NF; i++) {
            cell[n, i] = $i
            if (length($i) > width[i]) width[i] = length($i)
        }
        fields = NF
        if ($9 == "holds") held++
        if ($9 == "holds" || $9 == "MISSED") judged++
    }
    END {
        split("benchmark|figure|value|baseline|baseline value|ratio|target|", title, "|")
        for (i = 2; i <= fields; i++) {
            cell[0, i] = title[i - 1]
            if (length(title[i - 1]) > width[i]) width[i] = length(title[i - 1])
        }
        for (r = 0; r <= n; r++) {
            line = ""
            for (i = 2; i <= fields; i++) {
                pad = (i == 4 || i == 6 || i == 7) ? "%" width[i] "s" : "%-" width[i] "s"
                line = line sprintf(pad, cell[r, i]) (i < fields ? "  " : "")
            }
            sub(/ +$/, "", line)
            print line
            if (r == 0) {
                rule = ""
                for (i = 2; i <= fields; i++) rule = rule sprintf("%" width[i] "s", "") (i < fields ? "  " : "")
                gsub(/ /, "-", rule)
                print rule
            }
        }
        if (judged) print "\n", held + 0, " of ", judged, " targets hold."
    }'
exit $status
