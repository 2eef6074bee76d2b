"""Fixtures of the package's tests: the tool and the simulator under test,
simulated boards, files, and the schema check every run's events go through.

The tool and the simulator come from $ZOV_LOADER and $ZOV_DEVSIM (ctest sets
both to the build's), else from PATH. Every event any run of these tests
gets is checked against doc/events.schema.json with Debian's
python3-jsonschema.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import struct
import subprocess
from pathlib import Path
from typing import Callable, Iterator, List

import jsonschema
import pytest

import zorv_ovik
import zorv_ovik._run as zov_run

TOP = Path(__file__).resolve().parents[2]
SCHEMA = TOP / "doc" / "events.schema.json"


def _program(env: str, name: str) -> str:
    path = os.environ.get(env) or shutil.which(name)
    if not path:
        pytest.exit(f"{name} not found: set ${env} or put it on PATH", returncode=1)
    return path


@pytest.fixture(scope="session")
def tool() -> str:
    return _program("ZOV_LOADER", "zorv-ovik-loader")


@pytest.fixture(scope="session")
def devsim_path() -> str:
    return _program("ZOV_DEVSIM", "zorv-ovik-devsim")


@pytest.fixture(scope="session")
def validator() -> jsonschema.protocols.Validator:
    schema = json.loads(SCHEMA.read_text(encoding="utf-8"))
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    return cls(schema)


@pytest.fixture(autouse=True)
def checked_events(monkeypatch: pytest.MonkeyPatch, validator, tool: str) -> Iterator[List[dict]]:
    """Every run of the test goes to the tool under test, and its events are checked."""
    monkeypatch.setenv("ZOV_LOADER", tool)
    runs: List[zov_run.Outcome] = []
    real = zov_run.run_tool

    def checking(*args, **kwargs):
        out = real(*args, **kwargs)
        runs.append(out)
        return out

    monkeypatch.setattr(zov_run, "run_tool", checking)
    monkeypatch.setattr(zorv_ovik, "run_tool", checking)
    yield runs
    for out in runs:
        assert out.events, f"a run wrote no event (status {out.status}): {out.stderr}"
        for event in out.events:
            errors = [e.message for e in validator.iter_errors(event)]
            assert not errors, f"{event}: {errors}"
        assert out.events[-1]["event"] == "result" and "board" not in out.events[-1]


class Board:
    """A simulated board (tools/devsim) on its own pseudo-terminal or UDP port."""

    def __init__(self, devsim: str, udp: bool, args: List[str]) -> None:
        link = ["--udp", "127.0.0.1:0"] if udp else ["--pty"]
        self.proc = subprocess.Popen([devsim, *link, "--max-requests", "100000", *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.endpoint = self.proc.stdout.readline().strip()
        if not self.endpoint:
            raise RuntimeError(f"devsim did not start: {self.proc.stderr.read()}")
        self.udp = udp

    def stop(self) -> str:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        _, err = self.proc.communicate(timeout=10)
        return err


@pytest.fixture
def board(devsim_path: str) -> Iterator[Callable[..., Board]]:
    """board(*devsim_args, udp=False): a simulated board, stopped after the test."""
    started: List[Board] = []

    def make(*args: str, udp: bool = False) -> Board:
        b = Board(devsim_path, udp, list(args))
        started.append(b)
        return b

    yield make
    for b in started:
        b.stop()


def image_bytes(length: int = 6000, seed: int = 1) -> bytes:
    """A firmware image with its version record at offset 1024."""
    data = bytearray((seed * 2654435761 + i * 40503) >> 7 & 0xFF for i in range(length))
    record = struct.pack("<4s32s32sI", b" REV", b"V231213R1", b"pytest-firmware", 0x08010000)
    data[1024:1024 + len(record)] = record
    return bytes(data)


def crc16(data: bytes) -> int:
    """CRC-16/UMTS, as the tool computes an image's."""
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8005) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def flashed_area(image: bytes) -> bytes:
    """A board's firmware area after a download of image: the tag at 0, the image from 1024."""
    tag = struct.pack("<IIIII", 0x54414720, 1024, len(image), crc16(image), 0)
    return tag + b"\xff" * (1024 - len(tag)) + image


def wav_bytes(seconds: float = 0.25, rate: int = 16000) -> bytes:
    """A 16-bit stereo PCM file whose samples begin at byte 1024, as the stream takes them."""
    frames = int(seconds * rate)
    samples = b"".join(struct.pack("<hh", i % 3000, -(i % 3000)) for i in range(frames))
    data = b"\0" * (1024 - 44) + samples
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(data), b"WAVE", b"fmt ", 16, 1, 2, rate,
                         rate * 4, 4, 16, b"data", len(data))
    return header + data


@pytest.fixture
def files(tmp_path: Path):
    """Files of a test: image(), area(), wav() write them under tmp_path."""

    class Files:
        def image(self, length: int = 6000, seed: int = 1, name: str = "fw.bin") -> Path:
            path = tmp_path / name
            path.write_bytes(image_bytes(length, seed))
            return path

        def area(self, image: Path) -> Path:
            path = tmp_path / (image.stem + "-area.bin")
            path.write_bytes(flashed_area(image.read_bytes()))
            return path

        def wav(self, seconds: float = 0.25) -> Path:
            path = tmp_path / "tone.wav"
            path.write_bytes(wav_bytes(seconds))
            return path

    return Files()
