// An interrupt request stops the retrying operations at once. The request
// cannot be withdrawn, so these cases live in their own executable.
#include <gtest/gtest.h>

#include "boot.h"
#include "mem_link.h"

namespace {

TEST(BootAbortTest, InterruptStopsRetries)
{
  uint8_t      data[16] = {0};
  boot_begin_t begin    = {};

  memLinkReset();
  ASSERT_TRUE(memLinkBindBoot());
  for (int i = 0; i < 6; i++)
  {
    memLinkAddSilence();
  }
  bspRequestAbort();

  uint32_t pre_time = millis();
  EXPECT_EQ(bootCmdFirmWrite(1024, data, sizeof(data), 2000), ERR_CMD_RX_TIMEOUT);
  EXPECT_EQ(bootCmdFirmBegin(&begin, 2000), ERR_CMD_RX_TIMEOUT);
  // Far below even one of the six time-outs the retries would have waited.
  EXPECT_LT(millis() - pre_time, 1000u);
  EXPECT_EQ(memLink()->writes.size(), 2u);
  bootDeInit();
}

}  // namespace
