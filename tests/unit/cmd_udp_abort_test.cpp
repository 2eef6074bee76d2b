#include <gtest/gtest.h>

#include <chrono>

#include "bsp.h"
#include "cmd_udp.h"

namespace {

// The interrupt flag cannot be cleared, so this case has a process of its own.
TEST(CmdUdpAbort, CloseAfterAnInterruptDoesNotWaitOutTheSecond)
{
  cmd_driver_t drv{};

  ASSERT_TRUE(cmdUdpInitDriver(&drv, "127.0.0.1:9", CMD_UDP_DEFAULT_PORT));
  ASSERT_TRUE(drv.open(drv.args));
  bspRequestAbort();

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(drv.close(drv.args));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LT(elapsed.count(), 700) << "close waited for the second thread's full second";

  // The link opens and closes again afterwards.
  ASSERT_TRUE(drv.open(drv.args));
  EXPECT_TRUE(drv.close(drv.args));
}

}
