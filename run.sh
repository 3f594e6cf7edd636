#!/usr/bin/env bash
# Installs what is missing, builds and starts the ground station.
#   ./run.sh        the station alone
#   ./run.sh demo   the station with the platform simulator beside it
set -euo pipefail
cd "$(dirname "$0")"

tools/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"

if [[ ${1:-} == demo ]]; then
    build/tools/simulator/varelon_sim --device-info-interval 1 >/dev/null &
    sim_pid=$!
    trap 'kill $sim_pid 2>/dev/null || true' EXIT
    build/src/varelon_station
else
    exec build/src/varelon_station
fi
