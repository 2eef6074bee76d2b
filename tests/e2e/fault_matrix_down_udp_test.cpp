// Fault matrix of the download over UDP loopback: every step under every fault.
#include <gtest/gtest.h>

#include "fault_matrix.h"

namespace {

using namespace fault_matrix;

class FaultMatrixDownUdp : public ::testing::TestWithParam<fm_cell_t>
{
};

TEST_P(FaultMatrixDownUdp, Cell)
{
  fmRunCell(GetParam());
}

INSTANTIATE_TEST_SUITE_P(FaultMatrix, FaultMatrixDownUdp, ::testing::ValuesIn(fmCells(FM_DOWN, {DEVSIM_UDP})),
                         [](const ::testing::TestParamInfo<fm_cell_t> &info) { return info.param.name; });

}  // namespace
