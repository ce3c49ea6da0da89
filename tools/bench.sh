#!/bin/sh
# Builds Pavlune and prints its timing figures beside those of a naive
# design (about eight minutes; --load adds the tick and the stops with every
# core kept busy, about ten in all; --short for a quick look).
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target pavlune-bench -j"$(nproc)" >/dev/null
QT_QPA_PLATFORM=offscreen ./build/bench/pavlune-bench "$@"
