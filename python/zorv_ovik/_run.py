"""Runs the tool with --json and follows its events.

A time-out or a cancel stops the tool the way Ctrl-C does, through its own
exit path (SIGINT; on Windows CTRL_BREAK_EVENT to the new process group it
was started in), then waits for it: the port is closed, its result written,
and its exit status 130 says it was interrupted.
"""

from __future__ import annotations

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Sequence

from .errors import (BoardFailure, Cancelled, CommandLineRefused, Interrupted, JobFailed, TimedOut, ToolError,
                     run_result)
from .results import Progress

TOOL_NAME = "zorv-ovik-loader"
TOOL_ENV = "ZOV_LOADER"  # the tool to run, when the caller names none

# After the stop, how long the tool has to end before it is killed: its
# exit path closes the port within a wait's slice, a --boards run ends its
# boards within 10 s.
STOP_GRACE_S = 20.0

ProgressCallback = Callable[[Progress], None]
EventCallback = Callable[[Dict[str, Any]], None]


def find_tool(tool: Optional[str] = None) -> str:
    """The tool to run: tool, else $ZOV_LOADER, else zorv-ovik-loader on PATH."""
    name = tool or os.environ.get(TOOL_ENV) or TOOL_NAME
    path = shutil.which(name) if os.sep not in name and (os.altsep is None or os.altsep not in name) else name
    if path is None:
        raise FileNotFoundError(f"{name}: not found on PATH (install zorv-ovik-loader, or name it with tool= "
                                f"or ${TOOL_ENV})")
    return path


class Outcome:
    """What one run told: its exit status, events, standard error, and how it was stopped."""

    def __init__(self) -> None:
        self.status: Optional[int] = None
        self.events: List[Dict[str, Any]] = []
        self.stderr = ""
        self.stopped_by: Optional[str] = None  # "timeout" or "cancel"
        self.callback_error: Optional[BaseException] = None

    @property
    def result(self) -> Optional[Dict[str, Any]]:
        return run_result(self.events)

    @property
    def warnings(self) -> List[str]:
        return [e["text"] for e in self.events if e.get("event") == "warning" and "board" not in e]

    @property
    def started(self) -> bool:
        return any(e.get("event") == "start" and "board" not in e for e in self.events)


def _popen(argv: Sequence[str]) -> "subprocess.Popen[bytes]":
    kwargs: Dict[str, Any] = {}
    if sys.platform == "win32":
        # Its own group, so that CTRL_BREAK_EVENT reaches the tool alone.
        kwargs["creationflags"] = subprocess.CREATE_NEW_PROCESS_GROUP  # type: ignore[attr-defined]
    return subprocess.Popen(list(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            **kwargs)


def _stop(proc: "subprocess.Popen[bytes]") -> None:
    """Asks the tool to stop as Ctrl-C does."""
    try:
        if sys.platform == "win32":
            proc.send_signal(signal.CTRL_BREAK_EVENT)  # type: ignore[attr-defined]
        else:
            proc.send_signal(signal.SIGINT)
    except OSError:
        pass  # it has ended already


def _read_events(stream: Any, lines: "queue.Queue[Optional[Dict[str, Any]]]") -> None:
    for raw in stream:
        try:
            event = json.loads(raw.decode("utf-8", errors="replace"))
        except ValueError:
            continue  # the tool writes whole lines: none is expected here
        if isinstance(event, dict):
            lines.put(event)
    lines.put(None)


def run_tool(args: Sequence[str], *, tool: Optional[str] = None, timeout: Optional[float] = None,
             cancel: Optional[threading.Event] = None, on_progress: Optional[ProgressCallback] = None,
             on_event: Optional[EventCallback] = None) -> Outcome:
    """Runs the tool with args and --json until it ends; never raises for how it ended."""
    out = Outcome()
    proc = _popen([find_tool(tool), *args, "--json"])
    lines: "queue.Queue[Optional[Dict[str, Any]]]" = queue.Queue()
    err_chunks: List[bytes] = []
    readers = [threading.Thread(target=_read_events, args=(proc.stdout, lines), daemon=True),
               threading.Thread(target=lambda: err_chunks.extend(iter(lambda: proc.stderr.read1(65536), b"")),
                                daemon=True)]
    for reader in readers:
        reader.start()
    deadline = None if timeout is None else time.monotonic() + timeout
    stop_at: Optional[float] = None

    def stop(why: Optional[str]) -> None:
        nonlocal stop_at
        if stop_at is None:
            out.stopped_by = out.stopped_by or why
            stop_at = time.monotonic()
            _stop(proc)

    try:
        while True:
            try:
                event = lines.get(timeout=0.05)
            except queue.Empty:
                event = {}
            if event is None:
                break
            if event:
                out.events.append(event)
                try:
                    if on_event is not None:
                        on_event(event)
                    if on_progress is not None and event.get("event") == "progress":
                        on_progress(Progress(event["step"], event["done"], event["total"], event["bytes_per_s"],
                                             event.get("left_s"), event.get("board")))
                except BaseException as exc:  # a callback's fault stops the run, then is raised
                    out.callback_error = out.callback_error or exc
                    stop(None)
            if deadline is not None and time.monotonic() >= deadline:
                stop("timeout")
            if cancel is not None and cancel.is_set():
                stop("cancel")
            if stop_at is not None and time.monotonic() - stop_at > STOP_GRACE_S:
                proc.kill()
    except BaseException:
        # Ctrl-C in the caller reaches the tool too (same terminal); anything
        # else stops it the same way before it is passed on.
        stop(None)
        try:
            proc.wait(timeout=STOP_GRACE_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        raise
    out.status = proc.wait()
    for reader in readers:
        reader.join()
    out.stderr = b"".join(err_chunks).decode("utf-8", errors="replace")
    return out


def check(out: Outcome, what: str) -> Dict[str, Any]:
    """The result's record of a run that did what was asked; else the exception its ending calls for."""
    if out.callback_error is not None:
        raise out.callback_error
    status = out.status
    result = out.result
    first = out.stderr.strip().splitlines()[0] if out.stderr.strip() else ""
    # A stop that came after the run had ended well changes nothing.
    if out.stopped_by is not None and status == 0 and result is not None and result.get("status") == 0:
        return result.get("record") or {}
    if out.stopped_by == "timeout":
        raise TimedOut(f"{what}: timed out and stopped (status {status})", status, out.events, out.stderr)
    if out.stopped_by == "cancel":
        raise Cancelled(f"{what}: cancelled and stopped (status {status})", status, out.events, out.stderr)
    if status is not None and (status > 128 or status < 0):
        raise Interrupted(f"{what}: interrupted (status {status})", status, out.events, out.stderr)
    # A refused command line runs no job: status 2. A run that fails before
    # its job starts (a report file that cannot be made) is a failed job.
    if status == 2:
        raise CommandLineRefused(f"{what}: the command line was refused: {first}", status, out.events, out.stderr)
    if result is None:
        raise ToolError(f"{what}: the tool ended (status {status}) without its result", status, out.events,
                        out.stderr)
    if status != 0:
        code = int(result.get("err") or 0)
        cls = BoardFailure if code != 0 else JobFailed
        step = result.get("step")
        told = f"0x{code:04X} {result.get('err_name')}: {result.get('hint')}" if code else first
        raise cls(f"{what}: failed{' in the ' + step if step else ''}: {told}", status, out.events, out.stderr,
                  step, code, result.get("err_name"), result.get("hint"))
    return result.get("record") or {}
