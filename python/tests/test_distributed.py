"""torvane.distributed: a sequence on a Dask cluster gives the files that
torvane-depth writes for it."""

import csv
import io
import logging
import os
import subprocess

import cv2
import distributed
import pytest

import torvane
import torvane.distributed as td

# Debian's Dask on Python 3.11 starts its event loops the old way.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

FRAMES = ("0", "1", "28", "29")
NAMES = [f"left{f}" for f in FRAMES]


def local_cluster(**shape):
    """A cluster on this machine without a dashboard, its HTTP server (which
    the scheduler always starts) on a free port, quiet."""
    return distributed.LocalCluster(
        dashboard_address=None,
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        silence_logs=logging.ERROR,
        **shape,
    )


@pytest.fixture(scope="module")
def client():
    """Two single-threaded worker processes, closed however the tests end."""
    with local_cluster(n_workers=2, threads_per_worker=1, processes=True) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def read_matrices(path, keys):
    fs = cv2.FileStorage(str(path), cv2.FILE_STORAGE_READ)
    try:
        return [fs.getNode(k).mat() for k in keys]
    finally:
        fs.release()


@pytest.fixture(scope="module")
def calib(owl_rig):
    m1, d1, m2, d2 = read_matrices(owl_rig / "intrinsics.xml", ["M1", "D1", "M2", "D2"])
    r, t = read_matrices(owl_rig / "extrinsics.xml", ["R", "T"])
    assert m1.shape == (3, 3) and t.shape == (3, 1)
    return torvane.CalibrationParameters(m1, d1, m2, d2, r, t)


def sequence_folders(tmp_path, owl_rig, replace=None):
    """Folders L/ and R/ of the owl rig's pairs (symlinks), with right images
    replaced by `replace` {index: function(path to write)}; returns the
    sorted paths, as the program pairs them."""
    lefts, rights = [], []
    for side, paths in (("left", lefts), ("right", rights)):
        folder = tmp_path / side[0].upper()
        folder.mkdir()
        for i, f in enumerate(FRAMES):
            path = folder / f"{side}{f}.png"
            if side == "right" and replace and i in replace:
                replace[i](path, owl_rig / path.name)
            else:
                path.symlink_to(owl_rig / path.name)
            paths.append(str(path))
    return lefts, rights


# Settings of the matcher as process_sequence's sgbm names them, and the
# program's options for them.
SGBM = {"numDisparities": 128, "minDisparity": -16, "blockSize": 5, "P1": 200, "P2": 800,
        "uniquenessRatio": 5, "speckleWindowSize": 50, "speckleRange": 16, "disp12MaxDiff": 2,
        "preFilterCap": 31, "mode": cv2.STEREO_SGBM_MODE_SGBM_3WAY}
OPTIONS = {"numDisparities": "--disparities", "minDisparity": "--min-disparity",
           "blockSize": "--block-size", "P1": "--p1", "P2": "--p2",
           "uniquenessRatio": "--uniqueness", "speckleWindowSize": "--speckle-window",
           "speckleRange": "--speckle-range", "disp12MaxDiff": "--disp12-max-diff",
           "preFilterCap": "--pre-filter-cap", "mode": "--mode"}
MODES = ("sgbm", "hh", "sgbm3way", "hh4")


def run_program(depth_program, owl_rig, folders, out, save, sgbm=None):
    """torvane-depth on the folders of `folders` (L/ and R/)."""
    args = [
        depth_program,
        "--intrinsics", str(owl_rig / "intrinsics.xml"),
        "--extrinsics", str(owl_rig / "extrinsics.xml"),
        "--left-dir", str(folders / "L"),
        "--right-dir", str(folders / "R"),
        "--out", str(out),
    ]
    if save is not None:
        args += ["--save", ",".join(save)]
    for key, value in (sgbm or {}).items():
        args += [OPTIONS[key], MODES[value] if key == "mode" else str(value)]
    done = subprocess.run(args, capture_output=True, text=True, timeout=600)
    assert done.returncode in (0, 1), done.stderr


def frames_csv(path):
    """frames.csv without its times, which differ from run to run."""
    rows = list(csv.reader(io.StringIO(path.read_text())))
    keep = [i for i, column in enumerate(rows[0]) if not column.endswith("_ms")]
    return [[row[i] for i in keep] for row in rows]


def cut_short(path, original):
    path.write_bytes(original.read_bytes()[:5000])


@pytest.mark.parametrize(
    "save, replace, sgbm",
    [
        pytest.param(None, None, None, id="every output"),
        pytest.param(("disparity8", "cloud"), {1: cut_short}, None,
                     id="two outputs, a corrupt image"),
        pytest.param(None, None, SGBM, id="every output, the matcher's settings changed"),
    ],
)
def test_files_equal_the_programs(client, calib, owl_rig, depth_program, tmp_path, save, replace,
                                  sgbm):
    lefts, rights = sequence_folders(tmp_path, owl_rig, replace)
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    args = {} if save is None else {"save": save}
    if sgbm is not None:
        args["sgbm"] = sgbm
    records = td.process_sequence(client, lefts, rights, calib, ours, **args)
    run_program(depth_program, owl_rig, tmp_path, theirs, save, sgbm)

    names = sorted(os.listdir(theirs))
    assert sorted(os.listdir(ours)) == names  # no temporary files either
    failed = set(replace or ())
    outputs = save or td.OUTPUT_NAMES
    assert len(names) == 1 + len(outputs) * (len(FRAMES) - len(failed))
    for name in names:
        if name != "frames.csv":
            assert (ours / name).read_bytes() == (theirs / name).read_bytes(), name
    table = frames_csv(ours / "frames.csv")
    assert table == frames_csv(theirs / "frames.csv")

    assert [r.name for r in records] == NAMES
    assert [r.index for r in records] == list(range(len(FRAMES)))
    for r, row in zip(records, table[1:]):
        assert r.ok == (r.index not in failed) == (row[1] == "ok")
        assert f"{r.matched:.4f}" == row[2]
        if r.ok:
            ext = {"cloud": "ply"}
            assert r.files == tuple(
                str(ours / f"{r.name}_{o}.{ext.get(o, 'png')}")
                for o in td.OUTPUT_NAMES
                if o in outputs
            )
            assert r.error is None and (0.3 if sgbm else 0.5) < r.matched < 1
            assert (r.points > 0) == ("cloud" in outputs)
        else:
            assert r.files == () and r.points == 0
            assert r.error.startswith(f"right image {rights[r.index]} is cut short")


def test_failing_frames_are_reported_and_the_others_finish(client, calib, owl_rig, tmp_path):
    def smaller(path, original):
        image = cv2.imread(str(original), cv2.IMREAD_UNCHANGED)
        cv2.imwrite(str(path), cv2.resize(image, (320, 240)))

    lefts, rights = sequence_folders(tmp_path, owl_rig, {2: smaller})
    rights[1] = str(tmp_path / "R" / "missing.png")
    out = tmp_path / "out"
    records = td.process_sequence(client, lefts, rights, calib, out, save="disparity16")

    assert [r.ok for r in records] == [True, False, False, True]
    assert records[1].error == f"cannot read right image {rights[1]}: No such file or directory"
    assert records[2].error == (
        f"left image {lefts[2]} (640x480) and right image {rights[2]} (320x240) differ in size"
    )
    assert all(r.files == () for r in records[1:3])
    assert sorted(os.listdir(out)) == [
        "frames.csv", "left0_disparity16.png", "left29_disparity16.png"
    ]
    status = [row[1] for row in frames_csv(out / "frames.csv")[1:]]
    assert status == ["ok", "failed", "failed", "ok"]


def test_runners_are_kept_per_thread_and_reused(calib, owl_rig, depth_program, tmp_path):
    """A worker in this process with two threads: frames run two at a time
    on their own depth maps, and later calls reuse them."""
    lefts, rights = sequence_folders(tmp_path, owl_rig)
    threads = cv2.getNumThreads()
    td._pools.clear()
    try:
        with local_cluster(n_workers=1, threads_per_worker=2, processes=False) as cluster, (
            distributed.Client(cluster)
        ) as client:
            for run in ("a", "b", "c"):
                records = td.process_sequence(
                    client, lefts, rights, calib, tmp_path / run, matcher_threads=3
                )
                assert all(r.ok for r in records)
            assert cv2.getNumThreads() == 3
        assert [len(pool) for pool in td._pools.values()] in ([1], [2])
    finally:
        td._pools.clear()
        cv2.setNumThreads(threads)
        td._threads_set = None

    run_program(depth_program, owl_rig, tmp_path, tmp_path / "theirs", None)
    for run in ("a", "b", "c"):
        for name in os.listdir(tmp_path / "theirs"):
            if name != "frames.csv":
                assert (tmp_path / run / name).read_bytes() == (
                    tmp_path / "theirs" / name
                ).read_bytes(), (run, name)


def bad_arguments(owl_rig, calib):
    """(id, arguments changed, exception, text in its message)."""
    zero_baseline = torvane.CalibrationParameters(
        calib.M1, calib.D1, calib.M2, calib.D2, calib.R, 0 * calib.T
    )
    left0 = str(owl_rig / "left0.png")
    return [
        ("client", {"client": "tcp://127.0.0.1:8786"}, TypeError, "dask.distributed.Client"),
        ("one path", {"lefts": left0}, TypeError, "lefts must be a sequence of paths"),
        ("lengths", {"rights": [left0] * 3}, ValueError, "lefts holds 4 paths but rights holds 3"),
        ("empty", {"lefts": [], "rights": []}, ValueError, "no frames"),
        (
            "output name",
            {"save": ("disparity8", "depth")},
            ValueError,
            "save names outputs of " + ", ".join(td.OUTPUT_NAMES) + ", not 'depth'",
        ),
        ("output list", {"save": "disparity8,,cloud"}, ValueError, "not ''"),
        ("threads", {"matcher_threads": 0}, ValueError, "matcher_threads must be 1 or more"),
        (
            "same names",
            {"lefts": [left0, str(owl_rig / "left1.png"), left0, left0]},
            ValueError,
            "are both named 'left0.png'",
        ),
        ("calib type", {"calib": object()}, TypeError, "torvane.CalibrationParameters"),
        ("zero baseline", {"calib": zero_baseline}, ValueError, "calib holds a zero baseline T"),
        (
            "first left",
            {"lefts": [str(owl_rig / n) for n in ("intrinsics.xml", "left1.png", "a", "b")]},
            ValueError,
            f"left image {owl_rig / 'intrinsics.xml'} is not an image",
        ),
        ("folder", {"out_dir": owl_rig / "left0.png" / "out"}, OSError, "cannot create output"),
        ("sgbm type", {"sgbm": [("P1", 8)]}, TypeError, "sgbm must be a mapping"),
        ("sgbm key", {"sgbm": {"numDisparity": 32}}, ValueError, "not 'numDisparity'"),
        ("sgbm value type", {"sgbm": {"P1": 8.0}}, TypeError, "sgbm's P1 must be an int"),
        (
            "sgbm value",
            {"sgbm": {"numDisparities": 40}},
            ValueError,
            "sgbm's numDisparities takes a multiple of 16 from 16 to 2048, not 40",
        ),
        ("sgbm together", {"sgbm": {"P1": 300}}, ValueError, "sgbm's P2 (288) must be above P1"),
    ]


def test_bad_arguments_raise_before_anything_is_written(client, calib, owl_rig, tmp_path):
    good = {
        "client": client,
        "lefts": [str(owl_rig / f"left{f}.png") for f in FRAMES],
        "rights": [str(owl_rig / f"right{f}.png") for f in FRAMES],
        "calib": calib,
        "out_dir": tmp_path / "out",
    }
    for case, changed, error, text in bad_arguments(owl_rig, calib):
        try:
            td.process_sequence(**{**good, **changed})
        except error as e:
            assert text in str(e), case
        else:
            pytest.fail(f"{case}: no {error.__name__}")
        assert not (tmp_path / "out").exists(), case
