"""torvane.DepthMap: the frame pipeline against cv2's own calls, array
views, errors, threads and memory."""

import faulthandler
import os
import re
import signal
import subprocess
import sys
import threading
import tracemalloc

import cv2
import numpy as np
import pytest

import torvane

SIZE = (640, 480)


# --- Fixtures: the owl rig, and the same pipeline written with cv2 ---------


@pytest.fixture(scope="module")
def paths(owl_rig):
    return str(owl_rig / "intrinsics.xml"), str(owl_rig / "extrinsics.xml")


@pytest.fixture(scope="module")
def matrices(paths):
    """The six calibration matrices, read by cv2 itself."""
    out = {}
    for path, keys in zip(paths, (("M1", "D1", "M2", "D2"), ("R", "T"))):
        fs = cv2.FileStorage(path, cv2.FILE_STORAGE_READ)
        assert fs.isOpened(), path
        for key in keys:
            out[key] = fs.getNode(key).mat()
            assert out[key] is not None and out[key].size, (path, key)
        fs.release()
    return out


def _raw_pair(rig, index, flags):
    pair = [cv2.imread(str(rig / f"{side}{index}.png"), flags) for side in ("left", "right")]
    assert all(p is not None and p.shape[:2] == SIZE[::-1] for p in pair)
    return pair


@pytest.fixture(scope="module")
def grey(owl_rig):
    return _raw_pair(owl_rig, 0, cv2.IMREAD_GRAYSCALE)


def _reference_maps(m, size):
    r1, r2, p1, p2, q, _, _ = cv2.stereoRectify(
        m["M1"], m["D1"], m["M2"], m["D2"], size, m["R"], m["T"],
        flags=cv2.CALIB_ZERO_DISPARITY, alpha=0, newImageSize=size)
    left = cv2.initUndistortRectifyMap(m["M1"], m["D1"], r1, p1, size, cv2.CV_16SC2)
    right = cv2.initUndistortRectifyMap(m["M2"], m["D2"], r2, p2, size, cv2.CV_16SC2)
    return left, right, q


def _remap(image, maps):
    return cv2.remap(image, maps[0], maps[1], cv2.INTER_LINEAR,
                     borderMode=cv2.BORDER_CONSTANT, borderValue=0)


def _disparity(left, right):
    sgbm = cv2.StereoSGBM_create(
        minDisparity=0, numDisparities=64, blockSize=3, P1=72, P2=288, disp12MaxDiff=1,
        preFilterCap=63, uniquenessRatio=10, speckleWindowSize=100, speckleRange=32,
        mode=cv2.STEREO_SGBM_MODE_SGBM)
    fixed = sgbm.compute(left, right)
    # Fixed point to whole pixels plus one: the values are exact in float64,
    # and rint takes halves to even.
    return np.rint(fixed / 16.0 + 1.0).astype(np.int16)


def _cloud(disparity, q):
    # The map holds true disparity plus one: fold the one into Q.
    folded = q.copy()
    folded[:, 3] -= folded[:, 2]
    return cv2.reprojectImageTo3D(disparity, folded, handleMissingValues=True)


def _reference(m, raw_left, raw_right, size=SIZE):
    left_maps, right_maps, q = _reference_maps(m, size)
    left, right = _remap(raw_left, left_maps), _remap(raw_right, right_maps)
    disparity = _disparity(left, right)
    return {
        "left": left,
        "right": right,
        "disparity": disparity,
        "normalized": cv2.normalize(disparity, None, 0, 255, cv2.NORM_MINMAX, cv2.CV_8U),
        "cloud": _cloud(disparity, q),
    }


def _frame(depth, raw_left, raw_right):
    left, right = depth.RemapLeft(raw_left), depth.RemapRight(raw_right)
    disparity = depth.ComputeDisparity(left, right)
    return {
        "left": left,
        "right": right,
        "disparity": disparity,
        "normalized": depth.DisparityNormalized(disparity),
        "cloud": depth.Disparity2PointCloud(disparity),
    }


def _assert_same(got, want):
    for key in want:
        assert got[key].dtype == want[key].dtype, key
        assert got[key].shape == want[key].shape, key
        assert np.array_equal(got[key], want[key], equal_nan=got[key].dtype.kind == "f"), key


def _record(paths):
    calib = torvane.CalibrationParameters()
    assert calib.Load(*paths) == torvane.ErrorCode.SUCCESS
    return calib


@pytest.fixture()
def depth(paths):
    """An object set up for the owl rig at 640x480."""
    d = torvane.DepthMap()
    d.InitParams(*paths, SIZE)
    return d


@pytest.fixture(scope="module")
def grey_reference(matrices, grey):
    return _reference(matrices, *grey)


# --- The pipeline --------------------------------------------------------


@pytest.mark.parametrize("set_up", ["record", "files"])
@pytest.mark.parametrize("pair,flags", [(0, cv2.IMREAD_GRAYSCALE), (28, cv2.IMREAD_GRAYSCALE),
                                        (1, cv2.IMREAD_COLOR)])
def test_frame_equals_cv2_bit_for_bit(owl_rig, paths, matrices, set_up, pair, flags):
    raw = _raw_pair(owl_rig, pair, flags)
    depth = torvane.DepthMap()
    if set_up == "record":
        depth.InitParams(_record(paths), SIZE)
    else:
        depth.InitParams(*paths, SIZE)
    want = _reference(matrices, *raw)
    assert np.count_nonzero(want["disparity"]) > want["disparity"].size // 2, "too few matches"
    got = _frame(depth, *raw)
    _assert_same(got, want)
    assert got["left"].shape == raw[0].shape


def test_results_are_new_arrays_that_later_calls_leave_alone(depth, grey, grey_reference):
    first = _frame(depth, *grey)
    second = _frame(depth, *grey[::-1])  # other contents, same shapes
    _assert_same(first, grey_reference)
    for key in first:
        assert not np.shares_memory(first[key], second[key]), key
        assert first[key].flags.writeable, key
    for raw in grey:
        assert not np.shares_memory(first["left"], raw)


def test_set_up_again_with_another_size(paths, matrices, grey):
    depth = torvane.DepthMap()
    depth.InitParams(*paths, SIZE)
    small = (320, 240)
    depth.InitParams(_record(paths), small)
    raw = [cv2.resize(g, small, interpolation=cv2.INTER_AREA) for g in grey]
    _assert_same(_frame(depth, *raw), _reference(matrices, *raw, small))
    # An image of another size is read at the set-up's positions, as in C++.
    assert depth.RemapLeft(grey[0]).shape == (240, 320)


# --- The matcher's settings ----------------------------------------------

DEFAULTS = {"NumDisparities": 64, "MinDisparity": 0, "BlockSize": 3, "P1": 72, "P2": 288,
            "UniquenessRatio": 10, "SpeckleWindowSize": 100, "SpeckleRange": 32,
            "Disp12MaxDiff": 1, "PreFilterCap": 63, "Mode": cv2.STEREO_SGBM_MODE_SGBM}
CV2_NAMES = {"NumDisparities": "numDisparities", "MinDisparity": "minDisparity",
             "BlockSize": "blockSize", "P1": "P1", "P2": "P2",
             "UniquenessRatio": "uniquenessRatio", "SpeckleWindowSize": "speckleWindowSize",
             "SpeckleRange": "speckleRange", "Disp12MaxDiff": "disp12MaxDiff",
             "PreFilterCap": "preFilterCap", "Mode": "mode"}


def test_sgbm_holds_the_depth_maps_settings_and_takes_new_ones():
    sgbm = torvane.DepthMap().sgbm
    assert {name: getattr(sgbm, "get" + name)() for name in DEFAULTS} == DEFAULTS
    changed = {"NumDisparities": 256, "MinDisparity": -32, "BlockSize": 11, "P1": 968,
               "P2": 3872, "UniquenessRatio": 0, "SpeckleWindowSize": 0, "SpeckleRange": 2,
               "Disp12MaxDiff": -1, "PreFilterCap": 127, "Mode": cv2.STEREO_SGBM_MODE_HH4}
    for name, value in changed.items():
        getattr(sgbm, "set" + name)(np.int32(value) if name == "P1" else value)
    assert {name: getattr(sgbm, "get" + name)() for name in DEFAULTS} == changed
    # Each object has its own matcher.
    assert torvane.DepthMap().sgbm.getNumDisparities() == 64


def _cv2_disparity(left, right, settings):
    sgbm = cv2.StereoSGBM_create(**{CV2_NAMES[k]: v for k, v in {**DEFAULTS, **settings}.items()})
    return np.rint(sgbm.compute(left, right) / 16.0 + 1.0).astype(np.int16)


@pytest.mark.parametrize("settings, colour", [
    ({"NumDisparities": 128, "MinDisparity": -16, "BlockSize": 5, "P1": 200, "P2": 800}, False),
    ({"BlockSize": 9, "P1": 8 * 81, "P2": 32 * 81, "UniquenessRatio": 5, "SpeckleWindowSize": 0,
      "PreFilterCap": 31, "Disp12MaxDiff": -1}, False),
    ({"BlockSize": 5, "P1": 8 * 3 * 25, "P2": 32 * 3 * 25, "MinDisparity": 16}, True),
    ({"Mode": cv2.STEREO_SGBM_MODE_SGBM_3WAY, "NumDisparities": 32, "SpeckleRange": 2}, False),
    ({"Mode": cv2.STEREO_SGBM_MODE_HH, "BlockSize": 1}, False),
], ids=["range", "block 9", "colour", "3-way", "HH"])
def test_sgbm_settings_give_cv2s_result(depth, owl_rig, grey_reference, settings, colour):
    if colour:
        raw = _raw_pair(owl_rig, 1, cv2.IMREAD_COLOR)
        left, right = depth.RemapLeft(raw[0]), depth.RemapRight(raw[1])
    else:
        left, right = grey_reference["left"], grey_reference["right"]
    default = depth.ComputeDisparity(left, right)
    for name, value in settings.items():
        getattr(depth.sgbm, "set" + name)(value)
    got = depth.ComputeDisparity(left, right)
    want = _cv2_disparity(left, right, settings)
    assert got.dtype == np.int16 and np.array_equal(got, want)
    assert not np.array_equal(got, default)
    # Unmatched pixels hold the minimum disparity, matched ones more.
    low = settings.get("MinDisparity", 0)
    assert got.min() == low and 0.3 < np.count_nonzero(got > low) / got.size < 1


@pytest.mark.parametrize("name, value, error, text", [
    ("NumDisparities", 0, ValueError, "numDisparities takes a multiple of 16 from 16 to 2048, not 0"),
    ("NumDisparities", 40, ValueError, "not 40"),
    ("MinDisparity", -2048, ValueError, "minDisparity takes a whole number from -2047 to 2047"),
    ("BlockSize", 4, ValueError, "blockSize takes an odd whole number from 1 to 255, not 4"),
    ("P1", 0, ValueError, "P1 takes a whole number from 1 to 32766, not 0"),
    ("P2", 1 << 70, ValueError, f"not {1 << 70}"),
    ("UniquenessRatio", 101, ValueError, "uniquenessRatio takes a whole number from 0 to 100"),
    ("SpeckleRange", -1, ValueError, "speckleRange takes"),
    ("PreFilterCap", 128, ValueError, "preFilterCap takes a whole number from 1 to 127"),
    ("Mode", 4, ValueError, "mode takes a whole number from 0 to 3, not 4"),
    ("Mode", True, TypeError, "mode must be an int, not bool"),
    ("P1", 8.0, TypeError, "P1 must be an int, not float"),
])
def test_sgbm_refuses_what_the_matcher_does_not_take(name, value, error, text):
    sgbm = torvane.DepthMap().sgbm
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        getattr(sgbm, "set" + name)(value)
    assert getattr(sgbm, "get" + name)() == DEFAULTS[name]


def test_penalties_that_do_not_go_together_raise_when_matching(grey_reference):
    depth = torvane.DepthMap()
    depth.sgbm.setP1(300)  # the other way round would pass through this order
    with pytest.raises(ValueError, match=r"sgbm's P2 \(288\) must be above P1 \(300\)"):
        depth.ComputeDisparity(grey_reference["left"], grey_reference["right"])
    depth.sgbm.setP2(1200)
    assert np.array_equal(
        depth.ComputeDisparity(grey_reference["left"], grey_reference["right"]),
        _cv2_disparity(grey_reference["left"], grey_reference["right"], {"P1": 300, "P2": 1200}))


# --- Array layouts -------------------------------------------------------


def _embedded(image):
    """`image` as a slice of a bigger array: rows apart by more than a row."""
    big = np.full((image.shape[0] + 30, image.shape[1] + 50) + image.shape[2:], 7, image.dtype)
    big[10:-20, 20:-30] = image
    view = big[10:-20, 20:-30]
    assert not view.flags.c_contiguous
    return view


def _traced_peak(call, *args):
    """Peak of the memory NumPy allocates while `call` runs (cv::Mat memory,
    where the results live, is not traced)."""
    tracemalloc.start()
    try:
        call(*args)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.fixture(scope="module")
def bgr(owl_rig):
    return _raw_pair(owl_rig, 1, cv2.IMREAD_COLOR)


@pytest.fixture(scope="module")
def bgr_reference(matrices, bgr):
    return _reference(matrices, *bgr)


@pytest.mark.parametrize("layout,colour", [("slice", False), ("slice", True),
                                           ("reversed columns", False), ("fortran", False),
                                           ("fortran", True)])
def test_array_layouts_give_the_same_results(request, depth, layout, colour):
    arrange = {
        "slice": _embedded,
        "reversed columns": lambda a: np.ascontiguousarray(a[:, ::-1])[:, ::-1],
        "fortran": np.asfortranarray,
    }[layout]
    frames = request.getfixturevalue("bgr" if colour else "grey")
    want = request.getfixturevalue("bgr_reference" if colour else "grey_reference")
    raw = [arrange(f) for f in frames]
    left, right, disparity = (arrange(want[k]) for k in ("left", "right", "disparity"))
    for a, b in zip(raw + [left, disparity], frames + [want["left"], want["disparity"]]):
        assert np.array_equal(a, b) and not a.flags.c_contiguous
    got = {
        "left": depth.RemapLeft(raw[0]),
        "right": depth.RemapRight(raw[1]),
        "disparity": depth.ComputeDisparity(left, right),
        "normalized": depth.DisparityNormalized(disparity),
        "cloud": depth.Disparity2PointCloud(disparity),
    }
    _assert_same(got, want)


def test_viewable_slices_are_not_copied(depth, grey, grey_reference, bgr):
    image = _embedded(grey[0])
    left, right = _embedded(grey_reference["left"]), _embedded(grey_reference["right"])
    disparity = _embedded(grey_reference["disparity"])
    calls = [(depth.RemapLeft, image), (depth.RemapRight, _embedded(bgr[1])),
             (depth.ComputeDisparity, left, right), (depth.DisparityNormalized, disparity),
             (depth.Disparity2PointCloud, disparity)]
    for call, *args in calls:
        call(*args)  # warm-up
        assert _traced_peak(call, *args) < image.nbytes // 4, call.__name__
    # The same measure sees a copy made through NumPy. (The copy that a layout
    # without contiguous rows needs goes straight into OpenCV's memory,
    # which it does not see.)
    assert _traced_peak(np.ascontiguousarray, np.asfortranarray(grey[0])) >= image.nbytes


# --- Errors and bad arguments --------------------------------------------


def _calib_with(paths, **fields):
    calib = _record(paths)
    for name, value in fields.items():
        setattr(calib, name, value)
    return calib


_G = np.zeros((480, 640), np.uint8)
_BGR = np.zeros((480, 640, 3), np.uint8)
_MAP = np.zeros((480, 640), np.int16)

BAD_CALLS = [
    # id, call on a set-up object `d` (rig file paths `p`), exception, message
    ("remap float image", lambda d, p: d.RemapRight(_G.astype(np.float32)),
     TypeError, r"image must be uint8"),
    ("remap HxWx2", lambda d, p: d.RemapLeft(np.zeros((480, 640, 2), np.uint8)),
     ValueError, r"image must be HxW or HxWx3"),
    ("remap 1-D", lambda d, p: d.RemapLeft(np.zeros(640, np.uint8)),
     ValueError, r"HxW or HxWx3, not of shape \(640,\)"),
    ("remap empty", lambda d, p: d.RemapLeft(np.zeros((0, 640), np.uint8)),
     ValueError, r"image is empty"),
    ("remap a list", lambda d, p: d.RemapLeft([[0, 1], [2, 3]]),
     TypeError, r"numpy.ndarray .*not list"),
    ("disparity sizes differ", lambda d, p: d.ComputeDisparity(_G, _G[:, :320]),
     ValueError, r"same shape, not \(480, 640\) and \(480, 320\)"),
    ("disparity grey and BGR", lambda d, p: d.ComputeDisparity(_G, _BGR),
     ValueError, r"same shape"),
    ("disparity HxWx4", lambda d, p: d.ComputeDisparity(*[np.zeros((48, 80, 4), np.uint8)] * 2),
     torvane.Error, r"1 or 3 channels, not 4"),
    ("disparity int16 images", lambda d, p: d.ComputeDisparity(_MAP, _MAP),
     TypeError, r"left must be uint8"),
    ("normalize float map", lambda d, p: d.DisparityNormalized(_MAP.astype(np.float32)),
     TypeError, r"disparity must be int16"),
    ("cloud uint8 map", lambda d, p: d.Disparity2PointCloud(_G),
     TypeError, r"disparity must be int16 \(HxW\), not uint8"),
    ("cloud HxWx3 map", lambda d, p: d.Disparity2PointCloud(np.zeros((4, 4, 3), np.int16)),
     ValueError, r"disparity must be HxW"),
    ("negative size", lambda d, p: d.InitParams(*p, (-1, 480)),
     ValueError, r"size must hold a width and a height of 0 or more"),
    ("size as a string", lambda d, p: d.InitParams(*p, "640x480"),
     TypeError, r"size must be a \(width, height\) tuple"),
    ("size of floats", lambda d, p: d.InitParams(*p, (640.0, 480.0)),
     TypeError, r"tuple of two ints"),
    ("path with a NUL", lambda d, p: d.InitParams(p[0] + "\0x", p[1], (320, 240)),
     ValueError, r"intrinsics_path must not contain a NUL byte"),
    ("empty camera matrix",
     lambda d, p: d.InitParams(_calib_with(p, M1=np.zeros((0, 0))), (320, 240)),
     torvane.Error, r"M1 is empty"),
    ("R of the wrong shape", lambda d, p: d.InitParams(_calib_with(p, R=np.eye(2)), (320, 240)),
     torvane.Error, r"Assertion failed"),
    ("record of the wrong type", lambda d, p: d.InitParams({"M1": None}, (320, 240)),
     TypeError, r"incompatible function arguments"),
]


@pytest.mark.parametrize("call,error,message", [c[1:] for c in BAD_CALLS],
                         ids=[c[0] for c in BAD_CALLS])
def test_bad_calls_raise_and_keep_the_set_up(depth, paths, grey, grey_reference, call, error,
                                             message):
    with pytest.raises(error) as raised:
        call(depth, paths)
    assert re.search(message, str(raised.value)), str(raised.value)
    # Still set up as before, for 640x480.
    _assert_same(_frame(depth, *grey), grey_reference)


@pytest.mark.parametrize("which,path", [(0, "/nonexistent/i.xml"), (1, "/nonexistent/e.xml"),
                                        (1, "/")], ids=["intrinsics", "extrinsics", "directory"])
def test_unopenable_files_are_named(depth, paths, grey, grey_reference, capfd, which, path):
    given = list(paths)
    given[which] = path
    capfd.readouterr()
    with pytest.raises(torvane.Error) as raised:
        depth.InitParams(*given, (320, 240))
    assert raised.value.err == f"cannot set up the depth map: failed to open file: {path}"
    assert capfd.readouterr().err.splitlines() == [f"Failed to open file: {path}"]
    _assert_same(_frame(depth, *grey), grey_reference)


@pytest.mark.parametrize("call", [lambda d: d.RemapLeft(_G), lambda d: d.RemapRight(_BGR),
                                  lambda d: d.Disparity2PointCloud(_MAP)],
                         ids=["RemapLeft", "RemapRight", "Disparity2PointCloud"])
def test_set_up_needed_before(call, grey, grey_reference):
    depth = torvane.DepthMap()
    with pytest.raises(torvane.Error) as raised:
        call(depth)
    assert raised.value.code == cv2.Error.StsAssert
    # What needs no set-up works on the same object.
    disparity = depth.ComputeDisparity(grey_reference["left"], grey_reference["right"])
    assert np.array_equal(disparity, grey_reference["disparity"])


# --- Threads -------------------------------------------------------------


def _run_threads(capfd, targets, timeout=600):
    """Runs each target on a thread of its own and raises the first error.
    A deadlock that holds the GIL stops every Python thread, this one too:
    the watchdog then dumps the stacks to the real standard error (capture
    is off meanwhile) and ends the process."""
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(t,), daemon=True) for t in targets]
    with capfd.disabled():
        faulthandler.dump_traceback_later(timeout, exit=True)
        try:
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            faulthandler.cancel_dump_traceback_later()
    if errors:
        raise errors[0]


# Each script stops a thread inside the library until the main thread, which
# needs the GIL for it, lets it go on; it deadlocks (and times out) when the
# call holds the GIL, whatever the scheduler does. The thread stops on pages
# of its input that no one has touched yet (userfaultfd): the first read
# waits in the kernel until the main thread gives the pages their bytes.
GIL_SCRIPT = r"""
import ctypes, fcntl, mmap, os, platform, struct, sys, threading
import numpy as np
import torvane

method, folder, intrinsics, extrinsics = sys.argv[1:5]
inputs = dict(np.load(os.path.join(folder, "inputs.npz")))
size = tuple(inputs["raw"].shape[::-1])
UFFDIO_API, UFFDIO_REGISTER, UFFDIO_COPY = 0xC018AA3F, 0xC020AA00, 0xC028AA03


def userfaultfd():
    number = {"x86_64": 323, "aarch64": 282}.get(platform.machine())
    if number is None:
        sys.exit(77)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    # Faults of user code only, which needs no privilege; older kernels know
    # only the plain form.
    for flags in (os.O_CLOEXEC | 1, os.O_CLOEXEC):
        fd = libc.syscall(number, flags)
        if fd >= 0:
            return fd
    print("userfaultfd:", os.strerror(ctypes.get_errno()), file=sys.stderr)
    sys.exit(77)


class StalledPages:
    # Copies of `arrays` on fresh anonymous pages: a thread that reads them
    # stops until fill().
    def __init__(self, arrays):
        spans = [-(-a.nbytes // mmap.PAGESIZE) * mmap.PAGESIZE for a in arrays]
        self.length = sum(spans)
        self.source = ctypes.create_string_buffer(self.length)
        self.region = mmap.mmap(-1, self.length, flags=mmap.MAP_PRIVATE)
        self.address = ctypes.addressof(ctypes.c_char.from_buffer(self.region))
        self.views, offset = [], 0
        for a, span in zip(arrays, spans):
            a = np.ascontiguousarray(a)
            ctypes.memmove(ctypes.addressof(self.source) + offset, a.ctypes.data, a.nbytes)
            self.views.append(np.frombuffer(self.region, a.dtype, a.size, offset).reshape(a.shape))
            offset += span
        self.fd = userfaultfd()
        fcntl.ioctl(self.fd, UFFDIO_API, struct.pack("QQQ", 0xAA, 0, 0))
        fcntl.ioctl(self.fd, UFFDIO_REGISTER, struct.pack("QQQQ", self.address, self.length, 1, 0))

    def wait(self):
        os.read(self.fd, 32)  # a thread has stopped on the pages

    def fill(self):
        fcntl.ioctl(self.fd, UFFDIO_COPY, struct.pack(
            "QQQQq", self.address, ctypes.addressof(self.source), self.length, 0, 0))


results = []


def start(call):
    thread = threading.Thread(target=lambda: results.append(call()))
    thread.start()
    return thread


depth = torvane.DepthMap()
depth.InitParams(intrinsics, extrinsics, size)
calib = torvane.CalibrationParameters()
assert calib.Load(intrinsics, extrinsics) == torvane.SUCCESS
READS = {
    "RemapLeft": (["raw"], depth.RemapLeft),
    "RemapRight": (["raw"], depth.RemapRight),
    "ComputeDisparity": (["left", "right"], depth.ComputeDisparity),
    "DisparityNormalized": (["disparity"], depth.DisparityNormalized),
    "Disparity2PointCloud": (["disparity"], depth.Disparity2PointCloud),
}
# Calls whose inputs are copied under the GIL: they wait for the object's
# lock, held by a remap stopped on its image, and must wait without the GIL.
WAITS = {
    "InitParams(calib)": lambda: depth.InitParams(calib, size),
    "InitParams(paths)": lambda: depth.InitParams(intrinsics, extrinsics, size),
}
if method in READS:
    names, call = READS[method]
    want = call(*(inputs[n] for n in names))
    stalled = StalledPages([inputs[n] for n in names])
    thread = start(lambda: call(*stalled.views))
    stalled.wait()
    stalled.fill()
    thread.join()
    assert len(results) == 1 and np.array_equal(results[0], want, equal_nan=True)
else:
    want = depth.RemapLeft(inputs["raw"])
    stalled = StalledPages([inputs["raw"]])
    blocker = start(lambda: depth.RemapLeft(stalled.views[0]))
    stalled.wait()
    # The waiting thread keeps the GIL until it lets go of it itself:
    # Thread.start returns only once the call has released it.
    sys.setswitchinterval(3600)
    waiter = start(WAITS[method])
    sys.setswitchinterval(0.005)
    stalled.fill()
    blocker.join()
    waiter.join()
    assert len(results) == 2 and any(np.array_equal(r, want) for r in results if r is not None)
"""


@pytest.mark.parametrize("method", ["InitParams(calib)", "InitParams(paths)", "RemapLeft",
                                    "RemapRight", "ComputeDisparity", "DisparityNormalized",
                                    "Disparity2PointCloud"])
def test_calls_release_the_gil(paths, grey, grey_reference, method, tmp_path):
    np.savez(tmp_path / "inputs.npz", raw=grey[0], left=grey_reference["left"],
             right=grey_reference["right"], disparity=grey_reference["disparity"])
    # A session of its own, so that a deadlock can be ended.
    script = subprocess.Popen(
        [sys.executable, "-c", GIL_SCRIPT, method, str(tmp_path), *paths],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        _, stderr = script.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        os.killpg(script.pid, signal.SIGKILL)
        script.communicate()
        pytest.fail(f"{method} kept the GIL: the main thread could not run")
    if script.returncode == 77:
        pytest.skip(f"no userfaultfd here: {stderr.strip()}")
    assert script.returncode == 0, stderr


def test_threads_sharing_one_object_take_turns(paths, grey, grey_reference, capfd):
    """Every call on a shared object sees a whole set-up and a matcher of its
    own; a lock held while waiting for the GIL would deadlock here."""
    depth = torvane.DepthMap()
    depth.InitParams(*paths, SIZE)

    def work():
        for _ in range(6):
            depth.InitParams(*paths, SIZE)
            _assert_same(_frame(depth, *grey), grey_reference)

    _run_threads(capfd, [work] * 3)


@pytest.mark.parametrize("change", ["reassigned", "written in place"])
def test_set_up_copies_the_record_before_releasing_the_gil(paths, matrices, grey, change):
    """Another thread changing the record during set-up: each set-up must use
    one calibration throughout, the old one or the new one."""
    calib = _record(paths)
    m1 = np.array(calib.M1)
    zoomed = m1.copy()
    zoomed[0, 0] *= 1.05
    wants = []
    for m in (m1, zoomed):
        maps = _reference_maps({**matrices, "M1": m}, SIZE)[0]
        wants.append(_remap(grey[0], maps))
    assert not np.array_equal(*wants)
    if change == "reassigned":
        def flip(m):
            calib.M1 = m
    else:
        view = calib.M1
        if not np.shares_memory(view, calib.M1):
            pytest.skip("the record's matrices reach Python as copies")

        def flip(m):
            view[0, 0] = m[0, 0]
    stop = threading.Event()

    def toggle():
        while not stop.is_set():
            flip(zoomed)
            flip(m1)

    depth = torvane.DepthMap()
    toggler = threading.Thread(target=toggle, daemon=True)
    toggler.start()
    try:
        for _ in range(40):
            depth.InitParams(calib, SIZE)
            got = depth.RemapLeft(grey[0])
            assert any(np.array_equal(got, w) for w in wants)
    finally:
        stop.set()
        toggler.join()


# --- Memory --------------------------------------------------------------


def _rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_no_memory_growth_over_a_thousand_calls(paths, grey):
    small = (320, 240)
    raw = cv2.resize(grey[0], small, interpolation=cv2.INTER_AREA)
    calib = _record(paths)
    depth = torvane.DepthMap()

    def calls():
        # Fresh inputs each time, so that a reference kept to one shows too;
        # every result is well over 20 kB, so a leaked one shows as well.
        depth.InitParams(calib, small)
        depth.InitParams(*paths, small)
        image = raw.copy()
        left = depth.RemapLeft(image)
        right = depth.RemapRight(np.asfortranarray(image))  # the copying path
        disparity = depth.ComputeDisparity(left, right)
        depth.DisparityNormalized(disparity.copy())
        depth.Disparity2PointCloud(disparity)
        with pytest.raises(ValueError):
            depth.RemapLeft(raw[:, :, None].repeat(2, axis=2))
        with pytest.raises(torvane.Error):
            torvane.DepthMap().Disparity2PointCloud(disparity)

    for _ in range(50):
        calls()
    before = _rss()
    for _ in range(1000):
        calls()
    growth = _rss() - before
    assert growth < 20 << 20, f"RSS grew by {growth / 2**20:.1f} MB"


def test_a_copy_that_cannot_be_made_raises():
    # A broadcast array of 10 PB: it has to be copied, and no memory holds
    # the copy, whatever the system's overcommit.
    huge = np.broadcast_to(np.zeros((1, 1), np.uint8), (100_000_000, 100_000_000))
    with pytest.raises(torvane.Error, match="Insufficient memory|Failed to allocate"):
        torvane.DepthMap().ComputeDisparity(huge, huge)
    calib = torvane.CalibrationParameters()
    with pytest.raises(torvane.Error, match="Insufficient memory|Failed to allocate"):
        calib.M1 = np.broadcast_to(np.zeros((1, 1)), (100_000_000, 100_000_000))
