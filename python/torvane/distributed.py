"""Sequences of raw stereo pairs on a Dask cluster, written as torvane-depth
writes them.

    from dask.distributed import Client
    import torvane, torvane.distributed

    calib = torvane.CalibrationParameters(M1, D1, M2, D2, R, T)
    with Client("tcp://scheduler:8786") as client:
        records = torvane.distributed.process_sequence(
            client, lefts, rights, calib, "/shared/out", save=("disparity16", "cloud"))
    failed = [r for r in records if not r.ok]

Each frame is one task. The files of a frame, and frames.csv, are byte for
byte those that torvane-depth writes for the same images and --save names:
both run the same C++ frame code.
"""

from __future__ import annotations

import collections
import collections.abc
import dataclasses
import os
import threading
import uuid
from typing import Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

import distributed

from . import _torvane

__all__ = ["OUTPUT_NAMES", "SGBM_KEYS", "FrameRecord", "process_sequence"]

#: The outputs a frame can write, named as the suffixes of its files
#: (<frame>_<name>.png, <frame>_cloud.ply), as torvane-depth's --save names
#: them. All of them by default.
OUTPUT_NAMES: Tuple[str, ...] = tuple(_torvane._output_names())

#: The matcher's settings process_sequence's sgbm takes, named as
#: cv2.StereoSGBM's getters name them without "get".
SGBM_KEYS: Tuple[str, ...] = tuple(_torvane._matcher_keys())

_STAGES = ("read", "rectify", "disparity", "pictures", "cloud", "write")


@dataclasses.dataclass
class FrameRecord:
    """What one frame of process_sequence gave.

    index:   the frame's place in the sequence, from 0.
    name:    its name, the stem of its files (as torvane-depth names it).
    ok:      whether every file it was asked for was written.
    error:   None when ok; else why it failed: torvane-depth's message for
             the frame (it names the file), or the exception of a task that
             was lost (a worker that died, a cancelled call).
    matched: the share of its pixels with a disparity, 0 to 1 (0 when it
             failed before matching).
    files:   the absolute paths of its files, in the order of OUTPUT_NAMES;
             empty when it failed (none of its files is left in out_dir,
             except for a task that was cancelled or lost after its worker
             had started it: that worker may still finish its files).
    points:  the number of points in its cloud.ply (0 when not written).
    times:   milliseconds per stage: read, rectify, disparity, pictures,
             cloud, write (the columns of frames.csv).
    """

    index: int
    name: str
    ok: bool
    error: Optional[str]
    matched: float
    files: Tuple[str, ...]
    points: int
    times: Dict[str, float]


PathLike = Union[str, "os.PathLike[str]"]


def process_sequence(
    client: distributed.Client,
    lefts: Sequence[PathLike],
    rights: Sequence[PathLike],
    calib: "_torvane.CalibrationParameters",
    out_dir: PathLike,
    save: Union[str, Iterable[str]] = OUTPUT_NAMES,
    *,
    matcher_threads: int = 1,
    max_pixels: Optional[int] = None,
    sgbm: Optional[Mapping[str, int]] = None,
) -> List[FrameRecord]:
    """Runs the raw stereo pairs lefts[i], rights[i] on the cluster of
    `client` and writes each frame's files into `out_dir`, as torvane-depth
    does with --left-dir, --right-dir, --out and --save; returns one
    FrameRecord per frame, in sequence order, once every frame is done.

    client:  a dask.distributed.Client. Its workers must import torvane and
             see the images and out_dir under the same paths as this process
             (one machine, or a shared file system). Relative paths are
             taken from this process's working folder.
    lefts, rights: the image files of the pairs, of equal length. Frames are
             named as torvane-depth names them: after the left file without
             its extension, or with it where two left files share a stem.
             Every pair must have the size of the first left image.
    calib:   a torvane.CalibrationParameters, checked as the program checks
             its calibration files.
    out_dir: created if missing. Receives <name>_<output>.png or .ply per
             frame, each made durable and renamed into place by the worker
             that made it, and frames.csv (one row per frame, with the stage
             times) at the end.
    save:    the outputs to write, of OUTPUT_NAMES (default: all), as a
             collection of names or one comma-separated string like --save.
             An empty collection writes only frames.csv.
    matcher_threads: OpenCV threads (cv::setNumThreads), set in each worker
             process that runs these frames and left so; 1 by default, as
             torvane-depth runs one frame per core with one matcher thread
             each. Give more when the workers have cores to spare beside
             their Dask threads. It is process-wide: it also applies to cv2
             in the workers.
    max_pixels: the most pixels an image's header may declare, as
             torvane-depth's --max-pixels; None for its default, 2^28. An
             image over it, or whose data cannot hold what its header
             declares, is refused before it is decoded (its frame fails).
    sgbm:    settings of the depth maps' matcher, as torvane-depth's matcher
             options set them: a mapping of SGBM_KEYS, named as
             cv2.StereoSGBM's getters name them without "get"
             ("numDisparities", "minDisparity", "blockSize", "P1", "P2",
             "uniquenessRatio", "speckleWindowSize", "speckleRange",
             "disp12MaxDiff", "preFilterCap", "mode"), to ints; those not
             given keep the depth map's own. The files are those of
             torvane-depth with the same settings.

    Each worker process sets up one depth map per calibration and image size
    and keeps it for later frames and later calls; a worker with several
    threads keeps one per thread that runs frames at the same time.

    A frame that fails (an image that cannot be read or is of another size,
    a file that cannot be written, a task lost with its worker) is reported
    in its record and frames.csv; the others still finish.

    Raises, before anything is written: TypeError for arguments of the wrong
    type; ValueError for lefts and rights of different lengths or empty, an
    unknown output name (the message lists the valid ones), two frames of the
    same name, an unknown sgbm key, an sgbm value the matcher does not take
    or P2 not above P1, a calibration that cannot rectify images of the first left
    image's size, or a first left image that cannot be read; OSError when
    out_dir cannot be created, or frames.csv cannot be written.
    """
    if not isinstance(client, distributed.Client):
        raise TypeError(f"client must be a dask.distributed.Client, not {type(client).__name__}")
    lefts = _paths(lefts, "lefts")
    rights = _paths(rights, "rights")
    if len(lefts) != len(rights):
        raise ValueError(f"lefts holds {len(lefts)} paths but rights holds {len(rights)}")
    if not lefts:
        raise ValueError("lefts and rights hold no frames")
    outputs = _output_names(save)
    if isinstance(matcher_threads, bool) or not isinstance(matcher_threads, int):
        raise TypeError(f"matcher_threads must be an int, not {type(matcher_threads).__name__}")
    if matcher_threads < 1:
        raise ValueError(f"matcher_threads must be 1 or more, not {matcher_threads}")
    if max_pixels is not None:
        if isinstance(max_pixels, bool) or not isinstance(max_pixels, int):
            raise TypeError(f"max_pixels must be an int or None, not {type(max_pixels).__name__}")
        if not 1 <= max_pixels <= 1 << 40:
            raise ValueError(f"max_pixels must be from 1 to {1 << 40}, not {max_pixels}")
    limit = 0 if max_pixels is None else max_pixels
    matcher = _sgbm_settings(sgbm)
    out_dir = _absolute(_path(out_dir, "out_dir"))
    names = _torvane._frame_names(lefts)
    first: Dict[str, int] = {}
    for i, name in enumerate(names):
        if name in first:
            raise ValueError(
                f"frames {first[name]} and {i} ({lefts[first[name]]} and {lefts[i]}) are both "
                f"named {name!r}: their files would overwrite each other"
            )
        first[name] = i
    state = _torvane._calibration_state(calib)
    size = _torvane._image_size(lefts[0], limit)
    # Set up once here, so that a calibration the workers could not use is
    # an error of the call rather than of every frame.
    _torvane._FrameRunner(state, size, matcher)
    _create_folder(out_dir)

    token = uuid.uuid4().hex
    futures = client.map(
        _run_frame,
        range(len(lefts)),
        names,
        lefts,
        rights,
        key=[f"torvane-frame-{name}-{token}" for name in names],
        pure=False,
        state=state,
        size=size,
        out_dir=out_dir,
        save=outputs,
        matcher_threads=matcher_threads,
        max_pixels=limit,
        sgbm=matcher,
    )
    records: List[FrameRecord] = []
    try:
        for i, future in enumerate(futures):
            try:
                result = future.result()
            except Exception as e:  # a task lost with its worker, or cancelled
                result = _failed(i, names[i], e)
            records.append(_record(result))
    finally:
        # Interrupted: the frames not yet done are not left running.
        pending = [f for f in futures if not f.done()]
        if pending:
            client.cancel(pending)
        del futures, pending

    csv = _torvane._frames_csv([dataclasses.asdict(r) for r in records])
    _torvane._write_durably(os.path.join(out_dir, "frames.csv"), out_dir, csv.encode())
    return records


def _sgbm_settings(sgbm) -> Tuple[Tuple[str, int], ...]:
    if sgbm is None:
        return ()
    if not isinstance(sgbm, collections.abc.Mapping):
        raise TypeError(f"sgbm must be a mapping of settings, not {type(sgbm).__name__}")
    settings = []
    for key, value in sgbm.items():
        if key not in SGBM_KEYS:
            raise ValueError(f"sgbm takes settings of {', '.join(SGBM_KEYS)}, not {key!r}")
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"sgbm's {key} must be an int, not {type(value).__name__}")
        if not -(1 << 31) <= value < 1 << 31:
            raise ValueError(f"sgbm's {key} takes a value the matcher takes, not {value}")
        settings.append((key, int(value)))
    # One order for one set of settings: the runners are kept per settings.
    return tuple(sorted(settings))


def _path(value, what: str) -> str:
    if isinstance(value, bytes):
        return os.fsdecode(value)
    try:
        return os.fspath(value)
    except TypeError:
        raise TypeError(f"{what} must be a path, not {type(value).__name__}") from None


def _paths(values, what: str) -> List[str]:
    if isinstance(values, (str, bytes, os.PathLike)):
        raise TypeError(f"{what} must be a sequence of paths, not one path")
    try:
        items = list(values)
    except TypeError:
        kind = type(values).__name__
        raise TypeError(f"{what} must be a sequence of paths, not {kind}") from None
    return [_absolute(_path(v, f"{what}[{i}]")) for i, v in enumerate(items)]


def _absolute(path: str) -> str:
    # Joined, not normalised: "a/../b" keeps its meaning through symlinks.
    return path if os.path.isabs(path) else os.path.join(os.getcwd(), path)


def _output_names(save) -> Tuple[str, ...]:
    if isinstance(save, str):
        names = save.split(",")
    else:
        try:
            names = list(save)
        except TypeError:
            raise TypeError(f"save must be output names, not {type(save).__name__}") from None
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"save must be output names (str), not {type(name).__name__}")
        if name not in OUTPUT_NAMES:
            raise ValueError(f"save names outputs of {', '.join(OUTPUT_NAMES)}, not {name!r}")
    return tuple(n for n in OUTPUT_NAMES if n in names)


def _create_folder(out_dir: str) -> None:
    try:
        os.makedirs(out_dir, exist_ok=True)
    except OSError as e:
        raise OSError(e.errno, f"cannot create output folder {out_dir}: {e.strerror}") from e


def _zero_times() -> Dict[str, float]:
    return {stage: 0.0 for stage in _STAGES}


def _failed(index: int, name: str, error: BaseException) -> dict:
    return {
        "index": index,
        "name": name,
        "ok": False,
        "error": f"{type(error).__name__}: {error}",
        "matched": 0.0,
        "files": [],
        "points": 0,
        "times": _zero_times(),
    }


def _record(result: dict) -> FrameRecord:
    return FrameRecord(
        index=result["index"],
        name=result["name"],
        ok=result["ok"],
        error=result["error"],
        matched=result["matched"],
        files=tuple(result["files"]),
        points=result["points"],
        times=dict(result["times"]),
    )


# In each worker process: the idle runners of each (calibration, size), the
# most recently used last. A thread takes one out for a frame and puts it
# back, so runners are never shared by two threads and there are at most as
# many per key as threads that ran frames at once.
_MAX_KEYS = 4
_pools: "collections.OrderedDict[tuple, List[_torvane._FrameRunner]]" = collections.OrderedDict()
_pools_lock = threading.Lock()
_threads_set: Optional[int] = None


def _take_runner(key: tuple) -> "_torvane._FrameRunner":
    with _pools_lock:
        pool = _pools.get(key)
        if pool:
            return pool.pop()
    # Set-up takes a while: outside the lock.
    return _torvane._FrameRunner(*key)


def _give_back(key: tuple, runner: "_torvane._FrameRunner") -> None:
    with _pools_lock:
        _pools.setdefault(key, []).append(runner)
        _pools.move_to_end(key)
        while len(_pools) > _MAX_KEYS:
            _pools.popitem(last=False)


def _use_threads(threads: int) -> None:
    global _threads_set
    with _pools_lock:
        if _threads_set != threads:
            _torvane._set_num_threads(threads)
            _threads_set = threads


def _run_frame(
    index, name, left, right, *, state, size, out_dir, save, matcher_threads, max_pixels=0,
    sgbm=(),
) -> dict:
    """One frame, on a worker: its record as a dict."""
    try:
        _use_threads(matcher_threads)
        key = (state, tuple(size), tuple(tuple(s) for s in sgbm))
        runner = _take_runner(key)
        try:
            return runner.process(index, name, left, right, out_dir, list(save), max_pixels)
        finally:
            _give_back(key, runner)
    except Exception as e:
        return _failed(index, name, e)
