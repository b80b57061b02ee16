"""The records, enumerations and utilities of torvane: their printed forms
against the C++ ones, their files against cv2.FileStorage, their arrays, their
errors, and the GIL released where the library blocks."""

import gc
import os
import pickle
import re
import signal
import subprocess
import sys
import textwrap

import cv2
import numpy as np
import pytest

import torvane

ENUMS = (torvane.ErrorCode, torvane.Mode, torvane.View, torvane.Process, torvane.Gravity)
RECORDS = (
    torvane.CalibrationParameters,
    torvane.InitParameters,
    torvane.CameraInformation,
    torvane.Resolution,
    torvane.IMUData,
)


def _rig():
    """The calibration that print_forms.cpp prints as "calibration/rig"."""
    return torvane.CalibrationParameters(
        np.array([[432.28941776183257, 0, 352.12284469604492], [0, 431.5, 239.453125], [0, 0, 1]]),
        np.array([-0.1, 1e-7, 0.0012345, -3.5e-4, 123456.789]),  # 1-D: taken as one row
        np.array([[430.0, 0, 320.25], [0, 430.0, 240.75], [0, 0, 1]]),
        np.array([[0.25], [-0.5], [0], [0], [1 / 3]]),
        np.array(
            [
                [0.99996595210059580, -3.1512309768623665e-4, -8.2459285094009394e-3],
                [3.2088816063571065e-4, 0.99999970503419311, 6.9782685183844377e-4],
                [8.2457061757747838e-3, -7.0044911313210570e-4, 0.99996575826410317],
            ]
        ),
        np.array([[-64.849750221804257], [0.41286760980447179], [2.0645548672322911]]),
    )


# The records of print_forms.cpp, built again from Python.
PRINTED_RECORDS = {
    "calibration/empty": torvane.CalibrationParameters,
    "calibration/rig": _rig,
    "init/default": torvane.InitParameters,
    "init/with-calibration": lambda: torvane.InitParameters("left %s 100%", -25, _rig()),
    "init/utf8": lambda: torvane.InitParameters("Kamera ü", 0),
    "camera/default": torvane.CameraInformation,
    "camera/full": lambda: torvane.CameraInformation("SN-0042", "1.2.3", "owl", "roco", 300, 65535),
    "camera/one": lambda: torvane.CameraInformation(pid=1),
    "resolution/vga": lambda: torvane.Resolution(640, 480),
    "resolution/negative": lambda: torvane.Resolution(-1, 0),
    "resolution/extremes": lambda: torvane.Resolution(2**31 - 1, -(2**31)),
    "imu/zero": torvane.IMUData,
    "imu/full": lambda: torvane.IMUData(2**32 - 1, -1, 0.1, -2.5, 1e-8, 3.4e38, -0.0, 123456.789),
    "imu/infinite": lambda: torvane.IMUData(1, -(2**15), float("inf")),
}


@pytest.fixture(scope="session")
def cpp_forms(print_forms_program):
    out = subprocess.run([print_forms_program], check=True, capture_output=True).stdout
    parts = out.split(b"\0")
    assert len(parts) % 2 == 1 and parts[-1] == b"", "label/form pairs, each part NUL-ended"
    return {parts[i].decode(): parts[i + 1].decode() for i in range(0, len(parts) - 1, 2)}


def _fields(calib):
    return {k: getattr(calib, k) for k in ("M1", "D1", "M2", "D2", "R", "T")}


def _assert_same_matrices(calib, expected):
    for key, array in _fields(calib).items():
        np.testing.assert_array_equal(array, expected[key], err_msg=key)
        assert array.dtype == expected[key].dtype, key


# --------------------------------------------------------------- printed forms


@pytest.mark.parametrize("label", sorted(PRINTED_RECORDS))
def test_str_is_the_cpp_printed_form(cpp_forms, label):
    assert str(PRINTED_RECORDS[label]()) == cpp_forms[label]


def test_enumerations_are_the_cpp_ones(cpp_forms):
    for enum in ENUMS:
        name = enum.__name__
        members = {}
        for v in range(-128, 128):
            printed = cpp_forms[f"{name}/{v}"]
            assert str(enum(v)) == printed, (name, v)
            if printed != "UNKNOWN":
                members[printed] = v
        assert {k: int(m) for k, m in enum.__members__.items()} == members, name
        for member_name, v in members.items():
            assert getattr(enum, member_name) == v
            assert getattr(torvane, member_name) is getattr(enum, member_name)
        assert list(members.values()) == list(range(len(members)))
        assert list(members)[-1].endswith("_LAST")


@pytest.mark.parametrize(
    "check",
    [
        lambda: torvane.ErrorCode.ERROR_FILE_OPEN_FAILED == 2,
        lambda: 2 == torvane.ERROR_FILE_OPEN_FAILED,
        lambda: torvane.SUCCESS != 1,
        lambda: torvane.MODE_CPU < 2 and torvane.PROC_LAST > torvane.PROC_GRAB,
        lambda: int(torvane.VIEW_POINT_CLOUD) == 6 and torvane.VIEW_LAST.value == 7,
        lambda: [0, 1, 2, 3][torvane.BOTTOM_RIGHT] == 3,
        lambda: {torvane.SUCCESS: "ok"}[torvane.ErrorCode(0)] == "ok",
        lambda: f"{torvane.TOP_RIGHT}" == "TOP_RIGHT",
        lambda: repr(pickle.loads(pickle.dumps(torvane.VIEW_LEFT))) == "<View.VIEW_LEFT: 0>",
        lambda: str(torvane.Gravity(-128)) == "UNKNOWN" and torvane.Gravity(-128) == -128,
    ],
    ids=[
        "eq",
        "reflected-eq",
        "ne",
        "order",
        "int-value",
        "index",
        "hash",
        "format",
        "pickle",
        "non-member",
    ],
)
def test_enumerations_behave_as_ints(check):
    assert check()


# ----------------------------------------------------------- calibration arrays


def test_reading_a_matrix_gives_a_view_assigning_takes_a_copy():
    calib = torvane.CalibrationParameters()
    source = np.eye(3)
    calib.M1 = source
    source[0, 0] = 7
    assert calib.M1[0, 0] == 1

    calib.M1[0, 0] = 5
    calib.M1[2, 1] += 0.5
    assert str(calib).startswith("M1: [5, 0, 0;\n 0, 1, 0;\n 0, 0.5, 1], D1: []")

    calib.D1 = np.arange(5.0)
    assert calib.D1.shape == (1, 5)
    calib.D1 = np.zeros((0,))
    assert calib.D1.shape == (0, 0) and "], D1: [], M2: [" in str(calib)

    # A view outlives both the field's next value and the record.
    view = calib.M1
    calib.M1 = np.zeros((2, 2))
    del calib
    gc.collect()
    np.testing.assert_array_equal(view, [[5, 0, 0], [0, 1, 0], [0, 0.5, 1]])


def test_constructor_copies_its_arrays_in_field_order():
    arrays = [np.full((1, 1), float(i)) for i in range(6)]
    calib = torvane.CalibrationParameters(*arrays)
    arrays[0][0, 0] = 99
    assert [getattr(calib, k)[0, 0] for k in ("M1", "D1", "M2", "D2", "R", "T")] == list(range(6))
    assert repr(calib) == (
        "<torvane.CalibrationParameters M1=1x1 float64 D1=1x1 float64 M2=1x1 float64 "
        "D2=1x1 float64 R=1x1 float64 T=1x1 float64>"
    )


def test_load_writes_into_the_storage_that_views_share(tmp_path):
    path = str(tmp_path / "calib.yml")
    assert _rig().Save(path) == torvane.SUCCESS
    calib = torvane.CalibrationParameters()
    calib.M1 = np.zeros((3, 3))  # same size and type as the stored M1
    calib.D1 = np.zeros((2, 2))  # another size: the field gets new storage
    m1, d1 = calib.M1, calib.D1
    assert calib.Load(path) == torvane.SUCCESS
    np.testing.assert_array_equal(m1, _rig().M1)
    np.testing.assert_array_equal(d1, np.zeros((2, 2)))
    np.testing.assert_array_equal(calib.D1, _rig().D1)


# ------------------------------------------------------------------ the files


@pytest.mark.parametrize("suffix", [".yml", ".xml", ".json", ".yml.gz"])
def test_calibration_files_agree_with_cv2(tmp_path, suffix):
    rig = _rig()
    path = str(tmp_path / ("saved" + suffix))
    assert rig.Save(path) == torvane.SUCCESS
    fs = cv2.FileStorage(path, cv2.FILE_STORAGE_READ)
    assert fs.root().keys() == ("M1", "D1", "M2", "D2", "R", "T")
    _assert_same_matrices(rig, {k: fs.getNode(k).mat() for k in fs.root().keys()})
    fs.release()

    # cv2's file, with a float32 matrix and no "T", read back by the record.
    written = {"M1": np.eye(3), "D1": np.arange(5, dtype=np.float32).reshape(1, 5)}
    path = str(tmp_path / ("cv2" + suffix))
    fs = cv2.FileStorage(path, cv2.FILE_STORAGE_WRITE)
    for key, value in written.items():
        fs.write(key, value)
    fs.release()
    calib = _rig()
    assert calib.Load(path) == torvane.SUCCESS
    empty = np.zeros((0, 0))
    _assert_same_matrices(calib, dict(written, M2=empty, D2=empty, R=empty, T=empty))


def test_real_calibration_from_two_files(owl_rig, tmp_path):
    intrinsics, extrinsics = str(owl_rig / "intrinsics.xml"), str(owl_rig / "extrinsics.xml")
    expected = {}
    for path, keys in ((intrinsics, ("M1", "D1", "M2", "D2")), (extrinsics, ("R", "T"))):
        fs = cv2.FileStorage(path, cv2.FILE_STORAGE_READ)
        expected.update({k: fs.getNode(k).mat() for k in keys})
        fs.release()
    calib = torvane.CalibrationParameters()
    assert calib.Load(intrinsics, extrinsics) == torvane.SUCCESS
    _assert_same_matrices(calib, expected)

    path = str(tmp_path / "owl.yml")
    assert calib.Save(path) == torvane.SUCCESS
    again = torvane.CalibrationParameters()
    assert again.Load(path, path) == torvane.SUCCESS
    _assert_same_matrices(again, expected)
    assert str(again) == str(calib)


def test_init_parameters_and_camera_files_agree_with_cv2(tmp_path):
    path = str(tmp_path / "init.xml")
    assert torvane.InitParameters("[left] %s", 25, _rig()).Save(path) == torvane.SUCCESS
    fs = cv2.FileStorage(path, cv2.FILE_STORAGE_READ)
    assert fs.root().keys() == ("name", "framerate")
    assert (fs.getNode("name").string(), fs.getNode("framerate").real()) == ("[left] %s", 25)
    fs.release()

    path = str(tmp_path / "camera.yml")
    assert torvane.CameraInformation("{sn}", "2", "owl", "roco", 300, 65535).Save(path) == 0
    fs = cv2.FileStorage(path, cv2.FILE_STORAGE_READ)
    assert [fs.getNode(k).string() for k in ("sn", "ver", "pro", "mfr")] == [
        "{sn}",
        "2",
        "owl",
        "roco",
    ]
    assert fs.getNode("pid").isInt() and fs.getNode("pid").real() == 300
    assert fs.getNode("vid").real() == 65535
    fs.release()

    # cv2's files: absent keys and identifiers outside 16 bits.
    cases = [
        (torvane.InitParameters, {"name": "only"}, "name: only, framerate: 0"),
        (torvane.InitParameters, {"framerate": 30}, "name: , framerate: 30"),
        (
            torvane.CameraInformation,
            {"sn": "A", "pid": -1, "vid": 65536},
            "sn: A, ver: , pro: , mfr: , pid: 0x0, vid: 0xffff",
        ),
    ]
    for i, (record_type, entries, printed) in enumerate(cases):
        path = str(tmp_path / f"cv2-{i}.yml")
        fs = cv2.FileStorage(path, cv2.FILE_STORAGE_WRITE)
        for key, value in entries.items():
            fs.write(key, value)
        fs.release()
        record = record_type()
        if record_type is torvane.CameraInformation:
            record.ver = "old"
        assert record.Load(path) == torvane.SUCCESS
        assert str(record) == printed


# Each record type with a file, and a record of it that is not the default.
FILE_RECORDS = [
    pytest.param(_rig, id="CalibrationParameters"),
    pytest.param(lambda: torvane.InitParameters("n", 5), id="InitParameters"),
    pytest.param(lambda: torvane.CameraInformation("sn", pid=7), id="CameraInformation"),
]


@pytest.mark.parametrize("make", FILE_RECORDS)
def test_file_failures(make, tmp_path, capfd):
    record = make()
    printed = str(record)

    missing = str(tmp_path / "missing.yml")
    assert record.Load(missing) == torvane.ERROR_FILE_OPEN_FAILED
    assert capfd.readouterr() == ("", f"Failed to open file: {missing}\n")
    assert str(record) == printed

    unwritable = str(tmp_path / "no" / "such" / "dir.yml")
    assert record.Save(unwritable) == torvane.ErrorCode.ERROR_FILE_OPEN_FAILED
    assert capfd.readouterr() == ("", f"Failed to open file: {unwritable}\n")
    assert not (tmp_path / "no").exists()

    garbage = tmp_path / "garbage.yml"
    garbage.write_text("%YAML:1.0\n---\nkey: [1, 2\n")
    with pytest.raises(torvane.Error, match="cannot parse " + re.escape(str(garbage))) as raised:
        record.Load(str(garbage))
    assert raised.value.code == cv2.Error.StsParseError
    assert str(record) == printed


def test_two_file_load_names_the_file_that_failed(tmp_path, capfd):
    saved = str(tmp_path / "calib.yml")
    assert _rig().Save(saved) == torvane.SUCCESS
    missing = str(tmp_path / "missing.xml")
    calib = torvane.CalibrationParameters()
    for paths in ((missing, saved), (saved, missing)):
        assert calib.Load(*paths) == torvane.ERROR_FILE_OPEN_FAILED
        assert capfd.readouterr().err == f"Failed to open file: {missing}\n"


# ---------------------------------------------------------- calibration pointer


def test_init_parameters_keep_their_calibration_alive():
    calib = _rig()
    printed = str(calib)
    params = torvane.InitParameters("n", 30, calib)
    del calib
    gc.collect()
    assert str(params.calib_params) == printed

    other = torvane.InitParameters("m", 1, params.calib_params)
    assert other.calib_params is params.calib_params  # the pointer, not a copy
    params.calib_params = None
    assert params.calib_params is None
    gc.collect()
    assert str(other.calib_params) == printed

    # Pickled together, the two records point to one calibration again.
    pair = [other, torvane.InitParameters("k", 2, other.calib_params)]
    first, second = pickle.loads(pickle.dumps(pair))
    assert first.calib_params is second.calib_params
    assert str(first.calib_params) == printed


def test_load_leaves_the_calibration_pointer(tmp_path):
    path = str(tmp_path / "init.yml")
    assert torvane.InitParameters("saved", 12).Save(path) == torvane.SUCCESS
    calib = torvane.CalibrationParameters()
    params = torvane.InitParameters("n", 30, calib)
    assert params.Load(path) == torvane.SUCCESS
    assert (params.name, params.framerate, params.calib_params) == ("saved", 12, calib)


# ------------------------------------------------------------------- pickling


def _loaded_float32_calibration(tmp_path):
    path = str(tmp_path / "f32.yml")
    fs = cv2.FileStorage(path, cv2.FILE_STORAGE_WRITE)
    fs.write("M1", np.arange(9, dtype=np.float32).reshape(3, 3) / 7)
    fs.write("T", np.array([[1], [2], [3]], dtype=np.int32))
    fs.release()
    calib = torvane.CalibrationParameters()
    assert calib.Load(path) == torvane.SUCCESS
    return calib


def _loaded_float16_calibration(tmp_path):
    path = tmp_path / "f16.yml"
    path.write_text(
        "%YAML:1.0\nM1: !!opencv-matrix\n  rows: 1\n  cols: 2\n  dt: h\n  data: [1.5, 2.0]\n"
    )
    calib = torvane.CalibrationParameters()
    assert calib.Load(str(path)) == torvane.SUCCESS
    assert calib.M1.dtype == np.float16
    return calib


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda tmp: _rig(), id="calibration"),
        pytest.param(_loaded_float16_calibration, id="loaded-float16-calibration"),
        pytest.param(lambda tmp: torvane.CalibrationParameters(), id="empty-calibration"),
        pytest.param(_loaded_float32_calibration, id="loaded-calibration"),
        pytest.param(lambda tmp: torvane.InitParameters("left", 15, _rig()), id="init"),
        pytest.param(lambda tmp: torvane.CameraInformation("s", "v", "p", "m", 1, 2), id="camera"),
        pytest.param(lambda tmp: torvane.Resolution(-3, 7), id="resolution"),
        pytest.param(lambda tmp: torvane.IMUData(9, -2, 0.1, 2, 3, 4, 5, float("nan")), id="imu"),
    ],
)
def test_pickling_round_trip(make, tmp_path):
    record = make(tmp_path)
    copy = pickle.loads(pickle.dumps(record, protocol=pickle.HIGHEST_PROTOCOL))
    assert type(copy) is type(record) and copy is not record
    assert str(copy) == str(record) and repr(copy) == repr(record)
    if isinstance(record, torvane.CalibrationParameters):
        _assert_same_matrices(copy, _fields(record))
        if record.M1.size:
            copy.M1[0, 0] = -1
            assert record.M1[0, 0] != -1  # no storage shared


# ------------------------------------------------------- Resolution and IMUData


@pytest.mark.parametrize(
    "width, height, area",
    [(640, 480, 307200), (0, 480, 0), (-1, 0, 0), (-1, 1, 2**32 - 1), (65536, 65536, 0)],
)
def test_resolution_area_wraps_modulo_2_to_32(width, height, area):
    assert torvane.Resolution(width, height).Area() == area


def test_resolution_comparisons():
    a, same = torvane.Resolution(640, 480), torvane.Resolution(640, 480)
    transposed = torvane.Resolution(480, 640)
    assert a == same and not a != same
    assert a != transposed and transposed != a and not a == transposed
    assert a != (640, 480) and not a == (640, 480)
    same.width = 1
    assert a != same


def test_imu_fields_hold_their_cpp_types():
    sample = torvane.IMUData(time=2**32 - 1, time_offset=-(2**15), accel_x=0.1)
    assert (sample.time, sample.time_offset) == (2**32 - 1, -(2**15))
    assert sample.accel_x == float(np.float32(0.1)) != 0.1
    sample.gyro_z = float("-inf")
    sample.gyro_y = 3
    assert (sample.gyro_y, sample.gyro_z) == (3.0, float("-inf"))


# ------------------------------------------------------------------- DrawInfo


def _origin(gravity, size, text_size, margin):
    (cols, rows), (w, h) = size, text_size
    x = cols - margin - w if gravity in (torvane.TOP_RIGHT, torvane.BOTTOM_RIGHT) else margin
    y = rows - margin if gravity in (torvane.BOTTOM_LEFT, torvane.BOTTOM_RIGHT) else margin + h
    return x, y


@pytest.mark.parametrize("channels", [3, 1])
@pytest.mark.parametrize(
    "gravity",
    [
        torvane.TOP_LEFT,
        torvane.TOP_RIGHT,
        torvane.BOTTOM_LEFT,
        torvane.BOTTOM_RIGHT,
        torvane.GRAVITY_LAST,
        5,
        -1,
    ],
)
def test_draw_info_draws_in_place_as_cv2_puts_text(gravity, channels):
    text, margin, offsets = "fps 29.97 | Q%d", 10, (5, -3)
    (w, h), _ = cv2.getTextSize(text, cv2.FONT_HERSHEY_PLAIN, 1.0, 1)
    # A 640x480 window of a larger array: rows apart by more than their width.
    shape = (500, 700) if channels == 1 else (500, 700, channels)
    whole = np.full(shape, 7, np.uint8)
    image = whole[10:490, 30:670]

    rect = torvane.DrawInfo(image, text, gravity, margin, *offsets)
    x, y = _origin(gravity, (640, 480), (w, h), margin)
    assert rect == (x + 5, y - 3, w, h)

    expected = np.full(shape, 7, np.uint8)
    window = expected[10:490, 30:670]
    white = (255, 255, 255, 0)
    cv2.putText(window, text, rect[:2], cv2.FONT_HERSHEY_PLAIN, 1.0, white, 1, cv2.LINE_8)
    assert (whole != 7).any()
    np.testing.assert_array_equal(whole, expected)


def test_draw_info_draws_what_falls_inside():
    image = np.zeros((20, 30), np.uint8)
    (w, h), _ = cv2.getTextSize("wide text here", cv2.FONT_HERSHEY_PLAIN, 1.0, 1)
    rect = torvane.DrawInfo(image, "wide text here", torvane.TOP_RIGHT, -4, 0, 0)
    assert rect == (34 - w, h - 4, w, h)
    assert image.any()


# --------------------------------------------------------------- Exec, log_print


@pytest.mark.parametrize(
    "command, output",
    [
        (r"printf 'a\0b\0'", b"a\0b\0"),
        ("printf '%s' " + "x" * 9000 + "; printf '\\n\\n'", b"x" * 9000 + b"\n\n"),
        ("echo out; echo err >&2", b"out\n"),
        ("printf partial; exit 3", b"partial"),
        ("true", b""),
        ("head -c 100000 /dev/zero", bytes(100000)),
    ],
    ids=["nul", "long-line", "stderr-not-captured", "exit-status", "nothing", "many-nuls"],
)
def test_exec_returns_standard_output_byte_for_byte(command, output, capfd):
    assert torvane.Exec(command) == output
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "text",
    ["100% done, %s %d %n %%", "", "ü" * 3000, "[{}] \\n"],
    ids=["percent", "empty", "long", "brackets"],
)
def test_log_print_writes_one_literal_line_to_stderr(text, capfd):
    torvane.log_print(text)
    assert capfd.readouterr() == ("", text + "\n")


# -------------------------------------------------------------------- errors


def _draw(image=None, text="t", gravity=torvane.TOP_LEFT, margin=0, offset_x=0, offset_y=0):
    image = np.zeros((8, 8), np.uint8) if image is None else image
    return lambda: torvane.DrawInfo(image, text, gravity, margin, offset_x, offset_y)


def _read_only():
    a = np.zeros((8, 8), np.uint8)
    a.flags.writeable = False
    return a


def _unpickled(state):
    record = torvane.CalibrationParameters.__new__(torvane.CalibrationParameters)
    record.__setstate__(state)
    return record


def _assign(record, field, value):
    def call():
        setattr(record, field, value)

    return call


_calib, _init, _camera = (
    torvane.CalibrationParameters,
    torvane.InitParameters,
    torvane.CameraInformation,
)

# (what, call, exception, a part of its message)
BAD_CALLS = [
    # Calibration arrays.
    ("float32 matrix", _assign(_calib(), "M1", np.eye(3, dtype=np.float32)), TypeError, "float64"),
    ("3-D matrix", _assign(_calib(), "R", np.zeros((3, 3, 1))), ValueError, "1-D or 2-D"),
    ("list for a matrix", _assign(_calib(), "T", [1.0, 2.0]), TypeError, "numpy.ndarray"),
    ("None for a matrix", lambda: _calib(None, *[np.eye(3)] * 5), TypeError, "M1 must be"),
    (
        "int matrix in the constructor",
        lambda: _calib(*[np.eye(3)] * 5, np.zeros(3, np.int32)),
        TypeError,
        "T must be float64",
    ),
    ("short pickled state", lambda: _unpickled((np.eye(3),)), ValueError, "six arrays"),
    ("bool pickled state", lambda: _unpickled((np.eye(3, dtype=bool),) * 6), TypeError, "dtype"),
    # Paths.
    ("None for a path", lambda: _calib().Load(None), TypeError, "incompatible"),
    ("NUL in a path", lambda: _init().Save("a\0b.yml"), ValueError, "NUL"),
    ("NUL in the second path", lambda: _calib().Load("a", "b\0"), ValueError, "extrinsics_path"),
    # Record fields.
    ("None for a name", lambda: _init(name=None), TypeError, "incompatible"),
    (
        "int for calib_params",
        _assign(_init(), "calib_params", 5),
        TypeError,
        "CalibrationParameters or None",
    ),
    ("negative pid", lambda: _camera(pid=-1), ValueError, "0 to 65535"),
    ("17-bit vid", _assign(_camera(), "vid", 65536), ValueError, "0 to 65535"),
    ("None for sn", _assign(_camera(), "sn", None), TypeError, "incompatible"),
    ("33-bit width", lambda: torvane.Resolution(2**31, 0), TypeError, "incompatible"),
    ("negative time", _assign(torvane.IMUData(), "time", -1), TypeError, "incompatible"),
    ("17-bit time offset", lambda: torvane.IMUData(time_offset=2**15), TypeError, "incompatible"),
    ("float beyond float32", _assign(torvane.IMUData(), "accel_y", 1e39), ValueError, "float32"),
    # Enumerations.
    ("enum value beyond a byte", lambda: torvane.ErrorCode(128), TypeError, "incompatible"),
    # DrawInfo.
    ("gravity beyond a byte", _draw(gravity=128), ValueError, "-128 to 127"),
    ("gravity as a name", _draw(gravity="TOP_LEFT"), TypeError, "incompatible"),
    ("margin overflowing int", _draw(margin=2**31 - 1), ValueError, "int range"),
    (
        "offset overflowing int",
        _draw(gravity=torvane.BOTTOM_RIGHT, offset_y=2**31 - 1),
        ValueError,
        "int range",
    ),
    ("float image", _draw(np.zeros((8, 8), np.float32)), TypeError, "uint8"),
    ("read-only image", _draw(_read_only()), ValueError, "writable"),
    ("strided image", _draw(np.zeros((8, 16), np.uint8)[:, ::2]), ValueError, "laid out"),
    ("two-channel image", _draw(np.zeros((8, 8, 2), np.uint8)), ValueError, "HxW"),
    ("None for the text", _draw(text=None), TypeError, "incompatible"),
    # Exec and log_print.
    ("None for a command", lambda: torvane.Exec(None), TypeError, "incompatible"),
    ("NUL in a command", lambda: torvane.Exec("echo a\0rm"), ValueError, "NUL"),
    ("NUL in a line", lambda: torvane.log_print("a\0b"), ValueError, "NUL"),
    ("None for a line", lambda: torvane.log_print(None), TypeError, "incompatible"),
]


@pytest.mark.parametrize(
    "call, error, message", [c[1:] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS]
)
def test_bad_arguments_raise(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


def test_a_refused_drawing_leaves_the_image_alone():
    image = np.zeros((8, 8), np.uint8)
    with pytest.raises(ValueError):
        torvane.DrawInfo(image, "t", torvane.TOP_LEFT, 2**31 - 1, 0, 0)
    assert not image.any()


# ------------------------------------------------------------------- the GIL

# Each script blocks a thread in the library until the main thread, which
# needs the GIL for it, has done its part: it deadlocks (and times out) when
# the call holds the GIL, in whichever order the threads come.
GIL_SCRIPTS = {
    # The library reads the pipe until its end: the main thread sees its
    # first part taken, then writes the rest and closes it.
    "Load": """
        r, w = os.pipe()
        os.write(w, b"%YAML:1.0\\n---\\nT: !!opencv-matrix\\n")
        calib = torvane.CalibrationParameters()
        thread = start(lambda: calib.Load(f"/proc/self/fd/{r}"))
        while struct.unpack("i", fcntl.ioctl(r, termios.FIONREAD, b"\\0" * 4))[0]:
            time.sleep(0.001)
        os.write(w, b"  rows: 1\\n  cols: 1\\n  dt: d\\n  data: [ 4. ]\\n")
        os.close(w)
        thread.join()
        assert results == [torvane.SUCCESS] and calib.T[0, 0] == 4, results
    """,
    # More than a pipe holds: the library blocks in its write until the
    # main thread reads.
    "Save": """
        fifo = os.path.join(sys.argv[1], "calib.yml")
        os.mkfifo(fifo)
        calib = torvane.CalibrationParameters()
        calib.M1 = np.zeros((200, 1000))
        thread = start(lambda: calib.Save(fifo))
        with open(fifo, "rb") as f:
            data = f.read()
        thread.join()
        assert results == [torvane.SUCCESS] and len(data) > 400000, results
    """,
    # The command waits for the main thread to write the FIFO.
    "Exec": """
        fifo = os.path.join(sys.argv[1], "command")
        os.mkfifo(fifo)
        thread = start(lambda: torvane.Exec(f"cat {fifo}"))
        with open(fifo, "wb") as f:
            f.write(b"fed")
        thread.join()
        assert results == [b"fed"], results
    """,
}

GIL_PRELUDE = """
import fcntl, os, struct, sys, termios, threading, time
import numpy as np
import torvane
results = []
def start(call):
    thread = threading.Thread(target=lambda: results.append(call()))
    thread.start()
    return thread
"""


@pytest.mark.parametrize("name", sorted(GIL_SCRIPTS))
def test_blocking_calls_release_the_gil(name, tmp_path):
    code = GIL_PRELUDE + textwrap.dedent(GIL_SCRIPTS[name])
    # A session of its own, so that a deadlock is ended with the command it
    # started.
    script = subprocess.Popen(
        [sys.executable, "-c", code, str(tmp_path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        _, stderr = script.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        os.killpg(script.pid, signal.SIGKILL)
        script.communicate()
        pytest.fail(f"{name} kept the GIL: the main thread could not run")
    assert script.returncode == 0, stderr


# -------------------------------------------------------------- help() texts


def _documented(doc):
    """Whether a docstring says more than pybind11's generated signatures."""
    lines = [line.strip() for line in (doc or "").splitlines()]
    return any(
        line and line != "Overloaded function." and not re.match(r"^(\d+\. )?\w+\(.*\) -> ", line)
        for line in lines
    )


def test_every_class_method_and_field_is_documented():
    undocumented = []
    for cls in RECORDS + ENUMS:
        if not _documented(cls.__doc__):
            undocumented.append(cls.__name__)
        for name, attr in vars(cls).items():
            if name.startswith("_") and (name not in ("__init__", "__str__") or cls in ENUMS):
                continue
            if isinstance(attr, ENUMS) or (cls in ENUMS and name in ("name", "value")):
                continue  # members, and pybind11's own
            if not _documented(attr.__doc__):
                undocumented.append(f"{cls.__name__}.{name}")
    for name in ("DrawInfo", "Exec", "log_print"):
        if not _documented(getattr(torvane, name).__doc__):
            undocumented.append(name)
    assert undocumented == []


def test_an_error_naming_a_path_that_is_not_utf8_is_still_torvane_error(tmp_path):
    path = os.fsencode(tmp_path) + b"/bad\xff.yml"
    with open(path, "wb") as f:
        f.write(b"%YAML:1.0\n---\nM1: [1, 2\n")
    with pytest.raises(torvane.Error, match="cannot parse .*bad\ufffd.yml"):
        torvane.CalibrationParameters().Load(path)
