"""Shared fixtures: the data folder, the program, the C++ printed forms."""

import os
import pathlib

import pytest


def _under_ci():
    return os.environ.get("CI", "").lower() == "true"


@pytest.fixture(scope="session")
def data_dir():
    """The real stereo data the build was given; skips without it, and fails
    under CI, where it must be present."""
    path = pathlib.Path(os.environ.get("TORVANE_DATA_DIR", ""))
    if not os.environ.get("TORVANE_DATA_DIR") or not path.is_dir():
        if _under_ci():
            pytest.fail(f"test data missing under CI: {path}")
        pytest.skip(f"test data not found: {path}")
    return path


@pytest.fixture(scope="session")
def owl_rig(data_dir):
    """The owl rig: 640x480 raw pairs with their calibration."""
    rig = data_dir / "raw-pairs-with-calibration" / "roco321-owl-640x480"
    if not rig.is_dir():
        if _under_ci():
            pytest.fail(f"test data missing under CI: {rig}")
        pytest.skip(f"test data not found: {rig}")
    return rig


def _program(variable):
    path = os.environ.get(variable, "")
    if not path or not os.access(path, os.X_OK):
        pytest.skip(f"{variable} does not name a built program")
    return path


@pytest.fixture(scope="session")
def depth_program():
    """The torvane-depth program of this build."""
    return _program("TORVANE_DEPTH")


@pytest.fixture(scope="session")
def print_forms_program():
    """The C++ program that prints the records' printed forms."""
    return _program("TORVANE_PRINT_FORMS")
