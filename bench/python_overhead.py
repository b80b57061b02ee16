"""What the Python module adds to a frame: one frame (RemapLeft, RemapRight,
ComputeDisparity, Disparity2PointCloud) on one thread through torvane, beside
the same frame in C++ (torvane_frame_time), both with the images decoded as
grey beforehand; prints both and their ratio.

    PYTHONPATH=BUILD/python /usr/bin/python3 bench/python_overhead.py BUILD \\
        [--repeats N] [--rounds N] [--rig DIR | --files INTR EXTR LEFT RIGHT]

BUILD is a build with TORVANE_BUILD_BENCH on (Release, for figures worth
quoting). By default the frame is the owl rig's left0/right0 (640x480),
from TORVANE_DATA_DIR or the data folder that BUILD was configured with.
The two sides run in turns, --rounds times; the figures are the best frame
and the median of the rounds' medians.
"""

import argparse
import os
import pathlib
import re
import statistics
import subprocess
import sys
import time

import cv2


def data_dir(build):
    if os.environ.get("TORVANE_DATA_DIR"):
        return pathlib.Path(os.environ["TORVANE_DATA_DIR"])
    cache = build / "CMakeCache.txt"
    if cache.is_file():
        for line in cache.read_text().splitlines():
            if line.startswith("TORVANE_DATA_DIR:"):
                return pathlib.Path(line.split("=", 1)[1])
    return pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data"


def cpp_frame(program, files, repeats):
    out = subprocess.run([str(program), *files, str(repeats)], check=True,
                         capture_output=True, text=True).stdout
    found = re.search(r"best ([\d.]+) ms, median ([\d.]+) ms", out)
    if not found:
        sys.exit(f"unexpected output of {program}: {out!r}")
    return float(found[1]), float(found[2])


def python_frame(depth, left, right, repeats, warm_up=3):
    times = []
    for i in range(warm_up + repeats):
        start = time.perf_counter()
        l = depth.RemapLeft(left)
        r = depth.RemapRight(right)
        disparity = depth.ComputeDisparity(l, r)
        depth.Disparity2PointCloud(disparity)
        end = time.perf_counter()
        if i >= warm_up:
            times.append((end - start) * 1e3)
    return min(times), statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--repeats", type=int, default=50, help="frames per round (50)")
    parser.add_argument("--rounds", type=int, default=3, help="turns of each side (3)")
    parser.add_argument("--rig", type=pathlib.Path,
                        help="a folder with intrinsics.xml, extrinsics.xml, left0.png, right0.png")
    parser.add_argument("--files", nargs=4, metavar=("INTR", "EXTR", "LEFT", "RIGHT"))
    args = parser.parse_args()
    if args.repeats < 1 or args.rounds < 1:
        parser.error("--repeats and --rounds must be positive")

    import torvane  # from PYTHONPATH, the build's package

    program = args.build / "bench" / "torvane_frame_time"
    if not os.access(program, os.X_OK):
        sys.exit(f"{program} is not built (configure with -DTORVANE_BUILD_BENCH=ON)")
    if args.files:
        files = args.files
    else:
        rig = args.rig or (data_dir(args.build) / "raw-pairs-with-calibration" /
                           "roco321-owl-640x480")
        files = [str(rig / f) for f in
                 ("intrinsics.xml", "extrinsics.xml", "left0.png", "right0.png")]
    missing = [f for f in files if not os.path.isfile(f)]
    if missing:
        sys.exit(f"missing: {', '.join(missing)}")

    left = cv2.imread(files[2], cv2.IMREAD_GRAYSCALE)
    right = cv2.imread(files[3], cv2.IMREAD_GRAYSCALE)
    if left is None or right is None or left.shape != right.shape:
        sys.exit("the images are unreadable or of different sizes")
    cv2.setNumThreads(1)
    depth = torvane.DepthMap()
    depth.InitParams(files[0], files[1], (left.shape[1], left.shape[0]))

    cpp, py = [], []
    for _ in range(args.rounds):
        cpp.append(cpp_frame(program, files, args.repeats))
        py.append(python_frame(depth, left, right, args.repeats))
    cpp_best, py_best = min(b for b, _ in cpp), min(b for b, _ in py)
    cpp_median = statistics.median(m for _, m in cpp)
    py_median = statistics.median(m for _, m in py)

    print(f"frame {left.shape[1]}x{left.shape[0]}, 1 thread, {args.rounds} x {args.repeats} "
          f"frames a side")
    print(f"C++    : best {cpp_best:8.3f} ms, median {cpp_median:8.3f} ms")
    print(f"Python : best {py_best:8.3f} ms, median {py_median:8.3f} ms")
    print(f"Python / C++: best {py_best / cpp_best:.4f}, median {py_median / cpp_median:.4f} "
          f"(goal: at most 1.03)")


if __name__ == "__main__":
    main()
