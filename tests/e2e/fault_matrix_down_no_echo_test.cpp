// Fault matrix of the download against devices that do not echo their
// requests' codes (answers with code 0, or of packet type 2), over a
// pseudo-terminal and UDP loopback: at every step where it leaves an answer
// too many, an answer late once, sent twice, or lost once and then sent
// twice, each doubled one hiding a refusal of the next request.
#include <gtest/gtest.h>

#include "fault_matrix.h"

namespace {

using namespace fault_matrix;

class FaultMatrixDownNoEcho : public ::testing::TestWithParam<fm_cell_t>
{
};

TEST_P(FaultMatrixDownNoEcho, Cell)
{
  fmRunCell(GetParam());
}

static std::vector<fm_cell_t> noEchoCells(void)
{
  std::vector<fm_cell_t> cells;

  for (devsim_link_t link : {DEVSIM_PTY, DEVSIM_UDP})
  {
    std::vector<fm_cell_t> code0 = fmNoEchoCells(link, FM_DEV_CODE0, false);
    std::vector<fm_cell_t> type2 = fmNoEchoCells(link, FM_DEV_TYPE2, true);
    cells.insert(cells.end(), code0.begin(), code0.end());
    cells.insert(cells.end(), type2.begin(), type2.end());
  }
  return cells;
}

INSTANTIATE_TEST_SUITE_P(FaultMatrix, FaultMatrixDownNoEcho, ::testing::ValuesIn(noEchoCells()),
                         [](const ::testing::TestParamInfo<fm_cell_t> &info) { return info.param.name; });

}  // namespace
