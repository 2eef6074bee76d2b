"""Drive zorv-ovik-loader from Python.

Each function runs the installed tool once with ``--json``, follows its
events and returns a typed result (the fields of its run report), or raises
the exception of how it ended (``zorv_ovik.errors``)::

    import zorv_ovik

    result = zorv_ovik.download("/dev/ttyUSB0", "firmware.bin", baud=115200,
                                on_progress=lambda p: print(f"{p.step} {p.fraction:.0%}"))
    print(result.image.crc, result.device.boot_version, result.write_ms)

Every function takes ``timeout`` (seconds), ``cancel`` (a
``threading.Event``: set it to stop the run), ``on_progress``, ``on_event``
(every event as the tool wrote it) and ``tool`` (the program to run: by
default ``$ZOV_LOADER``, else ``zorv-ovik-loader`` on PATH). A time-out or a
cancel stops the tool as Ctrl-C does: it closes the port, writes its
result, and the exception raised holds every event it wrote.
"""

from __future__ import annotations

import os
import threading
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from ._run import EventCallback, ProgressCallback, check, find_tool, run_tool
from .errors import (BoardFailure, BoardsFailed, Cancelled, CommandLineRefused, Interrupted, JobFailed, TimedOut,
                     ToolError)
from .results import (BoardOutcome, CompareResult, Device, DownloadResult, Image, InfoResult, ManyResult, Progress,
                      ReadResult, RunResult, ScannedBoard, SerialPort, Step, StreamResult, Tag, UsbPort,
                      compare_result, download_result, info_result, read_result, scanned_boards, serial_ports,
                      stream_result)

__all__ = [
    "download", "info", "read", "compare", "stream", "scan", "list_ports", "flash_many", "find_tool",
    "Progress", "Step", "Device", "Image", "Tag", "RunResult", "DownloadResult", "StreamResult", "InfoResult",
    "ReadResult", "CompareResult", "ScannedBoard", "SerialPort", "UsbPort", "BoardOutcome", "ManyResult",
    "ToolError", "CommandLineRefused", "JobFailed", "BoardFailure", "BoardsFailed", "Interrupted", "TimedOut",
    "Cancelled",
]

__version__ = "231213.1"

PathLike = Union[str, "os.PathLike[str]"]


def _link(port: Optional[str], baud: Optional[int], udp: bool) -> List[str]:
    """-m udp, -p and -b as a single run takes them (udp without a port: the broadcast)."""
    args: List[str] = ["-m", "udp"] if udp else []
    if port is not None:
        args += ["-p", port]
    if baud is not None:
        args += ["-b", str(baud)]
    return args


def _run_job(args: List[str], what: str, timeout: Optional[float], cancel: Optional[threading.Event],
         on_progress: Optional[ProgressCallback], on_event: Optional[EventCallback], tool: Optional[str]
         ) -> Tuple[Dict[str, Any], List[str], List[Dict[str, Any]]]:
    out = run_tool(args, tool=tool, timeout=timeout, cancel=cancel, on_progress=on_progress, on_event=on_event)
    record = check(out, what)
    return record, out.warnings, out.events


def download(port: Optional[str], image: PathLike, *, baud: Optional[int] = None, udp: bool = False,
             force: bool = False, read_back: bool = False, skip_same: bool = False,
             on_progress: Optional[ProgressCallback] = None, on_event: Optional[EventCallback] = None,
             timeout: Optional[float] = None, cancel: Optional[threading.Event] = None,
             tool: Optional[str] = None) -> DownloadResult:
    """Flashes image into the board at port (a serial port, or with udp=True an address; None: the broadcast)."""
    args = _link(port, baud, udp) + ["-f", os.fspath(image)]
    args += (["--force"] if force else []) + (["--read-back"] if read_back else [])
    args += ["--skip-same"] if skip_same else []
    return download_result(*_run_job(args, f"download to {port or 'the broadcast'}", timeout, cancel, on_progress,
                                 on_event, tool))


def info(port: Optional[str], *, baud: Optional[int] = None, udp: bool = False,
         on_event: Optional[EventCallback] = None, timeout: Optional[float] = None,
         cancel: Optional[threading.Event] = None, tool: Optional[str] = None) -> InfoResult:
    """The board's mode and its bootloader's and firmware's names and versions (``device``)."""
    return info_result(*_run_job(_link(port, baud, udp) + ["--info"], f"info of {port}", timeout, cancel, None,
                             on_event, tool))


def read(port: Optional[str], path: PathLike, *, baud: Optional[int] = None, udp: bool = False,
         raw: Optional[Tuple[int, int]] = None, on_progress: Optional[ProgressCallback] = None,
         on_event: Optional[EventCallback] = None, timeout: Optional[float] = None,
         cancel: Optional[threading.Event] = None, tool: Optional[str] = None) -> ReadResult:
    """Saves the image the board holds to path, checked against its tag (raw=(start, length): a range as it stands)."""
    args = _link(port, baud, udp) + ["--read", os.fspath(path)]
    if raw is not None:
        args += ["--read-raw", str(raw[0]), str(raw[1])]
    return read_result(*_run_job(args, f"read of {port}", timeout, cancel, on_progress, on_event, tool))


def compare(port: Optional[str], image: PathLike, *, baud: Optional[int] = None, udp: bool = False,
            force: bool = False, on_progress: Optional[ProgressCallback] = None,
            on_event: Optional[EventCallback] = None, timeout: Optional[float] = None,
            cancel: Optional[threading.Event] = None, tool: Optional[str] = None) -> CompareResult:
    """Compares the board's image and tag with image; a board that differs raises JobFailed."""
    args = _link(port, baud, udp) + ["--compare", os.fspath(image)] + (["--force"] if force else [])
    return compare_result(*_run_job(args, f"compare with {port}", timeout, cancel, on_progress, on_event, tool))


def stream(port: Optional[str], wav: PathLike, *, baud: Optional[int] = None, interface: Optional[str] = None,
           on_progress: Optional[ProgressCallback] = None, on_event: Optional[EventCallback] = None,
           timeout: Optional[float] = None, cancel: Optional[threading.Event] = None,
           tool: Optional[str] = None) -> StreamResult:
    """Streams a WAV file to the board's audio firmware (port: a serial port or an address; None: the broadcast).

    interface is the audio interface announced, "i2s" or "sai".
    """
    args = ["-m", "audio"] + _link(port, baud, False) + ["-f", os.fspath(wav)]
    if interface is not None:
        args += ["-t", interface]
    return stream_result(*_run_job(args, f"stream to {port or 'the broadcast'}", timeout, cancel, on_progress,
                               on_event, tool))


def scan(address: Optional[str] = None, *, wait_ms: Optional[int] = None, on_event: Optional[EventCallback] = None,
         timeout: Optional[float] = None, cancel: Optional[threading.Event] = None,
         tool: Optional[str] = None) -> List[ScannedBoard]:
    """The boards that answer on UDP (address: a subnet's broadcast or one board; None: 255.255.255.255).

    None answering raises JobFailed.
    """
    args = ["--scan"] + (["-p", address] if address is not None else [])
    args += ["--wait", str(wait_ms)] if wait_ms is not None else []
    record, _, _ = _run_job(args, "scan", timeout, cancel, None, on_event, tool)
    return scanned_boards(record)


def list_ports(*, on_event: Optional[EventCallback] = None, timeout: Optional[float] = None,
               tool: Optional[str] = None) -> List[SerialPort]:
    """The serial ports with hardware behind them; nothing is opened."""
    record, _, _ = _run_job(["--list-ports"], "list of ports", timeout, None, None, on_event, tool)
    return serial_ports(record)


def _outcome(rec: Dict[str, Any], events: List[Dict[str, Any]]) -> BoardOutcome:
    """A board of boards.json with its own run's result (its events carry its name)."""
    own = [e for e in events if e.get("board") == rec["board"]]
    result = next((e for e in reversed(own) if e.get("event") == "result"), None)
    record = result.get("record") if result else None
    warnings = [e["text"] for e in own if e.get("event") == "warning"]
    report = download_result(record, warnings, own) if isinstance(record, dict) and record.get("job") else None
    return BoardOutcome(rec["board"], rec["transport"], rec["outcome"], rec.get("step"), rec.get("err", 0),
                        rec.get("err_name"), result.get("hint") if result else None, rec.get("seconds", 0.0),
                        rec.get("log"), report)


def flash_many(boards: Sequence[str], image: PathLike, *, jobs: Optional[int] = None, baud: Optional[int] = None,
               udp: bool = False, log_dir: Optional[PathLike] = None, force: bool = False,
               skip_same: bool = False, on_progress: Optional[ProgressCallback] = None,
               on_event: Optional[EventCallback] = None, timeout: Optional[float] = None,
               cancel: Optional[threading.Event] = None, tool: Optional[str] = None) -> ManyResult:
    """Flashes image into every board at once (at most jobs at a time), each by a run of its own.

    boards are serial ports and UDP addresses as port= takes them, or "scan".
    Progress comes with the board it is of. When a board is not flashed,
    BoardsFailed is raised; its ``many`` holds every board's outcome.
    """
    if not boards:
        raise ValueError("flash_many: no board")
    args = ["-f", os.fspath(image), "--boards", ",".join(boards)]
    args += (["-m", "udp"] if udp else []) + (["-b", str(baud)] if baud is not None else [])
    args += ["--jobs", str(jobs)] if jobs is not None else []
    args += ["--log-dir", os.fspath(log_dir)] if log_dir is not None else []
    args += (["--force"] if force else []) + (["--skip-same"] if skip_same else [])
    out = run_tool(args, tool=tool, timeout=timeout, cancel=cancel, on_progress=on_progress, on_event=on_event)
    result = out.result
    record = result.get("record") if result else None
    if out.status == 1 and isinstance(record, dict) and record.get("boards"):
        many = ManyResult(1, [_outcome(rec, out.events) for rec in record["boards"]], out.warnings, out.events)
        failed = [b.board for b in many.boards if not b.ok]
        raise BoardsFailed(f"flash_many: {len(failed)} of {len(many.boards)} boards not flashed: {', '.join(failed)}",
                           out.status, out.events, out.stderr, many)
    record = check(out, "flash_many")
    return ManyResult(out.status or 0, [_outcome(rec, out.events) for rec in record.get("boards", [])],
                      out.warnings, out.events)
