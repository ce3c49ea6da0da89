#!/bin/sh
# Starts the real window under Xvfb and saves a picture of it as
# docs/window.png. Needs xvfb and scrot (installed when missing).
set -eu
cd "$(dirname "$0")/.."
for p in xvfb xauth scrot fonts-ipafont-gothic; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p"
done
cmake -S . -B build >/dev/null && cmake --build build -j"$(nproc)" --target pavlune
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p docs
out="$PWD/docs/window.png"
# A window with the settings of an evening's run, in a scratch directory.
printf '2\r\n00:00\r\n1\r\n30\r\n139.74\r\n5\r\n35\r\n1\r\n3\r\n1\r\n/usr/local/bin/park-camera --close\r\n' \
    >"$work/pavlune.ini"
bin="$PWD/build/ui/pavlune"
cd "$work"
xvfb-run -a -s "-screen 0 371x441x24" sh -c "
    \"$bin\" & pid=\$!
    sleep 3
    scrot -o \"$out\"
    kill \$pid"
echo "wrote $out"
