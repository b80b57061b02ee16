"""torvane.calibrate: the rig's calibration from board views, given as
arrays or as files."""

import json
import os
import pathlib
import signal
import subprocess
import sys

import cv2
import numpy as np
import pytest

import torvane

SQUARE = 0.025  # metres; the classic pairs' references use squares as units
SIZE = (640, 480)
FIELDS = ("M1", "D1", "M2", "D2", "R", "T")


@pytest.fixture(scope="module")
def classic(data_dir):
    """OpenCV's classic stereo chessboard pairs (9x6 inner corners) as paths."""
    folder = data_dir / "stereo-chessboard"
    lefts = sorted(folder.glob("left*.jpg"))
    rights = [folder / p.name.replace("left", "right") for p in lefts]
    if len(lefts) != 13 or not all(p.is_file() for p in rights):
        pytest.fail(f"the classic pairs are incomplete in {folder}")
    return folder, [str(p) for p in lefts], [str(p) for p in rights]


@pytest.fixture(scope="module")
def from_paths(classic):
    _, lefts, rights = classic
    return torvane.calibrate(lefts, rights, size=(9, 6), square=SQUARE, threads=1)


def _reference(folder):
    calib = torvane.CalibrationParameters()
    code = calib.Load(str(folder / "calib_by_parker-int64" / "intrinsics.yml"),
                      str(folder / "calib_by_parker-int64" / "extrinsics.yml"))
    assert code == torvane.SUCCESS
    return calib


def test_arrays_and_paths_give_the_same_result(classic, from_paths):
    """Files read by the bounded reader and images handed over as arrays (BGR
    on the left, grey on the right, on another thread count) are one input."""
    _, lefts, rights = classic
    calib, report = from_paths
    names = [view["name"] for view in report["views"]]
    assert names == [pathlib.Path(p).stem for p in lefts]
    left_images = [cv2.imread(p, cv2.IMREAD_COLOR) for p in lefts]
    right_images = [cv2.imread(p, cv2.IMREAD_GRAYSCALE) for p in rights]
    calib2, report2 = torvane.calibrate(left_images, right_images, size=(9, 6), square=SQUARE,
                                        names=names, threads=2)
    for field in FIELDS:
        assert np.array_equal(getattr(calib, field), getattr(calib2, field)), field
    # As text, where a NaN figure equals itself.
    assert json.dumps(report2) == json.dumps(report)


def test_result_is_a_calibration_the_depth_map_takes(classic, from_paths):
    folder, lefts, _ = classic
    calib, report = from_paths
    assert isinstance(calib, torvane.CalibrationParameters)
    shapes = {f: getattr(calib, f).shape for f in FIELDS}
    assert shapes == {"M1": (3, 3), "D1": (1, 5), "M2": (3, 3), "D2": (1, 5), "R": (3, 3),
                      "T": (3, 1)}
    assert all(getattr(calib, f).dtype == np.float64 for f in FIELDS)
    # Near the rig's independent calibration (in squares): the matrices are
    # the solve's, in their places and units.
    reference = _reference(folder)
    for m, want in ((calib.M1, reference.M1), (calib.M2, reference.M2)):
        assert np.allclose(m[[0, 1, 0, 1], [0, 1, 2, 2]], want[[0, 1, 0, 1], [0, 1, 2, 2]],
                           rtol=0.05)
    assert np.allclose(calib.T.ravel() / SQUARE, reference.T.ravel(), atol=0.1 * 3.34)
    assert report["baseline"] == pytest.approx(np.linalg.norm(calib.T), rel=1e-9)
    assert 0 < report["rms"] < 1 and 0 <= report["epipolar_rms"] < 1
    assert len(report["views"]) == 13 and all(v["used"] for v in report["views"])
    assert report["square_measured"] == pytest.approx(SQUARE, rel=0.02)
    for key in ("rms_left", "rms_right", "baseline_sigma", "sigmas", "coverage_left",
                "coverage_right", "cross_validation_px", "depth_error"):
        assert key in report, key
    assert [d["range"] for d in report["depth_error"]] == [1, 2, 5]

    depth = torvane.DepthMap()
    depth.InitParams(calib, SIZE)
    rectified = depth.RemapLeft(cv2.imread(lefts[0], cv2.IMREAD_GRAYSCALE))
    assert rectified.shape == SIZE[::-1] and rectified.any()


def _blank(shape=(48, 64)):
    return np.full(shape, 128, np.uint8)


def test_a_view_without_the_board_is_listed_and_skipped(classic, from_paths):
    """Paths and arrays mixed in one call; the pairs are then named by index."""
    _, lefts, rights = classic
    lefts = lefts[:3] + [_blank(SIZE[::-1])] + lefts[4:]
    _, report = torvane.calibrate(lefts, rights, size=(9, 6), square=SQUARE)
    views = report["views"]
    assert [v["name"] for v in views] == [str(i) for i in range(13)]
    assert not views[3]["used"] and "left" in views[3]["reason"]
    assert all(v["used"] for i, v in enumerate(views) if i != 3)
    assert report["rms"] == pytest.approx(from_paths[1]["rms"], rel=0.2)


# id, arguments beyond lefts and rights, the pairs given (from the classic
# ones), the exception, a text of its message.
BAD_INPUT = [
    ("unequal lengths", {}, lambda l, r: (l[:3], r[:2]), torvane.Error,
     "every left image needs its right one"),
    ("no pairs", {}, lambda l, r: ([], []), torvane.Error, "no images"),
    ("size below 2", {"size": (1, 6)}, None, torvane.Error, "size"),
    ("unknown board", {"board": "dartboard"}, None, torvane.Error, "dartboard"),
    ("unknown model", {"model": 7}, None, torvane.Error, "model"),
    ("ChArUco without marker", {"board": "charuco", "size": (5, 7)}, None, torvane.Error,
     "marker"),
    ("negative range", {"ranges": (1, -2)}, None, torvane.Error, "ranges[1]"),
    # Of two failing pairs, read side by side, the first is reported.
    ("unreadable images", {},
     lambda l, r: (l[:2] + ["/nonexistent/left03.png"] + l[3:5] + ["/nonexistent/left06.png"],
                   r[:6]), torvane.Error, "cannot read left image /nonexistent/left03.png"),
    ("a pair of two sizes", {},
     lambda l, r: ([_blank()] * 3, [_blank((24, 32))] + [_blank()] * 2), torvane.Error,
     "lefts[0] (64x48) and rights[0] (32x24) differ in size"),
    ("a pair unlike the first", {},
     lambda l, r: ([_blank()] * 2 + [_blank((24, 32))], [_blank()] * 2 + [_blank((24, 32))]),
     torvane.Error, "lefts[2] is 32x24, not the first pair's 64x48"),
    ("no board in any view", {}, lambda l, r: ([_blank()] * 3, [_blank()] * 3), torvane.Error,
     "board"),
    # The limit holds on every thread that reads: the first pair, read
    # first, is given as arrays.
    ("an image over max_pixels", {"max_pixels": 1000},
     lambda l, r: ([_blank((480, 640))] + l[1:3], [_blank((480, 640))] + r[1:3]), torvane.Error,
     "left02.jpg declares 640x480 pixels, more than the 1000"),
    ("one path for lefts", {}, lambda l, r: (l[0], r[:1]), TypeError, "sequence"),
    ("an int for an image", {}, lambda l, r: ([7], r[:1]), TypeError, "lefts[0]"),
    ("no square", {"square": None}, None, TypeError, "square"),
]


@pytest.mark.parametrize("row", BAD_INPUT, ids=[row[0] for row in BAD_INPUT])
def test_bad_input_is_refused_with_a_sentence(classic, row):
    _, args, given, error, text = row
    _, lefts, rights = classic
    lefts, rights = given(lefts, rights) if given else (lefts, rights)
    with pytest.raises(error) as raised:
        torvane.calibrate(lefts, rights, **{"size": (9, 6), "square": SQUARE, **args})
    message = str(raised.value)
    assert text in message
    if error is torvane.Error:
        # One sentence, naming the arguments rather than the program's options.
        assert message and "\n" not in message and "--" not in message
        assert raised.value.err == message


# The first left image is a FIFO that the main thread fills once the call
# is reading it. A call that kept the GIL while reading would stop the main
# thread before its write, and both would wait for ever, whatever the
# scheduler does.
FIFO_SCRIPT = r"""
import os, sys, threading
import torvane

fifo, square, *paths = sys.argv[1:]
lefts, rights = paths[: len(paths) // 2], paths[len(paths) // 2 :]
with open(lefts[0], "rb") as f:
    data = f.read()
os.mkfifo(fifo)
results = []
call = threading.Thread(target=lambda: results.append(
    torvane.calibrate([fifo] + lefts[1:], rights, square=float(square))))
call.start()
with open(fifo, "wb") as f:
    f.write(data)
call.join()
calib, report = results[0]
assert len(report["views"]) == len(rights) and report["views"][0]["used"], report["views"][0]
"""


def test_reading_detecting_and_solving_release_the_gil(classic, tmp_path):
    _, lefts, rights = classic
    # A session of its own, so that a deadlock can be ended.
    script = subprocess.Popen(
        [sys.executable, "-c", FIFO_SCRIPT, str(tmp_path / "left01.jpg"), str(SQUARE), *lefts,
         *rights],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        _, stderr = script.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        os.killpg(script.pid, signal.SIGKILL)
        _, stderr = script.communicate()
        pytest.fail(f"the call kept the GIL (or failed before reading): {stderr}")
    assert script.returncode == 0, stderr
