#!/bin/sh
# Set up a Debian 12 machine for Pavlune, build it, and start it or test it.
#   sh tools/dev.sh run    install what is missing, build, start the window
#   sh tools/dev.sh test   install what is missing, build, run every test
#   sh tools/dev.sh build  install what is missing, build the two programs,
#                          and say how to have them by name in a terminal
set -eu

cd "$(dirname "$0")/.."

packages="cmake g++ make qt6-base-dev qt6-serialport-dev libqt6svg6 fonts-ipafont-gothic
          liberfa-dev xvfb xauth xdotool locales dbus
          libindi-dev indi-bin lintian iproute2"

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

# build DIR [cmake options...]: everything, the tests included
build() {
    dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)"
}

# The programs a user runs, pavlune and the mount simulator, not the tests.
build_programs() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j"$(nproc)" --target pavlune pavlune-mount-sim
}

case "${1:-}" in
run)
    install_missing
    build_programs
    exec ./build/ui/pavlune
    ;;
build)
    install_missing
    build_programs
    echo "built: $PWD/build/ui/pavlune and $PWD/build/mount/pavlune-mount-sim"
    echo "to run them by name from any folder, in this terminal:"
    echo "  export PATH=\"$PWD/build/ui:$PWD/build/mount:\$PATH\""
    ;;
test)
    install_missing
    # Every test twice: in the plain build, and with AddressSanitizer,
    # LeakSanitizer and UndefinedBehaviorSanitizer watching.
    build build-sanitize -DPAVLUNE_SANITIZE=ON
    echo "== tests with sanitizers =="
    ctest --test-dir build-sanitize --output-on-failure -j"$(nproc)"
    build build
    echo "== tests =="
    ctest --test-dir build --output-on-failure -j"$(nproc)"
    ;;
*)
    echo "usage: sh tools/dev.sh run|test|build" >&2
    exit 2
    ;;
esac
