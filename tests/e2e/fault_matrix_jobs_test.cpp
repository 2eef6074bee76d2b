// Fault matrix of every job (the download, --info, --read, --read-raw,
// --compare, --read-back, --skip-same, the stream's control exchanges) under
// the faults of answers, over a pseudo-terminal and UDP loopback, each cell
// judged by one oracle: status 0 only if what the run claims is true.
#include <gtest/gtest.h>

#include "fault_matrix_jobs.h"

namespace {

using namespace fault_matrix;

class FaultMatrixJobs : public ::testing::TestWithParam<fj_cell_t>
{
};

TEST_P(FaultMatrixJobs, Cell)
{
  fjRunCell(GetParam());
}

INSTANTIATE_TEST_SUITE_P(FaultMatrix, FaultMatrixJobs, ::testing::ValuesIn(fjCells({DEVSIM_PTY, DEVSIM_UDP})),
                         [](const ::testing::TestParamInfo<fj_cell_t> &info) { return info.param.name; });

}  // namespace
