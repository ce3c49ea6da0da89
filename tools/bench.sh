#!/bin/sh
# Builds Pavlune and prints its timing figures: the automatic stop beside a
# shell job and the floor, and the headless run, quiet, with every
# core busy and with the disk busy, 50 stops of each in each (about twelve
# minutes; --n N for N stops each, --short for a quick look), and the
# window's own figures. The window is shown on a real X display (Xvfb).
# --indi: the stop through an INDI server.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target pavlune-bench -j"$(nproc)" >/dev/null
unset QT_QPA_PLATFORM
exec xvfb-run -a -s "-screen 0 1280x1024x24" ./build/bench/pavlune-bench "$@"
