"""The exceptions of a run: one type per way a run can end other than success.

Every one holds what the run told: its exit status, the events it wrote
(``events``, in order) and its standard error (``stderr``).
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional


def run_result(events: List[Dict[str, Any]]) -> Optional[Dict[str, Any]]:
    """The run's own result event (not a board's of --boards), or None when it wrote none."""
    for event in reversed(events):
        if event.get("event") == "result" and "board" not in event:
            return event
    return None


class ToolError(Exception):
    """A run of zorv-ovik-loader did not do what was asked."""

    def __init__(self, message: str, status: Optional[int], events: List[Dict[str, Any]], stderr: str) -> None:
        super().__init__(message)
        self.status = status
        self.events = events
        self.stderr = stderr

    @property
    def result(self) -> Optional[Dict[str, Any]]:
        """The run's result event, or None when it wrote none."""
        return run_result(self.events)


class CommandLineRefused(ToolError):
    """The command line was refused (exit status 2): no job ran, nothing was sent."""


class JobFailed(ToolError):
    """The job failed (exit status 1).

    ``step`` is the failing step as the run report names it and ``code`` its
    result code (``name`` and ``hint`` from the tool's table of codes); when
    no step of the board failed (a refused image, a port that would not
    open, a compare that found other bytes) ``code`` is 0 and standard error
    says why.
    """

    def __init__(self, message: str, status: Optional[int], events: List[Dict[str, Any]], stderr: str,
                 step: Optional[str], code: int, name: Optional[str], hint: Optional[str]) -> None:
        super().__init__(message, status, events, stderr)
        self.step = step
        self.code = code
        self.name = name
        self.hint = hint


class BoardFailure(JobFailed):
    """A step of the board failed with a result code: ``code``, ``name``, ``hint``."""


class BoardsFailed(JobFailed):
    """``flash_many``: not every board did what was asked; ``result`` has each board's outcome."""

    def __init__(self, message: str, status: Optional[int], events: List[Dict[str, Any]], stderr: str,
                 many: Any) -> None:
        super().__init__(message, status, events, stderr, None, 0, None, None)
        self.many = many


class Interrupted(ToolError):
    """The run was stopped (Ctrl-C, SIGTERM, a hang-up): exit status 128 plus the signal.

    The tool stopped through its own exit path: the port closed, its closing
    lines and its result written, nothing half-done claimed.
    """

    @property
    def step(self) -> Optional[str]:
        """The step the stop came in, when the run had reached one."""
        result = self.result
        return result.get("step") if result else None


class TimedOut(Interrupted):
    """The run took longer than its ``timeout`` and was stopped as Ctrl-C stops it."""


class Cancelled(Interrupted):
    """The run's ``cancel`` event was set and it was stopped as Ctrl-C stops it."""
