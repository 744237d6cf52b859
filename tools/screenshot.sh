#!/usr/bin/env bash
# Takes a picture of jwcolor's main screen in a real terminal: xterm with a
# Japanese font on a virtual X display, the example drawing typed at the
# first question, the window captured as PNG.
#
#   tools/screenshot.sh [BUILD_DIR] [OUTPUT.png]     (defaults: build, examples/screen.png)
#
# Needs Debian's xvfb, xterm, xdotool, x11-apps (xwd), netpbm and
# fonts-vlgothic. CI does not run it; run it by hand after a change to the
# screen and commit the picture.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
output=${2:-examples/screen.png}
binary=$(realpath "$build/jwcolor")
font=${JWCOLOR_SCREENSHOT_FONT:-VL Gothic}

for tool in Xvfb xterm xdotool xwd xwdtopnm pnmtopng; do
    command -v "$tool" >/dev/null || { echo "screenshot: $tool is missing (apt-get install xvfb xterm xdotool x11-apps netpbm fonts-vlgothic)" >&2; exit 1; }
done
fc-list : family | grep -F "$font" >/dev/null || { echo "screenshot: font '$font' is missing (apt-get install fonts-vlgothic)" >&2; exit 1; }

work=$(mktemp -d)
xvfb_pid=
xterm_pid=
finish() {
    [ -n "$xterm_pid" ] && kill "$xterm_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT

cp examples/COLOR.DAT examples/SAMPLE.JWC "$work/"

# A display number no other X server holds.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
export DISPLAY=":$display"

# jwcolor is started by a shell that stays behind it, so the window stays
# open on the last screen whatever the program does.
(cd "$work" && LC_ALL=C.UTF-8 exec xterm -u8 -fa "$font" -fs 14 -geometry 80x25 -bg black -fg white \
    -cr black -title jwcolor -e sh -c "'$binary'; sleep 60") &
xterm_pid=$!
window=$(xdotool search --sync --name '^jwcolor$' | head -n 1)
sleep 1
# The first question: the drawing's name; then the main screen and its menu.
# Keys go through the X test extension to the focused window (xterm ignores
# keys sent to it as synthetic events).
xdotool windowfocus --sync "$window" 2>/dev/null
xdotool type --delay 60 "SAMPLE" 2>/dev/null
xdotool key Return 2>/dev/null
sleep 1.5
mkdir -p "$(dirname "$output")"
xwd -silent -id "$window" | xwdtopnm 2>/dev/null | pnmtopng >"$output"
echo "screenshot: wrote $output"
