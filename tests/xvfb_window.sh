# shellcheck shell=bash
# shellcheck disable=SC2154  # work and show_cmd: set by the check
# The harness of the checks of a program's window (--show) on a virtual X
# server, sourced by check_show.sh and check_calibrate_show.sh. The check
# sets `work` (its folder) and `show_cmd` (the run with --show, an array)
# and defines:
#  - screenshot check SHOT X Y W H: checks the window's part of a
#    screenshot, prints what it found and fails with a reason otherwise
#    (xwd_screenshot does the reading);
#  - window_ready ID TITLE: true once $work/shot.xwd holds a copy of the
#    frame buffer ($frame_buffer) worth checking, taken with the window up.
# `status` is the check's exit status so far; fail sets it to 1.

# Makes the check's folder anew, with a runtime folder for Qt (which warns
# on stderr without one).
xvfb_work_init() {
  rm -rf "$work"
  mkdir -p "$work/xvfb" "$work/xdg"
  chmod 700 "$work/xdg"
  export XDG_RUNTIME_DIR=$work/xdg
  status=0
}

fail() {
  echo "$*"
  status=1
}

# The run without a display: exit status 2 and one line, whatever the window
# system would have printed. With `no_display_untouched` set, that file must
# not have been written either.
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
  elif [ -n "${no_display_untouched:-}" ] && [ -e "$no_display_untouched" ]; then
    fail "$what: $no_display_untouched was written"
  else
    echo "$what: status 2, $(cat "$work/nodisplay.err")"
  fi
}

# Without DISPLAY, and with a DISPLAY where no X server answers.
check_no_displays() {
  check_no_display "no DISPLAY" -u DISPLAY
  local dead="" n
  for n in $(seq 500 599); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      dead=$n
      break
    fi
  done
  if [ -n "$dead" ]; then
    check_no_display "DISPLAY=:$dead, no server" DISPLAY=":$dead"
  fi
}

# Ends the check (skipped, status 77; failed under CI=true) when Xvfb,
# xwininfo or python3 is missing.
require_window_tools() {
  local missing=()
  command -v Xvfb >/dev/null || missing+=("Xvfb (package xvfb)")
  command -v xwininfo >/dev/null || missing+=("xwininfo (package x11-utils)")
  command -v python3 >/dev/null || missing+=("python3")
  if [ ${#missing[@]} -gt 0 ]; then
    local missing_list
    missing_list=$(printf '%s, ' "${missing[@]}")
    if [ "${CI:-}" = true ]; then
      echo "not found: ${missing_list%, } (scripts/test.sh installs them)"
      exit 1
    fi
    echo "not found: ${missing_list%, }: window check skipped"
    [ "$status" -ne 0 ] && exit 1
    exit 77
  fi
}

# Reads a screenshot (XWD, 32 bits a pixel) for the Python code that
# follows it, which gets the pixels through row(y, x0, x1) (the red, green
# and blue bytes of the row's pixels x0 to x1) and the arguments in
# sys.argv[3:]. With "png" as mode, writes the whole screenshot as PNG
# instead, to the file in sys.argv[3].
IFS= read -r -d '' xwd_reader <<'PY' || true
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
PY

# xwd_screenshot CHECK MODE SHOT ARGS...: runs the Python code CHECK on the
# screenshot SHOT, read by xwd_reader.
xwd_screenshot() {
  local check=$1
  shift
  python3 -c "$xwd_reader
$check" "$@"
}

# Whether the window ID is mapped and viewable.
window_viewable() {
  xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'
}

# Starts Xvfb (killed at the end with the program, if still running) and
# sets DISPLAY to it, and frame_buffer to the file of its screen. Xvfb picks
# a free display number and writes it to fd 3 once it is ready: a FIFO, read
# until Xvfb writes it or ends. -noreset: the server must not reset when its
# last client leaves, or a connection made meanwhile (the program's own
# check, then the window) is dropped.
start_xvfb() {
  xvfb_pid=""
  program_pid=""
  trap xvfb_cleanup EXIT
  mkfifo "$work/xvfb/display"
  Xvfb -displayfd 3 -noreset -screen 0 1600x900x24 -nolisten tcp -fbdir "$work/xvfb" \
    3>"$work/xvfb/display" 2>"$work/xvfb/log" &
  xvfb_pid=$!
  local display
  display=$(head -n 1 "$work/xvfb/display" | tr -dc '0-9')
  if [ -z "$display" ]; then
    echo "Xvfb did not start:"
    sed 's/^/  /' "$work/xvfb/log"
    exit 1
  fi
  export DISPLAY=:$display
  unset WAYLAND_DISPLAY QT_QPA_PLATFORM
  frame_buffer=$work/xvfb/Xvfb_screen0
  [ -f "$frame_buffer" ] || {
    echo "Xvfb keeps no frame buffer file in $work/xvfb"
    exit 1
  }
}

# shellcheck disable=SC2317  # run by the trap
xvfb_cleanup() {
  local pid
  for pid in $program_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}

# watch_window NAME POLL: runs show_cmd and, while it runs, looks every POLL
# seconds for its window, the one whose title starts with NAME. Once
# window_ready has a copy, checks it with screenshot; the first good one
# ends the run, as Ctrl-C does. The run ends when it is told to; the
# timeout only guards against a hang. Sets seen (the copies checked), titles
# (each title seen, as <title>), shown (what the good copy showed), verdict
# (the last check's words) and rc (the run's exit status).
watch_window() {
  local name=$1 poll=$2
  timeout 600 "${show_cmd[@]}" >"$work/show.out" 2>"$work/show.err" </dev/null &
  program_pid=$!
  # The window's line in xwininfo's tree: id, "title", ..., WxH+x+y (in the
  # parent) and +X+Y (on the screen).
  local nl=$'\n'
  local window_re="(0x[0-9a-f]+) \"(${name}[^\"$nl]*)\": [^$nl]* ([0-9]+)x([0-9]+)\+-?[0-9]+\+-?[0-9]+ +\+(-?[0-9]+)\+(-?[0-9]+)"
  local tree id title w h X Y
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
      if window_ready "$id" "$title"; then
        seen=$((seen + 1))
        if verdict=$(screenshot check "$work/shot.xwd" "$X" "$Y" "$w" "$h" 2>&1); then
          shown="window ${w}x$h at +$X+$Y, $verdict"
          kill -INT "$program_pid" 2>/dev/null
        fi
      fi
    fi
    sleep "$poll"
  done
  rc=0
  wait "$program_pid" || rc=$?
  program_pid=""
}

# report_screenshot NOT_SEEN NOT_SHOWN: what watch_window found, with the
# last copy saved as $work/screenshot.png; fails with NOT_SEEN when no copy
# was checked, with NOT_SHOWN when none was good.
report_screenshot() {
  if [ "$seen" -eq 0 ]; then
    fail "$1"
  else
    screenshot png "$work/shot.xwd" "$work/screenshot.png"
    if [ -n "$shown" ]; then
      echo "screenshot: $shown (saved as $work/screenshot.png)"
    else
      fail "the window was seen $seen times but no screenshot showed $2" \
        "(the last is $work/screenshot.png): $verdict"
    fi
  fi
  if [ -n "$titles" ]; then
    local shown_titles=${titles//></\", \"}
    echo "titles seen: \"${shown_titles:1:-1}\""
  fi
}

# How the run with --show ended.
report_run() {
  if [ "$rc" -eq 124 ]; then
    fail "the run with --show did not end within 600 s"
  elif [ "$rc" -ne 0 ]; then
    fail "the run with --show ended with status $rc:"
    sed 's/^/  /' "$work/show.err"
  fi
}
