// Fault matrix of the audio stream over a pseudo-terminal and UDP loopback: every step under every fault.
#include <gtest/gtest.h>

#include "fault_matrix.h"

namespace {

using namespace fault_matrix;

class FaultMatrixAudio : public ::testing::TestWithParam<fm_cell_t>
{
};

TEST_P(FaultMatrixAudio, Cell)
{
  fmRunCell(GetParam());
}

INSTANTIATE_TEST_SUITE_P(FaultMatrix, FaultMatrixAudio, ::testing::ValuesIn(fmCells(FM_AUDIO, {DEVSIM_PTY, DEVSIM_UDP})),
                         [](const ::testing::TestParamInfo<fm_cell_t> &info) { return info.param.name; });

}  // namespace
