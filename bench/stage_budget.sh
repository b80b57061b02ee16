#!/usr/bin/env bash
# The matcher's time budget: where one ComputeDisparity call spends its time,
# stage by stage, in cycles per pixel and disparity, at 640x480 with 64
# disparities and 1280x720 with 128, on one thread; with the OpenCV calls
# around it (the shift, the remaps, cv::normalize) for context, and the
# memory's bandwidth.
#
#   bash bench/stage_budget.sh BUILD_DIR [--seconds=S] [--threads=N,...]
#                                        [--configs=WxHxD,...] [--baseline]
#                                        [--repeat=N]
#
# BUILD_DIR holds bench/torvane_stage_driver and bench/torvane_memory_bandwidth
# (a Release build with TORVANE_BUILD_BENCH=ON). The profile is perf's
# cpu-clock sampling (no hardware counters needed), switched on for the
# matcher's loop only: a stage's time per frame is its samples times the
# sampling period over the calls, and its cycles that time at the clock a
# chain of dependent additions measures in the same run. Functions are put
# into stages by name; what no pattern knows lands in "other". Run it under
# taskset with as many cores as the largest thread count. --threads lists the
# matcher's thread counts (default 1): with more than one, the time is summed
# over the threads, so waiting shows as its own rows. Each profile is taken
# --repeat times (default 3) and the fastest kept, the one least disturbed
# by the rest of the machine. STAGE_BUDGET_SYMBOLS=1 also lists the most
# sampled functions. With more than one thread, the waiting samples are also
# shown by their place in the call (tenths of its time): spread evenly they
# are the wavefront's coupling, bunched at the ends the first and last bands
# and the post-filters.
#
# Then, for each function of the library with at least 1 % of the samples,
# its innermost loops as objdump shows them: vector instructions (ALU, loads,
# stores, register moves), scalar ones, and the cycles per iteration they
# need at 3 vector operations, 3 loads, 2 stores or 6 instructions per cycle,
# whichever binds.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD_DIR [--seconds=S] [--threads=N,...] [--configs=WxHxD,...] [--baseline]" >&2
  exit 2
fi
build=$1
shift
seconds=4
threads=1
configs=640x480x64,1280x720x128
baseline=
repeat=3
for arg in "$@"; do
  case $arg in
  --seconds=*) seconds=${arg#*=} ;;
  --threads=*) threads=${arg#*=} ;;
  --configs=*) configs=${arg#*=} ;;
  --baseline) baseline=--baseline ;;
  --repeat=*) repeat=${arg#*=} ;;
  *)
    echo "$0: unknown argument $arg" >&2
    exit 2
    ;;
  esac
done
driver=$build/bench/torvane_stage_driver
bandwidth=$build/bench/torvane_memory_bandwidth
for program in "$driver" "$bandwidth"; do
  if [[ ! -x $program ]]; then
    echo "$0: $program is missing; build it with TORVANE_BUILD_BENCH=ON" >&2
    exit 2
  fi
done
command -v perf > /dev/null || {
  echo "$0: perf is missing" >&2
  exit 2
}

# One sample per millisecond of a thread's running time: on this virtual
# machine a sample every 100 us made the call a quarter slower.
period_ns=1000000

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/ctl" "$work/ack"

echo "== memory bandwidth (copy and triad, 64 MiB arrays)"
# shellcheck disable=SC2046
"$bandwidth" $( (echo 1; tr ',' '\n' <<< "$threads") | sort -nu) | sed 's/^/   /'

# Stage of each profiled symbol (perf's names, demangled).
stage_of() {
  case $1 in
  *PrepareCostRow* | *MinMax* | *::Planes*) echo "1 pixel cost: row preparation" ;;
  *PixelCost* | *PlaneCost*) echo "2 pixel cost" ;;
  *HorizontalSums* | *SumsChunk*) echo "3 horizontal sums" ;;
  *VerticalSum* | *BlockCost* | *FirstCost*) echo "4 block cost (vertical sum)" ;;
  *Forward*) echo "5 forward paths" ;;
  *Backward*) echo "6 backward path + first minimum (and, in the AVX-512 kernels, the choice)" ;;
  *Select* | *Rivalled* | *BeginRow* | *EndRow*) echo "7 uniqueness, subpixel, left-right" ;;
  *Median*) echo "8 median 3x3" ;;
  *LabelBody* | *ClearBody* | *Speckle* | *::Find*) echo "9 speckle filter" ;;
  *Workspace::Band* | *WaitFor*) echo "a band set-up and spin-waits (inlined in Band)" ;;
  *sched_yield* | *'[k]'*) echo "b yield and kernel" ;;
  *ShiftDisparity* | *ConvertBody*) echo "c shift" ;;
  *libopencv_core*) echo "c shift (OpenCV's convertTo) and other OpenCV core" ;;
  *libtbb*) echo "d thread pool (TBB)" ;;
  *) echo "e other" ;;
  esac
}

IFS=, read -r -a config_list <<< "$configs"
IFS=, read -r -a thread_list <<< "$threads"
for config in "${config_list[@]}"; do
  IFS=x read -r w h d <<< "$config"
  for t in "${thread_list[@]}"; do
    # OpenCV-side calls and the clock, without the profiler.
    "$driver" --size="${w}x${h}" --disparities="$d" --threads="$t" --seconds="$seconds" \
      $baseline > "$work/plain.txt"
    value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
    best=
    for ((run = 0; run < repeat; ++run)); do
      perf record -q -e cpu-clock -c "$period_ns" -k CLOCK_MONOTONIC -D -1 \
        --control "fifo:$work/ctl,$work/ack" -o "$work/perf.new" -- "$driver" \
        --size="${w}x${h}" --disparities="$d" --threads="$t" --seconds="$seconds" --only-match \
        $baseline --perf-ctl="$work/ctl,$work/ack" --frame-times="$work/frames.new" \
        > "$work/profiled.new" 2> "$work/perf.err" || {
        cat "$work/perf.err" >&2
        exit 1
      }
      now=$(value match_ms "$work/profiled.new")
      if [[ -z $best ]] || awk -v a="$now" -v b="$best" 'BEGIN { exit !(a < b) }'; then
        best=$now
        mv "$work/perf.new" "$work/perf.data"
        mv "$work/profiled.new" "$work/profiled.txt"
        mv "$work/frames.new" "$work/frames.txt"
      fi
    done
    ms=$(value match_ms "$work/profiled.txt")
    ms_plain=$(value match_ms "$work/plain.txt")
    # The profiled loop's calls, with the one before its clock starts.
    calls=$(($(value match_calls "$work/profiled.txt") + 1))
    ghz=$(value clock_ghz "$work/profiled.txt")
    # Samples per symbol: "samples dso symbol".
    perf report -i "$work/perf.data" --stdio -n --sort dso,symbol --percent-limit 0 2> /dev/null |
      awk '/^ *[0-9.]+%/ { n = $2; dso = $3; $1 = ""; $2 = ""; $3 = "";
                            print n "\t" dso "\t" $0 }' > "$work/symbols.tsv"
    : > "$work/staged.tsv"
    while IFS=$'\t' read -r samples dso symbol; do
      key=$symbol
      case $symbol in *0x0*) key="$dso $symbol" ;; esac
      [[ $dso == *libopencv_core* ]] && key="$dso"
      [[ $dso == *libtbb* ]] && key="$dso"
      printf '%s\t%s\n' "$(stage_of "$key")" "$samples" >> "$work/staged.tsv"
    done < "$work/symbols.tsv"

    echo
    echo "== ${w}x${h}, $d disparities, $t thread(s)${baseline:+, baseline kernels}:" \
      "ComputeDisparity $ms ms under the profiler ($ms_plain ms without), clock $ghz GHz"
    echo "   shift (convertTo alone) $(value shift_ms "$work/plain.txt") ms," \
      "both remaps $(value remap_ms "$work/plain.txt") ms," \
      "normalize $(value normalize_ms "$work/plain.txt") ms"
    echo
    echo "| stage | share % | core ms per frame | cycles / (pixel x disparity) | cycles / pixel |"
    echo "|---|---|---|---|---|"
    sort -t$'\t' -k1,1 "$work/staged.tsv" | awk -F'\t' -v ms="$ms" -v ghz="$ghz" -v t="$t" \
      -v px="$((w * h))" -v d="$d" -v calls="$calls" -v period="$period_ns" '
      { split($1, a, " "); name = substr($1, length(a[1]) + 2); n_of[name] += $2; total += $2;
        if (!(name in seen)) { seen[name] = 1; order[n++] = name } }
      END {
        for (i = 0; i < n; ++i) {
          k = n_of[order[i]]; cpu_ms = k * period / 1e6 / calls; cycles = cpu_ms * 1e6 * ghz;
          printf "| %s | %.1f | %.3f | %.3f | %.2f |\n", order[i], 100 * k / total, cpu_ms,
                 cycles / px / d, cycles / px
        }
        cpu_ms = total * period / 1e6 / calls; cycles = cpu_ms * 1e6 * ghz
        printf "| all, %d thread(s) | 100 | %.3f | %.3f | %.2f |\n", t, cpu_ms, cycles / px / d, cycles / px
        printf "| wall time x threads | | %.3f | %.3f | %.2f |\n", ms * t, ms * t * 1e6 * ghz / px / d,
               ms * t * 1e6 * ghz / px
      }'
    if [[ $t -gt 1 ]] && command -v python3 > /dev/null; then
      # When the threads wait: each waiting sample by its time since the
      # start of its call (the driver's --frame-times, on perf's clock).
      perf script -i "$work/perf.data" -F tid,time,ip,sym,dso 2> /dev/null > "$work/script.txt"
      python3 - "$work/script.txt" "$work/frames.txt" << 'PY'
import bisect, collections, re, sys

starts = [float(l) for l in open(sys.argv[2]) if l.strip()]
waits, total, bins = 0, 0, collections.Counter()
for line in open(sys.argv[1]):
    m = re.match(r"\s*(\d+)\s+([\d.]+):\s+(.*)$", line)
    if not m:
        continue
    total += 1
    if not re.search(r"Workspace::Band|kernel\.kallsyms|sched_yield|libtbb", m.group(3)):
        continue
    t = float(m.group(2))
    i = bisect.bisect_right(starts, t) - 1
    if i < 0 or i + 1 >= len(starts):
        continue
    waits += 1
    bins[min(int(10 * (t - starts[i]) / (starts[i + 1] - starts[i])), 9)] += 1
if len(starts) > 1 and waits:
    length = (starts[-1] - starts[0]) * 1000 / (len(starts) - 1)
    print(f"\n   waiting samples {waits} of {total}, by their place in the call"
          f" ({len(starts)} calls of {length:.1f} ms):")
    for b in range(10):
        print(f"     {10 * b:3d}-{10 * b + 10:3d} %  {bins[b]:5d}  {100 * bins[b] / waits:5.1f} %")
PY
    fi
    if [[ $config == "${config_list[0]}" && $t == "${thread_list[0]}" ]]; then
      library=$(find "$build" -maxdepth 1 -name 'libtorvane_features.so.*.*.*' | head -1)
      awk -F'\t' -v total="$(awk -F'\t' '{ n += $1 } END { print n }' "$work/symbols.tsv")" \
        '$2 ~ /libtorvane_features/ && $1 >= total / 100 { sub(/^ *\[\.\] */, "", $3);
          sub(/ +- +-$/, "", $3); print $3 }' "$work/symbols.tsv" > "$work/hot.txt"
      if [[ -n $library ]] && command -v python3 > /dev/null; then
        echo
        echo "   innermost loops of the hot functions (per iteration):"
        python3 - "$library" "$work/hot.txt" << 'PY'
import re, subprocess, sys

library, hot = sys.argv[1], [l.strip() for l in open(sys.argv[2]) if l.strip()]
text = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-C", library],
                      capture_output=True, text=True).stdout
functions, current = {}, None
for line in text.splitlines():
    m = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
    if m:
        current = m.group(1)
        functions[current] = []
        continue
    m = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
    if m and current:
        functions[current].append((int(m.group(1), 16), m.group(2), m.group(3)))


def kind(mnemonic, operands):
    if "ymm" not in operands and "xmm" not in operands:
        return "scalar"
    memory = "(" in operands
    plain = mnemonic[1:] if mnemonic.startswith("v") else mnemonic
    if plain.startswith("mov") and plain not in ("movd", "movq"):
        if operands.split("#")[0].rstrip().endswith(")"):
            return "store"
        return "load" if memory else "move"
    return "alu+load" if memory else "alu"


for name in hot:
    for function, code in functions.items():
        if function != name and not function.startswith(name + "("):
            continue
        loops = []
        for address, mnemonic, operands in code:
            m = re.match(r"([0-9a-f]+) <", operands)
            if mnemonic.startswith("j") and m and int(m.group(1), 16) <= address:
                loops.append((int(m.group(1), 16), address))
        inner = [l for l in loops
                 if not any(o != l and l[0] <= o[0] and o[1] <= l[1] for o in loops)]
        print("   " + name.replace("torvane::detail::stereo::", ""))
        for start, end in inner:
            body = [c for c in code if start <= c[0] <= end]
            n = {}
            for _, mnemonic, operands in body:
                k = kind(mnemonic, operands)
                n[k] = n.get(k, 0) + 1
            alu = n.get("alu", 0) + n.get("alu+load", 0)
            loads = n.get("load", 0) + n.get("alu+load", 0)
            stores = n.get("store", 0)
            if alu + loads + stores < 2:
                continue
            need = max(alu / 3, loads / 3, stores / 2, len(body) / 6)
            print(f"     {start:x}-{end:x}: {len(body)} instructions, vector ALU {alu}, "
                  f"loads {loads}, stores {stores}, moves {n.get('move', 0)}, "
                  f"scalar {n.get('scalar', 0)}: {need:.1f} cycles")
PY
      fi
    fi
    if [[ ${STAGE_BUDGET_SYMBOLS:-0} == 1 ]]; then
      echo
      head -25 "$work/symbols.tsv" | sed 's/^/   /'
    fi
  done
done
