"""pip install ./python into a fresh virtual environment, offline, and the
installed module driving the tool."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

PACKAGE = Path(__file__).resolve().parents[1]
# Debian's python3-wheel-whl: the wheel package a venv's setuptools builds with.
DEBIAN_WHEELS = Path("/usr/share/python-wheels")


def run(*argv: str, cwd: Path) -> str:
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run(list(argv), cwd=cwd, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"{argv}: {done.stdout}{done.stderr}"
    return done.stdout


def test_pip_installs_into_a_fresh_venv_without_a_download(tmp_path, board, tool):
    assert list(DEBIAN_WHEELS.glob("wheel-*.whl")), "python3-wheel-whl is not installed"
    source = tmp_path / "python"
    # A copy: the build leaves its files beside the sources.
    shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns("tests", "__pycache__", "build", "*.egg-info"))
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", str(venv), cwd=tmp_path)
    pip = str(venv / "bin" / "pip")
    run(pip, "install", "--no-index", "--find-links", str(DEBIAN_WHEELS), "wheel", cwd=tmp_path)
    run(pip, "install", "--no-build-isolation", "--no-index", str(source), cwd=tmp_path)

    b = board()
    python = str(venv / "bin" / "python")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    out = run(python, "-c", "import sys, zorv_ovik\n"
              "print(zorv_ovik.__file__)\n"
              f"print(zorv_ovik.info({b.endpoint!r}, tool={tool!r}).device.mode)", cwd=elsewhere)
    where, mode = out.split()
    assert where.startswith(str(venv)) and mode == "bootloader"
    installed = Path(where).parent
    assert (installed / "py.typed").exists()
