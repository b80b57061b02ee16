#!/usr/bin/python3
"""Frames per second of torvane.distributed.process_sequence on a Dask
LocalCluster of 1 single-threaded worker process and of 4, and their ratio
(the goal: 4 workers at least 3 times one).

    PYTHONPATH=BUILD_DIR/python /usr/bin/python3 bench/dask_scaling.py [DATA_DIR]

DATA_DIR holds raw-pairs-with-calibration/roco321-owl-640x480 (default: the
shared data beside the repository). The sequence is the owl rig's four pairs
twelve times over (48 frames, symlinks), every output saved; outputs go to
/dev/shm when it is writable, so that the disk is not what is measured.
Each cluster runs the sequence once to set up its workers (imports, one
depth map per worker), then three timed runs, of which the best counts.
Exits with 1 when the goal is not met.
"""

import logging
import os
import shutil
import sys
import tempfile
import time

import cv2
import distributed

import torvane
import torvane.distributed

FRAMES = ("0", "1", "28", "29")
REPEATS = 12
TIMED_RUNS = 3
GOAL = 3.0


def calibration(rig):
    def read(path, keys):
        fs = cv2.FileStorage(path, cv2.FILE_STORAGE_READ)
        try:
            return [fs.getNode(k).mat() for k in keys]
        finally:
            fs.release()

    m1, d1, m2, d2 = read(os.path.join(rig, "intrinsics.xml"), ["M1", "D1", "M2", "D2"])
    r, t = read(os.path.join(rig, "extrinsics.xml"), ["R", "T"])
    return torvane.CalibrationParameters(m1, d1, m2, d2, r, t)


def sequence(rig, folder):
    lefts, rights = [], []
    for side, paths in (("left", lefts), ("right", rights)):
        os.mkdir(os.path.join(folder, side))
        for i in range(REPEATS):
            for n in FRAMES:
                link = os.path.join(folder, side, f"{i:02d}_{int(n):02d}.png")
                os.symlink(os.path.join(rig, f"{side}{n}.png"), link)
                paths.append(link)
    return lefts, rights


def frames_per_second(workers, lefts, rights, calib, out_dir):
    with distributed.LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        dashboard_address=None,
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        silence_logs=logging.ERROR,
    ) as cluster, distributed.Client(cluster) as client:
        best, stages = 0.0, {}
        for run in range(1 + TIMED_RUNS):
            shutil.rmtree(out_dir, ignore_errors=True)
            start = time.perf_counter()
            records = torvane.distributed.process_sequence(client, lefts, rights, calib, out_dir)
            seconds = time.perf_counter() - start
            first_times = records[0].times
            failed = [r for r in records if not r.ok]
            if failed:
                first = failed[0]
                raise SystemExit(f"{len(failed)} frames failed: {first.name}: {first.error}")
            if run > 0 and len(records) / seconds > best:
                best = len(records) / seconds
                stages = {k: sum(r.times[k] for r in records) / len(records) for k in first_times}
        shutil.rmtree(out_dir, ignore_errors=True)
        return best, stages


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    data = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "shared", "data")
    rig = os.path.abspath(os.path.join(data, "raw-pairs-with-calibration", "roco321-owl-640x480"))
    if not os.path.isdir(rig):
        raise SystemExit(f"no owl rig in {data}")
    calib = calibration(rig)
    shm = os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK)
    with tempfile.TemporaryDirectory(prefix="torvane-dask-") as work:
        out_base = tempfile.mkdtemp(prefix="torvane-dask-out-", dir="/dev/shm" if shm else work)
        try:
            lefts, rights = sequence(rig, work)
            out_dir = os.path.join(out_base, "out")
            print(
                f"{len(lefts)} frames of the owl rig (640x480), every output, "
                f"{os.cpu_count()} cores, outputs in {out_base}"
            )
            runs = {n: frames_per_second(n, lefts, rights, calib, out_dir) for n in (1, 4)}
        finally:
            shutil.rmtree(out_base, ignore_errors=True)
    for n, (fps, stages) in runs.items():
        means = ", ".join(f"{k} {v:.1f}" for k, v in stages.items())
        label = f"{n} worker{'s' if n > 1 else ' '}"
        print(f"{label}: {fps:6.2f} frames/s (mean ms per frame: {means})")
    one, four = runs[1][0], runs[4][0]
    ratio = four / one
    verdict = "met" if ratio >= GOAL else "NOT met"
    print(f"ratio:     {ratio:.2f} (goal: at least {GOAL:.1f}) {verdict}")
    return 0 if ratio >= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
