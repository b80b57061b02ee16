"""torvane.distributed: images whose headers declare more than their bytes
hold are refused in their frame's record, quickly and in little memory, and
the other frames finish; max_pixels sets the limit."""

import json
import os
import resource
import struct
import subprocess
import sys
import zlib

import cv2
import numpy as np

# The run, in a child process of its own (a cluster in that process), so
# that its peak resident size can be measured and an address-space limit
# keeps a failure from taking the machine.
SCRIPT = r"""
import json, logging, sys
import cv2, distributed
import torvane, torvane.distributed as td

args = json.loads(sys.argv[1])


def matrices(path, keys):
    fs = cv2.FileStorage(path, cv2.FILE_STORAGE_READ)
    return [fs.getNode(k).mat() for k in keys]


m1, d1, m2, d2 = matrices(args["rig"] + "/intrinsics.xml", ["M1", "D1", "M2", "D2"])
r, t = matrices(args["rig"] + "/extrinsics.xml", ["R", "T"])
calib = torvane.CalibrationParameters(m1, d1, m2, d2, r, t)
result = {}
with distributed.LocalCluster(
    n_workers=1, threads_per_worker=1, processes=False, dashboard_address=None,
    scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}, silence_logs=logging.ERROR,
) as cluster, distributed.Client(cluster) as client:
    records = td.process_sequence(
        client, args["lefts"], args["rights"], calib, args["out"], save="disparity16"
    )
    result["records"] = [[r.ok, r.error] for r in records]
    try:
        td.process_sequence(client, args["lefts"], args["rights"], calib, args["out"],
                            max_pixels=1000)
    except ValueError as e:
        result["limited"] = str(e)
print(json.dumps(result))
"""


def png_bomb(width, height):
    """A PNG of width x height RGB pixels with 100 zero bytes of image data."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(bytes(100))) + chunk(b"IEND", b""))


def jpeg_bomb(width, height):
    """A small JPEG whose frame header declares width x height."""
    ok, encoded = cv2.imencode(".jpg", np.random.RandomState(3).randint(0, 255, (16, 16), np.uint8))
    assert ok
    b = bytearray(encoded.tobytes())
    sof = b.find(b"\xff\xc0")
    b[sof + 5:sof + 9] = struct.pack(">HH", height, width)
    return bytes(b)


def test_bombs_fail_their_frames_and_the_others_finish(owl_rig, tmp_path):
    frames = ("0", "1", "28", "29")
    lefts = [str(owl_rig / f"left{f}.png") for f in frames]
    rights = [str(owl_rig / f"right{f}.png") for f in frames]
    bombs = {1: ("png", png_bomb(65536, 65536)), 2: ("jpg", jpeg_bomb(32000, 32000))}
    for i, (ext, data) in bombs.items():
        assert len(data) < 1000
        rights[i] = str(tmp_path / f"bomb{i}.{ext}")
        with open(rights[i], "wb") as f:
            f.write(data)
    args = {"rig": str(owl_rig), "lefts": lefts, "rights": rights, "out": str(tmp_path / "out")}

    def limited():
        # 4 GiB of address space: the interpreter, its threads and the
        # cluster, not the 12 or 24 GiB the headers declare.
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

    with open(tmp_path / "stdout", "wb") as stdout, open(tmp_path / "stderr", "wb") as stderr:
        child = subprocess.Popen(
            [sys.executable, "-c", SCRIPT, json.dumps(args)],
            stdout=stdout, stderr=stderr, preexec_fn=limited,
        )
        _, status, usage = os.wait4(child.pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, (tmp_path / "stderr").read_text()
    result = json.loads((tmp_path / "stdout").read_text())

    records = result["records"]
    assert [ok for ok, _ in records] == [True, False, False, True]
    assert records[0][1] is None and records[3][1] is None
    assert records[1][1] == (
        f"right image {rights[1]} declares 65536x65536 pixels, more than the 268435456 an "
        "image may have here"
    )
    assert records[2][1] == (
        f"right image {rights[2]} declares 32000x32000 pixels, more than the 268435456 an "
        "image may have here"
    )
    assert result["limited"] == (
        f"left image {lefts[0]} declares 640x480 pixels, more than the 1000 an image may "
        "have here"
    )
    assert sorted(os.listdir(tmp_path / "out")) == [
        "frames.csv", "left0_disparity16.png", "left29_disparity16.png"
    ]
    assert usage.ru_maxrss < 400 * 1024, f"{usage.ru_maxrss // 1024} MB at the peak"
