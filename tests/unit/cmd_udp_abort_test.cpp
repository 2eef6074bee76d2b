#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bsp.h"
#include "cmd_udp.h"

namespace {

// The interrupt flag cannot be cleared, so this case has a process of its own.
TEST(CmdUdpAbort, CloseAfterAnInterruptReturnsAndOpensAgain)
{
  cmd_driver_t drv{};

  ASSERT_TRUE(cmdUdpInitDriver(&drv, "127.0.0.1:9", CMD_UDP_DEFAULT_PORT));
  ASSERT_TRUE(drv.open(drv.args));
  bspRequestAbort();

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(drv.close(drv.args));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LT(elapsed.count(), 700) << "close waited after the interrupt";

  // The link opens and closes again afterwards.
  ASSERT_TRUE(drv.open(drv.args));
  EXPECT_TRUE(drv.close(drv.args));
}

// An interrupt ends a long answer wait at once: the wait, asleep in the
// socket, watches the interrupt too.
TEST(CmdUdpAbort, InterruptEndsTheAnswerWaitAtOnce)
{
  cmd_driver_t drv{};

  ASSERT_FALSE(bspIsAborted());
  ASSERT_TRUE(cmdUdpInitDriver(&drv, "127.0.0.1:9", CMD_UDP_DEFAULT_PORT));
  ASSERT_TRUE(drv.open(drv.args));
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bspRequestAbort();
  });

  auto t0      = std::chrono::steady_clock::now();
  bool ret     = drv.wait(drv.args, 5000000);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  stopper.join();
  EXPECT_FALSE(ret);
  EXPECT_GE(elapsed.count(), 90);
  EXPECT_LT(elapsed.count(), 600) << "the wait ran on after the interrupt";

  // Later waits end at once too: the request stays.
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(drv.wait(drv.args, 5000000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_TRUE(drv.close(drv.args));
}

}
