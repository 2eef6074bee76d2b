"""flash_many over several simulated boards: every board's outcome and
report, progress naming its board, a board that fails."""

from __future__ import annotations

import pytest

import zorv_ovik
from zorv_ovik import BoardsFailed


def test_flash_many_flashes_every_board(board, files, tmp_path):
    boards = [board("--answer-delay-ms", "1") for _ in range(3)]
    image = files.image(length=20000)
    progress = []

    many = zorv_ovik.flash_many([b.endpoint for b in boards], image, jobs=2, log_dir=tmp_path / "logs",
                                on_progress=progress.append)

    assert many.status == 0 and many.all_ok
    assert [o.board for o in many.boards] == [b.endpoint for b in boards]
    for outcome in many.boards:
        assert outcome.report is not None and outcome.report.firmware_area == "complete"
        assert outcome.report.image.size == 20000 and outcome.err == 0
    assert {p.board for p in progress} == {b.endpoint for b in boards}
    assert (tmp_path / "logs" / "boards.json").exists()


def test_flash_many_tells_the_board_that_failed(board, files, tmp_path):
    good = board()
    bad = board("--fail", "0x07:0x0C")
    with pytest.raises(BoardsFailed) as caught:
        zorv_ovik.flash_many([good.endpoint, bad.endpoint], files.image(), log_dir=tmp_path / "logs")
    many = caught.value.many
    assert many.board(good.endpoint).ok
    failed = many.board(bad.endpoint)
    assert (failed.outcome, failed.step, failed.err, failed.err_name) == ("fail", "erase", 0x0C,
                                                                          "ERR_BOOT_FLASH_ERASE")
    assert failed.hint and failed.report.firmware_area == "incomplete"
    assert bad.endpoint in str(caught.value)
