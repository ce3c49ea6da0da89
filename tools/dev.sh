#!/bin/sh
# Set up a Debian 12 machine for Pavlune, build it, and start it or test it.
#   sh tools/dev.sh run    install what is missing, build, start the window
#   sh tools/dev.sh test   install what is missing, build, run every test
#   sh tools/dev.sh build  install what is missing, build the two programs,
#                          and say how to have them by name in a terminal
#   sh tools/dev.sh quick  install what is missing, build, run the quick tests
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

# failures DIR WHICH: each failed test of the last run in DIR, with the
# lines where Qt Test said what failed.
failures() {
    list="$1/Testing/Temporary/LastTestsFailed.log"
    [ -s "$list" ] || return 0
    for t in $(cut -d: -f2 "$list"); do
        echo "== failed $2: $t =="
        sed -n "/^[0-9]*\/[0-9]* Test: $t\$/,/^Test time/p" "$1/Testing/Temporary/LastTest.log" |
            grep -E -A6 'FAIL!|Received signal|ERROR: AddressSanitizer|runtime error|QFATAL|Timeout' | head -60
    done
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
    build build
    # Three times as many tests at once as there are cores: most of them wait on
    # real time (a minute to come, a server, a program they started), and
    # the slowest run as shares of their cases.
    jobs=$(($(nproc) * 3))
    echo "== tests with sanitizers =="
    rm -f build-sanitize/Testing/Temporary/LastTestsFailed.log build/Testing/Temporary/LastTestsFailed.log
    sanitized=0
    ctest --test-dir build-sanitize --output-on-failure -j"$jobs" || sanitized=$?
    echo "== tests =="
    plain=0
    ctest --test-dir build --output-on-failure -j"$jobs" || plain=$?
    # Both passes run whatever the first gave; what failed is said again
    # last, where a reader of the end of the output finds it.
    failures build-sanitize "with sanitizers"
    failures build ""
    [ "$sanitized" -eq 0 ] && [ "$plain" -eq 0 ]
    ;;
quick)
    # The tests of the program's logic only, for the inner loop: none of
    # them starts a real program or waits on real time.
    install_missing
    build build
    ctest --test-dir build --output-on-failure -j"$(nproc)" -L quick
    ;;
*)
    echo "usage: sh tools/dev.sh run|test|build|quick" >&2
    exit 2
    ;;
esac
