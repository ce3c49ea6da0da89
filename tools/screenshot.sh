#!/bin/sh
# Starts the real window under Xvfb with a window manager and saves three
# pictures of it: docs/window.png as it opens, docs/armed.png after
# タイマー実行 has been pressed, the box under it counting down to the stop,
# and docs/pointing.png armed to stop at the telescope's own hour angle,
# through an INDI server running the telescope simulator.
# Needs xvfb, openbox, xdotool, scrot and indi-bin (installed when missing).
set -eu
cd "$(dirname "$0")/.."
for p in xvfb xauth openbox xdotool scrot fonts-ipafont-gothic indi-bin; do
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
# window_shots SETTLE STEPS: starts the window in the current directory on
# its own X display, waits SETTLE seconds for it, raises it, then runs STEPS
# (shell commands; $win is the window) and ends both.
window_shots() {
    xvfb-run -a -s "-screen 0 1000x760x24" sh -c "
        openbox & wm=\$!
        sleep 1
        \"$bin\" & pid=\$!
        sleep $1
        win=\$(xdotool search --sync --name '^Pavlune Ver' | head -n 1)
        xdotool windowactivate --sync \$win
        sleep 1
        $2
        kill \$pid \$wm"
}
# タイマー実行 lies at (290, 136) in the window, in pixels. After the click
# the pointer leaves the window, so no tooltip covers the countdown box
# under the button; the picture is of the window and its frame.
arm='xdotool mousemove --window $win 290 136 click 1; xdotool mousemove 900 640; sleep 2.5'
window_shots 3 "scrot -u -b -o \"$docs/window.png\"; $arm; scrot -u -b -o \"$docs/armed.png\""

# The telescope's own hour angle: the simulator on an object 20 minutes of
# hour angle east of the meridian, tracking; the stop 30 minutes past it.
indi="$work/indi"
mkdir -p "$indi/home"
HOME="$indi/home" indiserver -p 7625 -u "$indi/socket" indi_simulator_telescope >/dev/null 2>&1 & indipid=$!
trap 'kill $simpid $indipid 2>/dev/null; rm -rf "$work"' EXIT
sleep 2
dev="Telescope Simulator"
indi_setprop -p 7625 "$dev.CONNECTION.CONNECT=On"
sleep 2
# The local sidereal time at 139.74 degrees east, now.
ra=$(awk -v t="$(date +%s)" 'BEGIN {
    d = t / 86400 + 2440587.5 - 2451545.0
    lst = 18.697374558 + 24.06570982441908 * d + 139.74 / 15
    lst -= 24 * int(lst / 24); if (lst < 0) lst += 24
    ra = lst + 20 / 60; if (ra >= 24) ra -= 24
    printf "%.4f", ra }')
indi_setprop -p 7625 "$dev.ON_COORD_SET.TRACK=On"
indi_setprop -p 7625 "$dev.EQUATORIAL_EOD_COORD.RA;DEC=$ra;35"
sleep 15
mkdir -p "$work/pointing"
printf '4\r\n00:00\r\n1\r\n30\r\n139.74\r\n5\r\n35\r\n1\r\n3\r\n0\r\n\r\n127.0.0.1:7625\r\nTelescope Simulator\r\n\r\n30\r\n0\r\n' \
    >"$work/pointing/pavlune.ini"
cd "$work/pointing"
window_shots 5 "$arm; scrot -u -b -o \"$docs/pointing.png\""
echo "wrote $docs/window.png, $docs/armed.png and $docs/pointing.png"
