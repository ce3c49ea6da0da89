#!/bin/sh
# Starts the real window under Xvfb with a window manager and saves two
# pictures of it: docs/window.png as it opens, and docs/armed.png after
# タイマー実行 has been pressed, the box under it counting down to the stop.
# Needs xvfb, openbox, xdotool and scrot (installed when missing).
set -eu
cd "$(dirname "$0")/.."
for p in xvfb xauth openbox xdotool scrot fonts-ipafont-gothic; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p"
done
cmake -S . -B build >/dev/null && cmake --build build -j"$(nproc)" --target pavlune pavlune-mount-sim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p docs
docs="$PWD/docs"
# A window with the settings of an evening's run, in a scratch directory:
# stop 1 h 30 min after the transit of RA 5 h 35 min, a command first.
# Arming tries the port and the command, so the mount simulator stands on
# com1 and the command is one the machine has.
printf '3\r\n00:00\r\n1\r\n30\r\n139.74\r\n5\r\n35\r\n1\r\n3\r\n1\r\nsh -c "gphoto2 --capture-image"\r\n' \
    >"$work/pavlune.ini"
bin="$PWD/build/ui/pavlune"
sim="$PWD/build/mount/pavlune-mount-sim"
cd "$work"
"$sim" 1 >/dev/null & simpid=$!
trap 'kill $simpid 2>/dev/null; rm -rf "$work"' EXIT
sleep 1
# タイマー実行 lies at (292, 144) in the window, in pixels.
xvfb-run -a -s "-screen 0 1000x560x24" sh -c "
    openbox & wm=\$!
    sleep 1
    \"$bin\" & pid=\$!
    sleep 3
    win=\$(xdotool search --sync --name '^Pavlune Ver' | head -n 1)
    xdotool windowactivate --sync \$win
    sleep 1
    scrot -u -b -o \"$docs/window.png\"
    xdotool mousemove --window \$win 292 144 click 1
    # The pointer leaves the window, so no tooltip covers the countdown
    # box under the button; the picture is of the window and its frame.
    xdotool mousemove 900 540
    sleep 2.5
    scrot -u -b -o \"$docs/armed.png\"
    kill \$pid \$wm"
echo "wrote $docs/window.png and $docs/armed.png"
