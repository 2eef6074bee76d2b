// Fault matrix of the download's write steps with other block sizes than
// the link's: a block and the tag under every fault, over a pseudo-terminal
// and over UDP.
#include <gtest/gtest.h>

#include "fault_matrix.h"

namespace {

using namespace fault_matrix;

class FaultMatrixDownBlockSize : public ::testing::TestWithParam<fm_cell_t>
{
};

TEST_P(FaultMatrixDownBlockSize, Cell)
{
  fmRunCell(GetParam());
}

std::vector<fm_cell_t> blockSizeCells(void)
{
  std::vector<fm_cell_t> cells = fmBlockSizeCells(DEVSIM_PTY, {16, 255, 1000, 1024});
  std::vector<fm_cell_t> udp   = fmBlockSizeCells(DEVSIM_UDP, {16, 256});

  cells.insert(cells.end(), udp.begin(), udp.end());
  return cells;
}

INSTANTIATE_TEST_SUITE_P(FaultMatrix, FaultMatrixDownBlockSize, ::testing::ValuesIn(blockSizeCells()),
                         [](const ::testing::TestParamInfo<fm_cell_t> &info) { return info.param.name; });

}  // namespace
