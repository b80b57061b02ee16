"""The stereo kit's depth map and shared records, for NumPy and cv2.

Images are NumPy arrays as cv2 gives them (uint8, HxW grey or HxWx3 BGR),
disparity maps int16 HxW, matrices float64; sizes are (width, height)
tuples. OpenCV's errors are raised as torvane.Error.

    import cv2, torvane
    calib = torvane.CalibrationParameters()
    calib.Load("intrinsics.yml", "extrinsics.yml")
    depth = torvane.DepthMap()
    depth.InitParams(calib, (640, 480))
    left = depth.RemapLeft(cv2.imread("left.png", cv2.IMREAD_GRAYSCALE))
    right = depth.RemapRight(cv2.imread("right.png", cv2.IMREAD_GRAYSCALE))
    cloud = depth.Disparity2PointCloud(depth.ComputeDisparity(left, right))

A rig's calibration from pairs of board views, as torvane-calibrate makes
it: calib, report = torvane.calibrate(lefts, rights, size=(9, 6),
square=0.025).

Sequences across a Dask cluster: torvane.distributed.process_sequence.
"""

from ._torvane import *  # noqa: F401,F403
from ._torvane import __version__  # noqa: F401
