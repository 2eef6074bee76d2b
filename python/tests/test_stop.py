"""A time-out and a cancel end the tool through its own interrupt path:
status 130, the step it was in interrupted, the result still its last
line, nothing claimed."""

from __future__ import annotations

import threading

import pytest

import zorv_ovik
from zorv_ovik import Cancelled, TimedOut


def test_timeout_stops_the_write_as_ctrl_c_does(board, files):
    b = board("--answer-delay-ms", "20")
    with pytest.raises(TimedOut) as caught:
        zorv_ovik.download(b.endpoint, files.image(length=60000), timeout=1.0)
    err = caught.value
    assert err.status == 130 and err.step == "write"
    assert err.stderr.startswith("interrupted by Ctrl-C in the write")
    record = err.result["record"]
    assert record["status"] == 130 and record["firmware_area"] == "incomplete"
    assert [s["outcome"] for s in record["steps"] if s["name"] == "write"] == ["interrupted"]
    # Nothing after the write was asked of the board.
    assert all(s["outcome"] == "skipped" for s in record["steps"] if s["name"] in ("tag_write", "verify", "update"))


def test_cancel_from_another_thread_and_from_a_callback(board, files):
    b = board("--answer-delay-ms", "20")
    cancel = threading.Event()
    timer = threading.Timer(0.5, cancel.set)
    timer.start()
    with pytest.raises(Cancelled) as caught:
        zorv_ovik.download(b.endpoint, files.image(length=60000), cancel=cancel)
    timer.cancel()
    assert caught.value.status == 130 and caught.value.step == "write"

    cancel = threading.Event()
    with pytest.raises(Cancelled) as caught:
        zorv_ovik.read(b.endpoint, files.image().with_suffix(".out"), raw=(0, 200000),
                       on_progress=lambda p: cancel.set(), cancel=cancel)
    assert caught.value.status == 130 and caught.value.step == "read"


def test_a_callback_that_raises_stops_the_run_and_is_raised(board, files):
    b = board("--answer-delay-ms", "20")

    def fail(progress):
        raise RuntimeError("the line's sequencer gave up")

    with pytest.raises(RuntimeError, match="gave up"):
        zorv_ovik.download(b.endpoint, files.image(length=60000), on_progress=fail)
    # The tool was stopped, not left running: the board answers the next run.
    assert zorv_ovik.info(b.endpoint).device.mode == "bootloader"
