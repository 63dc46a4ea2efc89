#!/bin/sh
# Starts a private session bus, an X server (Xvfb) and the accessibility bus, runs the program
# there with Qt's AT-SPI bridge on, and walks its tree with pyatspi, as a screen reader would.
#   run_atspi_test.sh PROGRAM WALKER
# Exit status 77 (skipped) only when one of the tools is not installed.
set -u

if [ "${1:-}" = "--inside" ]; then
    shift
    app=$1 walker=$2 launcher=$3 python=$4
    work=$(mktemp -d)
    trap 'kill $app_pid $bus_pid $xvfb_pid 2>/dev/null; rm -rf "$work"' EXIT
    app_pid= bus_pid= xvfb_pid=
    # A display number of its own, far above the low numbers that servers started with
    # "-displayfd" alone scan for a free one: two such scans at once (other test runs on this
    # machine) can leave a server that takes no new clients. A number in use makes Xvfb end at
    # once; then the next one. Ready when it writes the number (-displayfd).
    base=$((2000 + $$ % 20000))
    for step in 0 1 2 3 4 5 6 7 8 9; do
        : >"$work/display"
        Xvfb ":$((base + step * 211))" -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp \
            3>"$work/display" 2>"$work/xvfb.log" &
        xvfb_pid=$!
        for _ in $(seq 600); do
            { [ -s "$work/display" ] || ! kill -0 $xvfb_pid 2>/dev/null; } && break
            sleep 0.1
        done
        [ -s "$work/display" ] && break
        kill $xvfb_pid 2>/dev/null
    done
    [ -s "$work/display" ] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
    DISPLAY=:$(cat "$work/display")
    export DISPLAY
    "$launcher" --launch-immediately &
    bus_pid=$!
    QT_QPA_PLATFORM=xcb QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$app" &
    app_pid=$!
    "$python" "$walker"
    exit $?
fi

app=$1 walker=$2
skip() {
    echo "SKIP: $1 is not installed"
    exit 77
}
command -v Xvfb >/dev/null 2>&1 || skip "Xvfb (xvfb)"
command -v dbus-run-session >/dev/null 2>&1 || skip "dbus-run-session (dbus)"
launcher=
for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
    [ -x "$candidate" ] && launcher=$candidate && break
done
[ -n "$launcher" ] || skip "at-spi-bus-launcher (at-spi2-core)"
# The system's Python carries the Debian package; another python3 may come first in PATH.
python=
for candidate in /usr/bin/python3 python3; do
    "$candidate" -c 'import pyatspi' >/dev/null 2>&1 && python=$candidate && break
done
[ -n "$python" ] || skip "pyatspi (python3-pyatspi)"
exec dbus-run-session -- sh "$0" --inside "$app" "$walker" "$launcher" "$python"
