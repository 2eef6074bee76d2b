// Fault matrix of the download over a pseudo-terminal: every step under every fault.
#include <gtest/gtest.h>

#include "fault_matrix.h"

namespace {

using namespace fault_matrix;

class FaultMatrixDownSerial : public ::testing::TestWithParam<fm_cell_t>
{
};

TEST_P(FaultMatrixDownSerial, Cell)
{
  fmRunCell(GetParam());
}

INSTANTIATE_TEST_SUITE_P(FaultMatrix, FaultMatrixDownSerial, ::testing::ValuesIn(fmCells(FM_DOWN, {DEVSIM_PTY})),
                         [](const ::testing::TestParamInfo<fm_cell_t> &info) { return info.param.name; });

}  // namespace
