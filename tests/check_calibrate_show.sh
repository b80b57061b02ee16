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
exe=$1
make_video=$2
work=$3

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

video=$work/boards.avi
"$make_video" "$video" 640x360 24 3
out=$work/live.yml
show_cmd=("$exe" --video "$video" --show --size 9x6 --square 0.025 --out "$out"
  --intrinsics "$work/intrinsics.xml" --extrinsics "$work/extrinsics.xml")

# Without a display: status 2, one line, nothing written.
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
  elif [ -e "$out" ]; then
    fail "$what: $out was written"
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

# Checks the window's part of a screenshot (XWD, 32 bits a pixel): the views
# (the top VIEW_HEIGHT rows) grey with many levels and some colour in each
# half (the boards drawn), and colour in the panel under them (the bars).
# With "png" as the first argument, writes the whole screenshot as PNG.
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

# Xvfb picks a free display number and writes it to fd 3 once it is ready.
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

timeout 600 "${show_cmd[@]}" >"$work/show.out" 2>"$work/show.err" </dev/null &
program_pid=$!

# While the program runs: once the calibration is written (the end of the
# video), find the window, copy the frame buffer and check the copy; the
# first good one ends the run, as Ctrl-C does.
nl=$'\n'
window_re="(0x[0-9a-f]+) \"(torvane-calibrate[^\"$nl]*)\": [^$nl]* ([0-9]+)x([0-9]+)\+-?[0-9]+\+-?[0-9]+ +\+(-?[0-9]+)\+(-?[0-9]+)"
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
    if [ -e "$work/extrinsics.xml" ] && [[ $title == *view* ]] &&
      xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
      # The message of the result is drawn right after the files are written.
      sleep 0.5
      cp "$frame_buffer" "$work/shot.xwd"
      seen=$((seen + 1))
      if verdict=$(screenshot check "$work/shot.xwd" "$X" "$Y" "$w" "$h" 360 2>&1); then
        shown="window ${w}x$h at +$X+$Y, $verdict"
        kill -INT "$program_pid" 2>/dev/null
      fi
    fi
  fi
  sleep 0.05
done
rc=0
wait "$program_pid" || rc=$?
program_pid=""

if [ "$seen" -eq 0 ]; then
  fail "no window with torvane-calibrate in its title was seen once the calibration was written"
else
  screenshot png "$work/shot.xwd" "$work/screenshot.png"
  if [ -n "$shown" ]; then
    echo "screenshot: $shown (saved as $work/screenshot.png)"
  else
    fail "the window was seen $seen times but no screenshot showed the views and bars" \
      "(the last is $work/screenshot.png): $verdict"
  fi
fi
if [ -n "$titles" ]; then
  shown_titles=${titles//></\", \"}
  echo "titles seen: \"${shown_titles:1:-1}\""
fi
if [ "$rc" -eq 124 ]; then
  fail "the run with --show did not end within 600 s"
elif [ "$rc" -ne 0 ]; then
  fail "the run with --show ended with status $rc:"
  sed 's/^/  /' "$work/show.err"
fi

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
