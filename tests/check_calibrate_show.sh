#!/usr/bin/env bash
# Checks torvane-calibrate's live capture (--show) on a virtual X server, with
# a side-by-side video of a chessboard rendered in many poses, each held for
# three frames:
#  - without a display, or with one where no X server answers, the program
#    exits 2 with one line on stderr and writes nothing;
#  - under Xvfb its window comes up with "torvane-calibrate: N views" in the
#    title; at the end of the video it calibrates from the views it took and
#    writes the calibration; a screenshot taken then shows both views (grey,
#    with the board drawn in colour in each) and the coloured bars under them;
#  - Ctrl-C then ends the run with status 0, and the files hold the
#    calibration.
# The screenshot is Xvfb's own frame buffer (XWD, -fbdir), saved as
# WORK/screenshot.png.
# Usage: check_calibrate_show.sh TORVANE_CALIBRATE TESTVIDEO WORK. Needs Xvfb
# (package xvfb), xwininfo (x11-utils) and python3; without them the check is
# skipped (status 77), except under CI=true, where it fails.
set -euo pipefail
# shellcheck source=tests/xvfb_window.sh
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_window.sh"
exe=$1
make_video=$2
work=$3

xvfb_work_init

video=$work/boards.avi
"$make_video" "$video" 640x360 24 3
# The views' height in the window: the video's.
view_height=360
out=$work/live.yml
show_cmd=("$exe" --video "$video" --show --size 9x6 --square 0.025 --out "$out"
  --intrinsics "$work/intrinsics.xml" --extrinsics "$work/extrinsics.xml")

# Without a display: status 2, one line, nothing written.
no_display_untouched=$out
check_no_displays
require_window_tools

# Checks the window's part of a screenshot: the views (the top VIEW_HEIGHT
# rows) grey with many levels and some colour in each half (the boards
# drawn), and colour in the panel under them (the bars). With "png" as the
# first argument, writes the whole screenshot as PNG.
IFS= read -r -d '' views_check <<'PY' || true
x, y, w, hgt, view_h = (int(v) for v in sys.argv[3:8])
if x < 0 or y < 0 or x + w > width or y + hgt > height or hgt <= view_h:
    sys.exit("window %dx%d+%d+%d is not whole on the %dx%d screen" % (w, hgt, x, y, width, height))

def census(x0, x1, y0, y1):
    levels, grey, colour, n = set(), 0, 0, 0
    for yy in range(y0, y1):
        rr, gg, bb = row(yy, x0, x1)
        n += len(rr)
        for p, q, s in zip(rr, gg, bb):
            if p == q == s:
                grey += 1
                levels.add(p)
            else:
                colour += 1
    return levels, grey / n, colour / n

problems = []
mid = x + w // 2
for name, x0, x1 in (("left", x, mid), ("right", mid, x + w)):
    levels, grey, colour = census(x0, x1, y, y + view_h)
    if grey < 0.8 or len(levels) < 16:
        problems.append("%s view not a grey image (%.0f%% grey, %d levels)" %
                        (name, 100 * grey, len(levels)))
    if colour < 0.001:
        problems.append("no board drawn on the %s view (%.2f%% colour)" % (name, 100 * colour))
_, _, panel_colour = census(x, x + w, y + view_h, y + hgt)
if panel_colour < 0.01:
    problems.append("no coloured bars under the views (%.2f%% colour)" % (100 * panel_colour))
if problems:
    sys.exit("; ".join(problems))
print("both views grey with the board drawn, bars under them (%.1f%% colour)" %
      (100 * panel_colour))
PY
screenshot() {
  if [ "$1" = check ]; then
    xwd_screenshot "$views_check" "$@" "$view_height"
  else
    xwd_screenshot "$views_check" "$@"
  fi
}

# Once the calibration is written (the end of the video), a copy of the
# frame buffer with the window up.
window_ready() {
  [ -e "$work/extrinsics.xml" ] && [[ $2 == *view* ]] && window_viewable "$1" || return 1
  # The message of the result is drawn right after the files are written.
  sleep 0.5
  cp "$frame_buffer" "$work/shot.xwd"
}

start_xvfb
watch_window torvane-calibrate 0.05
report_screenshot \
  "no window with torvane-calibrate in its title was seen once the calibration was written" \
  "the views and bars"
report_run

# The views taken at the end of the video, and the files written from them.
taken=$(sed -n 's/.*end of the input, \([0-9]*\) views taken.*/\1/p' "$work/show.err")
if [ -z "$taken" ] || [ "$taken" -lt 10 ]; then
  fail "expected at least 10 of the 24 poses taken as views, stderr says:"
  sed 's/^/  /' "$work/show.err"
else
  echo "views taken: $taken of 24 poses"
fi
grep -q "^RMS" "$work/show.out" || fail "no RMS figures on stdout"
for key in M1 D1 M2 D2 R T; do
  grep -q "^$key:" "$out" 2>/dev/null || fail "$out holds no $key"
done
for key in R T R1 R2 P1 P2 Q; do
  grep -q "<$key type_id=\"opencv-matrix\">" "$work/extrinsics.xml" 2>/dev/null ||
    fail "extrinsics.xml holds no $key"
done
[ "$status" -eq 0 ] && echo "calibrate show ok"
exit "$status"
