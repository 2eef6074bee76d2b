"""Each function of zorv_ovik against the simulator: its result on success,
the exception of each way it fails, progress callbacks."""

from __future__ import annotations

import hashlib

import pytest

import zorv_ovik
from zorv_ovik import BoardFailure, CommandLineRefused, JobFailed

from conftest import crc16


@pytest.mark.parametrize("udp", [False, True], ids=["serial", "udp"])
def test_download_returns_the_report_and_calls_back_with_progress(board, files, udp):
    b = board("--answer-delay-ms", "1", udp=udp)
    image = files.image(length=30000)
    seen = []

    result = zorv_ovik.download(b.endpoint, image, udp=udp, on_progress=seen.append)

    assert isinstance(result, zorv_ovik.DownloadResult)
    assert result.status == 0 and result.job == "download"
    assert result.transport == ("udp" if udp else "serial")
    assert result.baud == (None if udp else 19200)
    assert result.peer == (b.endpoint if udp else None)
    assert result.image.size == 30000 and result.image.crc == crc16(image.read_bytes())
    assert result.image.version == "V231213R1" and result.image.kind == "raw"
    assert result.image.sha256 == hashlib.sha256(image.read_bytes()).hexdigest()
    assert result.port_path == (None if udp else b.endpoint) and result.usb is None
    assert result.firmware_area == "complete" and result.bytes_written == 30000
    assert [s.outcome for s in result.steps] == ["ok"] * len(result.steps)
    assert result.step("write").ms == result.write_ms
    assert result.device.mode == "bootloader" and result.device.boot_version
    # Progress of the write, in order, within its total.
    assert seen and all(p.step == "write" and p.total == 30000 and p.board is None for p in seen)
    assert [p.done for p in seen] == sorted(p.done for p in seen)
    assert result.events[0]["event"] == "start" and result.events[-1]["event"] == "result"


def test_download_board_failure_has_the_code_name_and_hint(board, files):
    b = board("--fail", "0x07:0x0C")
    with pytest.raises(BoardFailure) as caught:
        zorv_ovik.download(b.endpoint, files.image())
    err = caught.value
    assert (err.status, err.step, err.code, err.name) == (1, "erase", 0x0C, "ERR_BOOT_FLASH_ERASE")
    assert "erase" in err.hint and "0x000C ERR_BOOT_FLASH_ERASE" in err.stderr
    assert err.result["record"]["firmware_area"] == "incomplete"
    assert err.events[-1]["event"] == "result"


def test_download_of_a_refused_image_fails_without_a_board_code(board, files, tmp_path):
    b = board()
    raw = tmp_path / "raw.bin"
    raw.write_bytes(bytes(5000))
    with pytest.raises(JobFailed) as caught:
        zorv_ovik.download(b.endpoint, raw)
    assert not isinstance(caught.value, BoardFailure)
    assert caught.value.code == 0 and caught.value.step is None
    assert "no version record" in caught.value.stderr
    assert caught.value.result["record"]["image"]["refused"]
    # The same file, asked for as it stands, is flashed.
    assert zorv_ovik.download(b.endpoint, raw, force=True).image.forced
    assert zorv_ovik.download(b.endpoint, raw, force=True).warnings[0].endswith("flashed as it stands (--force)")


def test_refused_command_line_runs_nothing(board, files):
    b = board()
    with pytest.raises(CommandLineRefused) as caught:
        zorv_ovik.download(b.endpoint, files.image(), baud=0)
    assert caught.value.status in (1, 2)
    assert [e["event"] for e in caught.value.events] == ["result"]
    assert "-b" in caught.value.stderr
    assert "requests 0" in b.stop()


def test_info_names_the_board_and_a_silent_one_times_out(board):
    b = board("--boot-version", "B9.9", "--firm-name", "audio-fw", udp=True)
    result = zorv_ovik.info(b.endpoint, udp=True)
    assert isinstance(result, zorv_ovik.InfoResult)
    assert result.device.boot_version == "B9.9" and result.device.firm_name == "audio-fw"
    assert result.peer == b.endpoint

    silent = board("--drop-every", "1:0x00")
    with pytest.raises(BoardFailure) as caught:
        zorv_ovik.info(silent.endpoint)
    assert (caught.value.step, caught.value.code, caught.value.name) == ("read_info", 0x22, "ERR_CMD_RX_TIMEOUT")


def test_read_saves_the_image_and_a_board_without_a_tag_fails(board, files, tmp_path):
    image = files.image(length=9000)
    b = board("--flash-in", str(files.area(image)))
    out = tmp_path / "board.bin"
    progress = []
    result = zorv_ovik.read(b.endpoint, out, on_progress=progress.append)
    assert isinstance(result, zorv_ovik.ReadResult)
    assert out.read_bytes() == image.read_bytes()
    assert result.file.saved and result.tag.valid and result.tag.size == 9000
    assert result.bytes_read == 9000 and progress and progress[-1].step == "read"

    empty = board("--no-tag")
    with pytest.raises(JobFailed) as caught:
        zorv_ovik.read(empty.endpoint, tmp_path / "none.bin")
    assert caught.value.step == "read_tag" and caught.value.code == 0
    assert not (tmp_path / "none.bin").exists()


def test_compare_tells_identical_from_different(board, files):
    image = files.image(length=7000)
    same = board("--flash-in", str(files.area(image)))
    result = zorv_ovik.compare(same.endpoint, image)
    assert result.compare.identical and result.compare.tag_match and result.compare.diff_count == 0

    other = board("--flash-in", str(files.area(files.image(length=7000, seed=2, name="other.bin"))))
    with pytest.raises(JobFailed) as caught:
        zorv_ovik.compare(other.endpoint, image)
    record = caught.value.result["record"]
    assert record["compare"]["identical"] is False and record["compare"]["diff_count"] > 0


def test_stream_plays_the_file_and_a_refused_announcement_fails(board, files):
    wav = files.wav(seconds=0.3)
    b = board()
    seen = []
    result = zorv_ovik.stream(b.endpoint, wav, baud=115200, on_progress=seen.append)
    assert isinstance(result, zorv_ovik.StreamResult)
    assert result.wav.channels == 2 and result.wav.rate == 16000 and result.bytes_written > 0
    assert [s.name for s in result.steps] == ["begin", "stream", "end"]
    assert seen and seen[0].step == "stream"

    refusing = board("--fail", "0x21:0x02")
    with pytest.raises(BoardFailure) as caught:
        zorv_ovik.stream(refusing.endpoint, wav, baud=115200)
    assert (caught.value.step, caught.value.code) == ("begin", 0x02)


def test_scan_lists_the_boards_and_none_answering_fails(board):
    boards = [board("--boot-version", f"B{i}.0", udp=True) for i in range(2)]
    for b in boards:
        found = zorv_ovik.scan(b.endpoint, wait_ms=300)
        assert [s.board for s in found] == [b.endpoint]
        assert found[0].mode == 0
        assert found[0].boot_version == f"B{boards.index(b)}.0"

    deaf = board("--drop-every", "1:0x00", udp=True)
    with pytest.raises(JobFailed):
        zorv_ovik.scan(deaf.endpoint, wait_ms=100)


def test_list_ports_gives_typed_ports():
    ports = zorv_ovik.list_ports()
    assert isinstance(ports, list)
    for port in ports:
        assert isinstance(port, zorv_ovik.SerialPort) and port.name
