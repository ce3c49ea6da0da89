#!/bin/sh
# Fuzzes the settings reader with libFuzzer for a set number of inputs.
#   sh tools/fuzz.sh [runs, 200000 by default]
# New inputs it finds go to build-fuzz/corpus; fuzz/corpus holds the kept ones.
set -eu
cd "$(dirname "$0")/.."
runs=${1:-200000}
for p in clang libclang-rt-14-dev cmake qt6-base-dev qt6-serialport-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p"
done
CXX=clang++ cmake -S . -B build-fuzz -DPAVLUNE_FUZZ=ON -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target fuzz_settings -j"$(nproc)"
mkdir -p build-fuzz/corpus
./build-fuzz/fuzz/fuzz_settings -runs="$runs" -max_len=4096 -print_final_stats=1 \
    build-fuzz/corpus fuzz/corpus
