#!/bin/sh
# Set up a Debian 12 machine for Pavlune, build it, and start it or test it.
#   sh tools/dev.sh run    install what is missing, build, start the window
#   sh tools/dev.sh test   install what is missing, build, run every test
set -eu

cd "$(dirname "$0")/.."

packages="cmake g++ make qt6-base-dev qt6-serialport-dev fonts-ipafont-gothic
          liberfa-dev xvfb xauth"

install_missing() {
    missing=""
    for p in $packages; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing="$missing $p"
        fi
    done
    if [ -n "$missing" ]; then
        echo "installing:$missing"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        # shellcheck disable=SC2086
        apt-get install -y -qq --no-install-recommends $missing
    fi
}

build() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j"$(nproc)"
}

case "${1:-}" in
run)
    install_missing
    build
    exec ./build/ui/pavlune
    ;;
test)
    install_missing
    build
    ctest --test-dir build --output-on-failure -j"$(nproc)"
    ;;
*)
    echo "usage: sh tools/dev.sh run|test" >&2
    exit 2
    ;;
esac
