"""Type stubs of the torvane package: the stereo kit's depth map and shared
records for NumPy and cv2. Images are uint8 HxW or HxWx3 arrays, disparity
maps int16 HxW, matrices float64; sizes are (width, height)."""

import os
from typing import Any, Dict, Optional, Sequence, SupportsInt, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str

Size = Tuple[int, int]
Image = npt.NDArray[np.uint8]
Disparity = npt.NDArray[np.int16]
Matrix = npt.NDArray[np.float64]
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

class Error(RuntimeError):
    """An OpenCV error (cv::Exception) raised by the library."""

    code: int
    err: str
    func: str
    file: str
    line: int
class ErrorCode:
    """Result of an operation (a signed byte). Compares equal to its int value; str() is the C++ name."""

    SUCCESS: ErrorCode
    ERROR_FAILURE: ErrorCode
    ERROR_FILE_OPEN_FAILED: ErrorCode
    ERROR_CAMERA_OPEN_FAILED: ErrorCode
    ERROR_CAMERA_NOT_OPENED: ErrorCode
    ERROR_CAMERA_GRAB_FAILED: ErrorCode
    ERROR_CAMERA_RETRIEVE_FAILED: ErrorCode
    ERROR_CAMERA_RETRIEVE_NOT_READY: ErrorCode
    ERROR_FEATURE_NOT_ACTIVATED: ErrorCode
    ERROR_LAST: ErrorCode
    def __init__(self, value: SupportsInt) -> None: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
SUCCESS: ErrorCode
ERROR_FAILURE: ErrorCode
ERROR_FILE_OPEN_FAILED: ErrorCode
ERROR_CAMERA_OPEN_FAILED: ErrorCode
ERROR_CAMERA_NOT_OPENED: ErrorCode
ERROR_CAMERA_GRAB_FAILED: ErrorCode
ERROR_CAMERA_RETRIEVE_FAILED: ErrorCode
ERROR_CAMERA_RETRIEVE_NOT_READY: ErrorCode
ERROR_FEATURE_NOT_ACTIVATED: ErrorCode
ERROR_LAST: ErrorCode

class Mode:
    """Computing back-end on which the features run (a signed byte). Compares equal to its int value; str() is the C++ name."""

    MODE_AUTO_DETECT: Mode
    MODE_CPU: Mode
    MODE_GPU: Mode
    MODE_LAST: Mode
    def __init__(self, value: SupportsInt) -> None: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
MODE_AUTO_DETECT: Mode
MODE_CPU: Mode
MODE_GPU: Mode
MODE_LAST: Mode

class View:
    """An image that the camera pipeline can deliver (a signed byte). Compares equal to its int value; str() is the C++ name."""

    VIEW_LEFT: View
    VIEW_RIGHT: View
    VIEW_LEFT_UNRECTIFIED: View
    VIEW_RIGHT_UNRECTIFIED: View
    VIEW_DEPTH_MAP: View
    VIEW_DEPTH_MAP_UNNORMALIZED: View
    VIEW_POINT_CLOUD: View
    VIEW_LAST: View
    def __init__(self, value: SupportsInt) -> None: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
VIEW_LEFT: View
VIEW_RIGHT: View
VIEW_LEFT_UNRECTIFIED: View
VIEW_RIGHT_UNRECTIFIED: View
VIEW_DEPTH_MAP: View
VIEW_DEPTH_MAP_UNNORMALIZED: View
VIEW_POINT_CLOUD: View
VIEW_LAST: View

class Process:
    """A processing stage (a signed byte). Compares equal to its int value; str() is the C++ name."""

    PROC_GRAB: Process
    PROC_RECTIFY: Process
    PROC_DEPTH_MAP: Process
    PROC_POINT_CLOUD: Process
    PROC_LAST: Process
    def __init__(self, value: SupportsInt) -> None: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
PROC_GRAB: Process
PROC_RECTIFY: Process
PROC_DEPTH_MAP: Process
PROC_POINT_CLOUD: Process
PROC_LAST: Process

class Gravity:
    """The image corner to which DrawInfo anchors its text (a signed byte). Compares equal to its int value; str() is the C++ name."""

    TOP_LEFT: Gravity
    TOP_RIGHT: Gravity
    BOTTOM_LEFT: Gravity
    BOTTOM_RIGHT: Gravity
    GRAVITY_LAST: Gravity
    def __init__(self, value: SupportsInt) -> None: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
TOP_LEFT: Gravity
TOP_RIGHT: Gravity
BOTTOM_LEFT: Gravity
BOTTOM_RIGHT: Gravity
GRAVITY_LAST: Gravity

class CalibrationParameters:
    """The calibration of a stereo rig: camera matrices M1, M2 (3x3, pixels),
    distortion D1, D2 (1xN), rotation R (3x3 or 3x1) and translation T (3x1,
    the unit of the point cloud) from the left to the right camera. A field
    read is a float64 view of the record's matrix; an assigned array is
    copied. Picklable."""

    M1: Matrix
    D1: Matrix
    M2: Matrix
    D2: Matrix
    R: Matrix
    T: Matrix
    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(
        self, M1: Matrix, D1: Matrix, M2: Matrix, D2: Matrix, R: Matrix, T: Matrix
    ) -> None: ...
    @overload
    def Load(self, path: str) -> ErrorCode: ...
    @overload
    def Load(self, intrinsics_path: str, extrinsics_path: str) -> ErrorCode: ...
    def Save(self, path: str) -> ErrorCode: ...

class InitParameters:
    """Initialisation parameters: a name, a frame rate and, optionally, the
    calibration that goes with them (kept alive, not copied)."""

    name: str
    framerate: int
    calib_params: Union[CalibrationParameters, None]
    def __init__(
        self,
        name: str = "0",
        framerate: int = 60,
        calib_params: Union[CalibrationParameters, None] = None,
    ) -> None: ...
    def Load(self, path: str) -> ErrorCode: ...
    def Save(self, path: str) -> ErrorCode: ...

class CameraInformation:
    """A camera's identity: serial number, version, product, manufacturer,
    product and vendor identifiers (0 to 65535)."""

    sn: str
    ver: str
    pro: str
    mfr: str
    pid: int
    vid: int
    def __init__(
        self,
        sn: str = "",
        ver: str = "",
        pro: str = "",
        mfr: str = "",
        pid: int = 0,
        vid: int = 0,
    ) -> None: ...
    def Load(self, path: str) -> ErrorCode: ...
    def Save(self, path: str) -> ErrorCode: ...

class Resolution:
    """An image size in pixels."""

    width: int
    height: int
    def __init__(self, width: int, height: int) -> None: ...
    def Area(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

class IMUData:
    """One sample of the inertial unit."""

    time: int
    time_offset: int
    accel_x: float
    accel_y: float
    accel_z: float
    gyro_x: float
    gyro_y: float
    gyro_z: float
    def __init__(
        self,
        time: int = 0,
        time_offset: int = 0,
        accel_x: float = 0.0,
        accel_y: float = 0.0,
        accel_z: float = 0.0,
        gyro_x: float = 0.0,
        gyro_y: float = 0.0,
        gyro_z: float = 0.0,
    ) -> None: ...

class SemiGlobalMatcher:
    """DepthMap.sgbm: the depth map's own matcher, with cv2.StereoSGBM's
    getters and setters under the same names. A setter raises TypeError for
    a value that is not an int, ValueError for one the matcher does not
    take; ComputeDisparity raises ValueError when P2 is not above P1."""

    def getNumDisparities(self) -> int: ...
    def setNumDisparities(self, value: int) -> None: ...
    def getMinDisparity(self) -> int: ...
    def setMinDisparity(self, value: int) -> None: ...
    def getBlockSize(self) -> int: ...
    def setBlockSize(self, value: int) -> None: ...
    def getP1(self) -> int: ...
    def setP1(self, value: int) -> None: ...
    def getP2(self) -> int: ...
    def setP2(self, value: int) -> None: ...
    def getUniquenessRatio(self) -> int: ...
    def setUniquenessRatio(self, value: int) -> None: ...
    def getSpeckleWindowSize(self) -> int: ...
    def setSpeckleWindowSize(self, value: int) -> None: ...
    def getSpeckleRange(self) -> int: ...
    def setSpeckleRange(self, value: int) -> None: ...
    def getDisp12MaxDiff(self) -> int: ...
    def setDisp12MaxDiff(self, value: int) -> None: ...
    def getPreFilterCap(self) -> int: ...
    def setPreFilterCap(self, value: int) -> None: ...
    def getMode(self) -> int: ...
    def setMode(self, value: int) -> None: ...

class DepthMap:
    """The depth map (depthmap_create / depthmap_destroy): rectifies raw
    stereo pairs, matches them into disparity maps, and turns those into
    8-bit pictures and point clouds. The GIL is released during the work;
    calls on one object from several threads take turns."""

    def __init__(self) -> None: ...
    @overload
    def InitParams(self, calib: CalibrationParameters, size: Size) -> None: ...
    @overload
    def InitParams(self, intrinsics_path: str, extrinsics_path: str, size: Size) -> None: ...
    def RemapLeft(self, image: Image) -> Image: ...
    def RemapRight(self, image: Image) -> Image: ...
    def ComputeDisparity(self, left: Image, right: Image) -> Disparity: ...
    def DisparityNormalized(self, disparity: Disparity) -> Image: ...
    def Disparity2PointCloud(self, disparity: Disparity) -> npt.NDArray[np.float32]: ...
    @property
    def sgbm(self) -> SemiGlobalMatcher: ...

def calibrate(
    lefts: Sequence[Union[Image, PathLike]],
    rights: Sequence[Union[Image, PathLike]],
    board: str = "chessboard",
    size: Tuple[int, int] = (9, 6),
    square: float = ...,
    marker: Optional[float] = None,
    dictionary: str = "DICT_4X4_50",
    model: int = 5,
    fix_principal_point: bool = False,
    fix_aspect_ratio: bool = False,
    zero_tangent: bool = False,
    same_focal: bool = False,
    ranges: Sequence[float] = (1, 2, 5),
    names: Optional[Sequence[str]] = None,
    threads: int = 0,
    max_pixels: Optional[int] = None,
) -> Tuple[CalibrationParameters, Dict[str, Any]]:
    """Calibrates a stereo rig from pairs of board views (uint8 images or
    image paths), as torvane-calibrate does; square (metres) is required.
    Returns the calibration and the report (report.json's keys) as a dict.
    Raises Error with one sentence for bad input. Releases the GIL."""

def DrawInfo(
    image: Image,
    text: str,
    gravity: Union[Gravity, int],
    margin: int,
    offset_x: int,
    offset_y: int,
) -> Tuple[int, int, int, int]:
    """Draws `text` into `image` in place; returns (x, y, width, height)."""

def Exec(command: str) -> bytes:
    """Runs `command` through the shell; its standard output, byte for byte."""

def log_print(text: str) -> None:
    """Writes `text` as one diagnostic line under the library's process mutex."""
