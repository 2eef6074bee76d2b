"""The production-test example of python/README.md, run as a user runs it."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

PACKAGE = Path(__file__).resolve().parents[1]


def example() -> str:
    text = (PACKAGE / "README.md").read_text(encoding="utf-8")
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    assert len(blocks) == 1, "the README holds one Python example"
    return blocks[0]


def run_example(tmp_path: Path, port: str, image: Path) -> subprocess.CompletedProcess:
    script = tmp_path / "station.py"
    script.write_text(example(), encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=str(PACKAGE))
    return subprocess.run([sys.executable, str(script), port, str(image)], env=env, capture_output=True, text=True,
                          timeout=120)


def test_example_passes_a_good_unit(board, files, tmp_path):
    b = board()
    done = run_example(tmp_path, b.endpoint, files.image())
    assert done.returncode == 0, done.stderr
    assert re.fullmatch(rf"\nPASS {re.escape(b.endpoint)}: \S+ \S+, image CRC 0x[0-9A-F]{{4}}, 6000 bytes in \d+ ms\n",
                        done.stdout), done.stdout


def test_example_sets_aside_a_failing_unit(board, files, tmp_path):
    b = board("--fail", "0x0A:0x11")
    done = run_example(tmp_path, b.endpoint, files.image())
    assert done.returncode == 1
    assert done.stdout.startswith(f"\nFAIL {b.endpoint}: verify 0x0011 ERR_BOOT_FW_CRC: the board computed")
