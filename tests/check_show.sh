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
exe=$1
work=$2

# The run with a live window (also run without a display): the built-in
# synthetic pair. After its one frame the window stays until it is closed;
# here Ctrl-C (SIGINT) ends it once a few screenshots are taken.
show_cmd=("$exe" --show --out "$work/out")

rm -rf "$work"
mkdir -p "$work/xvfb" "$work/xdg"
chmod 700 "$work/xdg"
# Qt warns on stderr when it has no runtime folder.
export XDG_RUNTIME_DIR=$work/xdg

status=0
fail() {
  echo "$*"
  status=1
}

if ! "$exe" --help 2>/dev/null | grep -q -- '--show'; then
  echo "$exe has no --show: nothing to check"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi

# The run without a display, and with a display where no X server answers:
# exit status 2 and one line, whatever the window system would have printed.
check_no_display() {
  local what=$1
  shift
  local rc=0
  env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" "${show_cmd[@]}" \
    >"$work/nodisplay.out" 2>"$work/nodisplay.err" </dev/null || rc=$?
  local lines
  lines=$(wc -l <"$work/nodisplay.err")
  if [ "$rc" -ne 2 ] || [ "$lines" -ne 1 ] || ! grep -qi 'display' "$work/nodisplay.err"; then
    fail "$what: expected status 2 and one line about the display on stderr, got status $rc and:"
    sed 's/^/  /' "$work/nodisplay.err"
  else
    echo "$what: status 2, $(cat "$work/nodisplay.err")"
  fi
}
check_no_display "no DISPLAY" -u DISPLAY
dead=""
for n in $(seq 500 599); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
    dead=$n
    break
  fi
done
if [ -n "$dead" ]; then
  check_no_display "DISPLAY=:$dead, no server" DISPLAY=":$dead"
fi

missing=()
command -v Xvfb >/dev/null || missing+=("Xvfb (package xvfb)")
command -v xwininfo >/dev/null || missing+=("xwininfo (package x11-utils)")
command -v python3 >/dev/null || missing+=("python3")
if [ ${#missing[@]} -gt 0 ]; then
  missing_list=$(printf '%s, ' "${missing[@]}")
  if [ "${CI:-}" = true ]; then
    echo "not found: ${missing_list%, } (scripts/test.sh installs them)"
    exit 1
  fi
  echo "not found: ${missing_list%, }: window check skipped"
  [ "$status" -ne 0 ] && exit 1
  exit 77
fi

# Checks the window's part of a screenshot (XWD, 32 bits a pixel): the left
# half grey and not flat, the right half mostly coloured. With "png" as the
# first argument, writes the whole screenshot as PNG instead.
screenshot() {
  python3 - "$@" <<'PY'
import struct, sys, zlib

mode, path = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
h = struct.unpack(">25I", data[:100])
header_size, version, fmt, width, height = h[0], h[1], h[2], h[4], h[5]
byte_order, bpp, line, ncolors = h[7], h[11], h[12], h[19]
masks = h[14:17]
if version != 7 or fmt != 2 or bpp != 32 or masks != (0xFF0000, 0xFF00, 0xFF):
    sys.exit("screenshot: unsupported XWD layout %s" % (h,))
pixels = data[header_size + 12 * ncolors:]
# Offsets of red, green and blue in a pixel's 4 bytes.
r, g, b = (2, 1, 0) if byte_order == 0 else (1, 2, 3)

def row(y, x0, x1):
    s = pixels[y * line + 4 * x0:y * line + 4 * x1]
    return s[r::4], s[g::4], s[b::4]

if mode == "png":
    raw = bytearray()
    for y in range(height):
        rr, gg, bb = row(y, 0, width)
        rgb = bytearray(3 * width)
        rgb[0::3], rgb[1::3], rgb[2::3] = rr, gg, bb
        raw += b"\0" + rgb
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    png = (b"\x89PNG\r\n\x1a\n" +
           chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(b"IEND", b""))
    open(sys.argv[3], "wb").write(png)
    sys.exit(0)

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
}

xvfb_pid=""
program_pid=""
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  local pid
  for pid in $program_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Xvfb picks a free display number and writes it to fd 3 once it is ready:
# a FIFO, read until Xvfb writes it or ends. -noreset: the server must not
# reset when its last client leaves, or a connection made meanwhile (the
# program's own check, then the window) is dropped.
mkfifo "$work/xvfb/display"
Xvfb -displayfd 3 -noreset -screen 0 1600x900x24 -nolisten tcp -fbdir "$work/xvfb" \
  3>"$work/xvfb/display" 2>"$work/xvfb/log" &
xvfb_pid=$!
display=$(head -n 1 "$work/xvfb/display" | tr -dc '0-9')
if [ -z "$display" ]; then
  echo "Xvfb did not start:"
  sed 's/^/  /' "$work/xvfb/log"
  exit 1
fi
export DISPLAY=:$display
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
frame_buffer=$work/xvfb/Xvfb_screen0
[ -f "$frame_buffer" ] || { echo "Xvfb keeps no frame buffer file in $work/xvfb"; exit 1; }

# The run ends when it is told to; the timeout only guards against a hang.
timeout 600 "${show_cmd[@]}" \
  >"$work/show.out" 2>"$work/show.err" </dev/null &
program_pid=$!

# While the program runs: find its window, copy the frame buffer and check
# the copy taken while the window was up; the first that shows the view
# ends the run, as Ctrl-C does. Its line in xwininfo's tree: id, "title",
# ..., WxH+x+y (in the parent) and +X+Y (on the screen).
nl=$'\n'
window_re="(0x[0-9a-f]+) \"(torvane-depth[^\"$nl]*)\": [^$nl]* ([0-9]+)x([0-9]+)\+-?[0-9]+\+-?[0-9]+ +\+(-?[0-9]+)\+(-?[0-9]+)"
seen=0
titles=""
shown=""
verdict=""
while kill -0 "$program_pid" 2>/dev/null; do
  tree=$(xwininfo -root -tree 2>/dev/null) || tree=""
  if [[ -z $shown && $tree =~ $window_re ]]; then
    id=${BASH_REMATCH[1]}
    title=${BASH_REMATCH[2]}
    read -r w h X Y <<<"${BASH_REMATCH[*]:3:4}"
    [[ $titles == *"<$title>"* ]] || titles+="<$title>"
    cp "$frame_buffer" "$work/shot.xwd"
    # Only once a frame is in it: the title gives the frame rate then.
    if [[ $title == *frames/s* ]] && xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
      seen=$((seen + 1))
      if verdict=$(screenshot check "$work/shot.xwd" "$X" "$Y" "$w" "$h" 2>&1); then
        shown="window ${w}x$h at +$X+$Y, $verdict"
        kill -INT "$program_pid" 2>/dev/null
      fi
    fi
  fi
  sleep 0.02
done
rc=0
wait "$program_pid" || rc=$?
program_pid=""

if [ "$seen" -eq 0 ]; then
  fail "no window with torvane-depth in its title was seen"
else
  screenshot png "$work/shot.xwd" "$work/screenshot.png"
  if [ -n "$shown" ]; then
    echo "screenshot: $shown (saved as $work/screenshot.png)"
  else
    fail "the window was seen $seen times but no screenshot showed the view" \
      "(the last is $work/screenshot.png): $verdict"
  fi
fi
if [ -n "$titles" ]; then
  shown_titles=${titles//></\", \"}
  echo "titles seen: \"${shown_titles:1:-1}\""
  [[ $titles =~ "<torvane-depth: "[0-9]+\.[0-9]" frames/s>" ]] ||
    fail "no title gave the frame rate as \"torvane-depth: N.N frames/s\""
fi
if [ "$rc" -eq 124 ]; then
  fail "the run with --show did not end within 600 s"
elif [ "$rc" -ne 0 ]; then
  fail "the run with --show ended with status $rc:"
  sed 's/^/  /' "$work/show.err"
fi
[ "$status" -eq 0 ] && echo "show ok"
exit "$status"
