// The UDP link opened and closed many times in one process: open starts no
// thread, close leaves none and stops the socket layer once, on its own
// thread, and the link sends each time it is open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "cmd.h"
#include "cmd_udp.h"
#include "ez_log.h"
#include "proc.h"

namespace {

size_t countOf(const std::string &text, const std::string &word)
{
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size()))
  {
    n++;
  }
  return n;
}

TEST(CmdUdpCycle, OpenStartsNoThreadAndCloseStopsTheSocketLayerOnce)
{
  const int        cycles  = 50;
  int              threads = procThreadCount();
  cmd_driver_t     drv{};
  uint8_t          byte = 0x55;
  std::vector<int> open_threads, closed_threads, sent;

  ASSERT_GT(threads, 0);
  ASSERT_TRUE(cmdUdpInitDriver(&drv, "127.0.0.1:9", CMD_UDP_DEFAULT_PORT));
  // The library's debug lines name each start and stop of the socket layer
  // (socketDeInit prints 1 when the layer was up, 0 when it had stopped).
  ez::logLevel(ez::EZ_LOG_ALL);
  std::string log = captureStdout([&] {
    for (int i = 0; i < cycles; i++)
    {
      bool opened = drv.open(drv.args);
      open_threads.push_back(opened ? procThreadCount() : -1);
      sent.push_back((int)drv.write(drv.args, &byte, 1));
      drv.close(drv.args);
      closed_threads.push_back(procThreadCount());
    }
    drv.close(drv.args);  // a second close does nothing
  });
  ez::logLevel(ez::EZ_LOG_DEFAULT);

  EXPECT_EQ(open_threads, std::vector<int>(cycles, threads)) << "a thread runs while the link is open";
  EXPECT_EQ(closed_threads, std::vector<int>(cycles, threads)) << "a thread outlived the close";
  EXPECT_EQ(sent, std::vector<int>(cycles, 1));
  EXPECT_EQ(countOf(log, "socketInit() : Client"), (size_t)cycles);
  EXPECT_EQ(countOf(log, "socketDeInit(1)"), (size_t)cycles) << log;
  EXPECT_EQ(countOf(log, "socketDeInit(0)"), 0u) << "the socket layer was stopped twice\n"
                                                 << log;
  EXPECT_EQ(countOf(log, "[EZ::ERROR]"), 0u) << log;
}

}
