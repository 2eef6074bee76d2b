"""Typed results of the runs: the fields of the tool's run report and listings.

The names are the run report's (doc/REPORTS.md); what a run did not learn is
None. Every result also keeps the run's events and the warnings it gave.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple


@dataclass(frozen=True)
class Progress:
    """Where a step with a progress figure stands (at most ten a second)."""

    step: str
    done: int
    total: int
    bytes_per_s: int
    left_s: Optional[float]
    board: Optional[str]  # flash_many: the board it is of

    @property
    def fraction(self) -> float:
        return self.done / self.total if self.total else 0.0


@dataclass(frozen=True)
class Step:
    name: str
    outcome: str  # "ok", "fail", "skipped", "interrupted"
    err: int
    err_name: Optional[str]
    ms: int


@dataclass(frozen=True)
class Device:
    mode: Optional[str]  # "bootloader" or "firmware"
    boot_name: Optional[str]
    boot_version: Optional[str]
    firm_name: Optional[str]
    firm_version: Optional[str]


@dataclass(frozen=True)
class Image:
    path: Optional[str]
    size: Optional[int]
    kind: Optional[str]
    range: Optional[Tuple[int, int]]
    forced: bool
    refused: Optional[str]
    crc: Optional[int]
    version: Optional[str]
    name: Optional[str]
    addr: Optional[int]
    sha256: Optional[str]  # of the image as flashed, 64 hex digits


@dataclass(frozen=True)
class UsbPort:
    """A USB serial adapter as the port list shows it."""

    vid_pid: Optional[str]
    serial: Optional[str]
    location: Optional[str]  # the USB socket and interface ("1-3.4:1.0")


@dataclass(frozen=True)
class Wav:
    path: Optional[str]
    size: Optional[int]
    channels: Optional[int]
    rate: Optional[int]
    bits: Optional[int]


@dataclass(frozen=True)
class Tag:
    valid: bool
    addr: int
    size: int
    crc: int


@dataclass(frozen=True)
class SavedFile:
    path: Optional[str]
    start: Optional[int]
    size: Optional[int]
    crc: Optional[int]
    raw: bool
    saved: bool


@dataclass(frozen=True)
class Comparison:
    identical: Optional[bool]
    first_diff: Optional[int]
    diff_count: Optional[int]
    tag_match: Optional[bool]  # None for a download's read-back


@dataclass(frozen=True)
class ReadBack:
    bytes: int
    ms: int
    identical: Optional[bool]
    first_diff: Optional[int]
    diff_count: Optional[int]


@dataclass(frozen=True)
class RunResult:
    """What every run that keeps a run report has."""

    job: str
    status: int
    transport: Optional[str]  # "serial" or "udp"
    port: Optional[str]
    baud: Optional[int]
    peer: Optional[str]  # "ADDR:PORT" of the UDP board that answered
    port_path: Optional[str]  # the serial port opened (what a usb: name found)
    usb: Optional[UsbPort]  # that port's USB identity; None for another port, and over UDP
    device: Device
    steps: List[Step]
    started: str
    duration_ms: int
    warnings: List[str]
    events: List[Dict[str, Any]]

    def step(self, name: str) -> Optional[Step]:
        for step in self.steps:
            if step.name == name:
                return step
        return None


@dataclass(frozen=True)
class DownloadResult(RunResult):
    image: Image
    firmware_area: str  # "untouched", "incomplete", "complete"
    bytes_written: int
    write_ms: int
    bytes_per_s: int
    tag: Optional[Tag]  # skip_same: the tag the board held
    read_back: Optional[ReadBack]
    same_image: Optional[bool]  # skip_same: the board held the image, nothing was written


@dataclass(frozen=True)
class StreamResult(RunResult):
    wav: Wav
    bytes_written: int
    write_ms: int
    bytes_per_s: int


@dataclass(frozen=True)
class InfoResult(RunResult):
    pass


@dataclass(frozen=True)
class ReadResult(RunResult):
    tag: Optional[Tag]
    file: SavedFile
    bytes_read: int
    read_ms: int
    bytes_per_s: int


@dataclass(frozen=True)
class CompareResult(RunResult):
    image: Image
    tag: Optional[Tag]
    compare: Comparison
    bytes_read: int
    read_ms: int
    bytes_per_s: int


@dataclass(frozen=True)
class ScannedBoard:
    board: str  # "ADDR:PORT"
    mode: Optional[int]  # 0 in the bootloader, else what its firmware reports
    boot_name: Optional[str]
    boot_version: Optional[str]
    firm_name: Optional[str]
    firm_version: Optional[str]


@dataclass(frozen=True)
class SerialPort:
    name: str  # as port= takes it
    driver: Optional[str]
    vid_pid: Optional[str]
    vendor: Optional[str]
    product: Optional[str]
    serial: Optional[str]
    by_id: Optional[str]
    location: Optional[str]  # the USB socket, as usb-port: names it


@dataclass(frozen=True)
class BoardOutcome:
    """One board of flash_many, as boards.json and its own run tell it."""

    board: str
    transport: str
    outcome: str  # "ok", "fail", "interrupted"
    step: Optional[str]
    err: int
    err_name: Optional[str]
    hint: Optional[str]
    seconds: float
    log: Optional[str]
    report: Optional[DownloadResult]  # None when its run left no report

    @property
    def ok(self) -> bool:
        return self.outcome == "ok"


@dataclass(frozen=True)
class ManyResult:
    status: int
    boards: List[BoardOutcome]
    warnings: List[str]
    events: List[Dict[str, Any]]

    @property
    def all_ok(self) -> bool:
        return all(board.ok for board in self.boards)

    def board(self, name: str) -> Optional[BoardOutcome]:
        for board in self.boards:
            if board.board == name:
                return board
        return None


# --- from the record's dictionaries -------------------------------------------


def _opt(value: Any, make: Any) -> Any:
    return None if value is None else make(value)


def _image(d: Dict[str, Any]) -> Image:
    rng = d.get("range")
    return Image(d.get("path"), d.get("size"), d.get("kind"), (rng["first"], rng["last"]) if rng else None,
                 bool(d.get("forced")), d.get("refused"), d.get("crc"), d.get("version"), d.get("name"),
                 d.get("addr"), d.get("sha256"))


def _tag(d: Dict[str, Any]) -> Tag:
    return Tag(d["valid"], d["addr"], d["size"], d["crc"])


def _common(record: Dict[str, Any], warnings: List[str], events: List[Dict[str, Any]]) -> Dict[str, Any]:
    dev = record.get("device") or {}
    return dict(
        job=record.get("job") or "",
        status=record.get("status", -1),
        transport=record.get("transport"),
        port=record.get("port"),
        baud=record.get("baud"),
        peer=record.get("peer"),
        port_path=record.get("port_path"),
        usb=_opt(record.get("usb"), lambda u: UsbPort(u.get("vid_pid"), u.get("serial"), u.get("location"))),
        device=Device(dev.get("mode"), dev.get("boot_name"), dev.get("boot_version"), dev.get("firm_name"),
                      dev.get("firm_version")),
        steps=[Step(s["name"], s["outcome"], s["err"], s.get("err_name"), s["ms"]) for s in record.get("steps", [])],
        started=record.get("started", ""),
        duration_ms=record.get("duration_ms", 0),
        warnings=list(warnings),
        events=list(events),
    )


def download_result(record: Dict[str, Any], warnings: List[str], events: List[Dict[str, Any]]) -> DownloadResult:
    rb = record.get("read_back")
    return DownloadResult(
        **_common(record, warnings, events),
        image=_image(record.get("image") or {}),
        firmware_area=record.get("firmware_area", "untouched"),
        bytes_written=record.get("bytes_written", 0),
        write_ms=record.get("write_ms", 0),
        bytes_per_s=record.get("bytes_per_s", 0),
        tag=_opt(record.get("tag"), _tag),
        read_back=_opt(rb, lambda d: ReadBack(d["bytes"], d["ms"], d["identical"], d["first_diff"], d["diff_count"])),
        same_image=record.get("same_image"),
    )


def stream_result(record: Dict[str, Any], warnings: List[str], events: List[Dict[str, Any]]) -> StreamResult:
    wav = record.get("wav") or {}
    return StreamResult(
        **_common(record, warnings, events),
        wav=Wav(wav.get("path"), wav.get("size"), wav.get("channels"), wav.get("rate"), wav.get("bits")),
        bytes_written=record.get("bytes_written", 0),
        write_ms=record.get("write_ms", 0),
        bytes_per_s=record.get("bytes_per_s", 0),
    )


def info_result(record: Dict[str, Any], warnings: List[str], events: List[Dict[str, Any]]) -> InfoResult:
    return InfoResult(**_common(record, warnings, events))


def read_result(record: Dict[str, Any], warnings: List[str], events: List[Dict[str, Any]]) -> ReadResult:
    f = record.get("file") or {}
    return ReadResult(
        **_common(record, warnings, events),
        tag=_opt(record.get("tag"), _tag),
        file=SavedFile(f.get("path"), f.get("start"), f.get("size"), f.get("crc"), bool(f.get("raw")),
                       bool(f.get("saved"))),
        bytes_read=record.get("bytes_read", 0),
        read_ms=record.get("read_ms", 0),
        bytes_per_s=record.get("bytes_per_s", 0),
    )


def compare_result(record: Dict[str, Any], warnings: List[str], events: List[Dict[str, Any]]) -> CompareResult:
    c = record.get("compare") or {}
    return CompareResult(
        **_common(record, warnings, events),
        image=_image(record.get("image") or {}),
        tag=_opt(record.get("tag"), _tag),
        compare=Comparison(c.get("identical"), c.get("first_diff"), c.get("diff_count"), c.get("tag_match")),
        bytes_read=record.get("bytes_read", 0),
        read_ms=record.get("read_ms", 0),
        bytes_per_s=record.get("bytes_per_s", 0),
    )


def scanned_boards(record: Dict[str, Any]) -> List[ScannedBoard]:
    return [ScannedBoard(b["board"], b.get("mode"), b.get("boot_name"), b.get("boot_version"), b.get("firm_name"),
                         b.get("firm_version")) for b in record.get("boards", [])]


def serial_ports(record: Dict[str, Any]) -> List[SerialPort]:
    return [SerialPort(p["name"], p.get("driver"), p.get("vid_pid"), p.get("vendor"), p.get("product"),
                       p.get("serial"), p.get("by_id"), p.get("location")) for p in record.get("ports", [])]
