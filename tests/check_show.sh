#!/usr/bin/env bash
# Checks torvane-depth's live view (--show) on a virtual X server:
#  - without a display, or with one where no X server answers, the program
#    exits 2 with one line on stderr (and does not abort in the window system);
#  - under Xvfb its window comes up with "torvane-depth" in the title and the
#    frame rate after it, and a screenshot taken while it is up shows, in the
#    window, a grey image on the left and a coloured one on the right;
#  - the run then ends with status 0.
# The screenshot is Xvfb's own frame buffer, which it keeps in a file in XWD
# format (-fbdir); it is saved as WORK/screenshot.png.
# Usage: check_show.sh TORVANE_DEPTH WORK. Needs Xvfb (package xvfb),
# xwininfo (x11-utils) and python3; without them the check is skipped
# (status 77), except under CI=true, where it fails.
set -euo pipefail
# shellcheck source=tests/xvfb_window.sh
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_window.sh"
exe=$1
work=$2

# The run with a live window (also run without a display): the built-in
# synthetic pair. After its one frame the window stays until it is closed;
# here Ctrl-C (SIGINT) ends it once a few screenshots are taken.
show_cmd=("$exe" --show --out "$work/out")

xvfb_work_init

if ! "$exe" --help 2>/dev/null | grep -q -- '--show'; then
  echo "$exe has no --show: nothing to check"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi

check_no_displays
require_window_tools

# Checks the window's part of a screenshot: the left half grey and not flat,
# the right half mostly coloured. With "png" as the first argument, writes
# the whole screenshot as PNG instead.
IFS= read -r -d '' view_check <<'PY' || true
x, y, w, hgt = (int(v) for v in sys.argv[3:7])
x0, y0, x1, y1 = max(x, 0), max(y, 0), min(x + w, width), min(y + hgt, height)
mid = x + w // 2
if x1 - x0 < 8 or y1 - y0 < 8 or not x0 < mid < x1:
    sys.exit("window %dx%d+%d+%d is not on the %dx%d screen" % (w, hgt, x, y, width, height))
left_values, left_grey, left_n = set(), 0, 0
right_colour, right_n = 0, 0
for yy in range(y0, y1):
    rr, gg, bb = row(yy, x0, mid)
    left_n += len(rr)
    left_grey += sum(1 for p, q, s in zip(rr, gg, bb) if p == q == s)
    left_values.update(rr)
    rr, gg, bb = row(yy, mid, x1)
    right_n += len(rr)
    right_colour += sum(1 for p, q, s in zip(rr, gg, bb) if not p == q == s)
problems = []
if left_grey < 0.99 * left_n:
    problems.append("left half not grey (%.1f%% grey pixels)" % (100.0 * left_grey / left_n))
if len(left_values) < 16:
    problems.append("left half nearly flat (%d grey levels)" % len(left_values))
if right_colour < 0.5 * right_n:
    problems.append("right half not coloured (%.1f%% colour pixels)" %
                    (100.0 * right_colour / right_n))
if problems:
    sys.exit("; ".join(problems))
print("left half grey with %d levels, right half %.0f%% colour" %
      (len(left_values), 100.0 * right_colour / right_n))
PY
screenshot() {
  xwd_screenshot "$view_check" "$@"
}

# A copy of the frame buffer at every sight of the window; it is checked
# only once a frame is in the window: the title gives the frame rate then.
window_ready() {
  cp "$frame_buffer" "$work/shot.xwd"
  [[ $2 == *frames/s* ]] && window_viewable "$1"
}

start_xvfb
watch_window torvane-depth 0.02
report_screenshot "no window with torvane-depth in its title was seen" "the view"
if [ -n "$titles" ]; then
  [[ $titles =~ "<torvane-depth: "[0-9]+\.[0-9]" frames/s>" ]] ||
    fail "no title gave the frame rate as \"torvane-depth: N.N frames/s\""
fi
report_run
[ "$status" -eq 0 ] && echo "show ok"
exit "$status"
