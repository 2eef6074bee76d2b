/*
 * Runs the UART transport of the packet link against a pseudo-terminal, with the test acting as
 * the device on the master end. Each fixture test binds a channel and rate into driver, hands that
 * record to cmdInit and opens the link with cmdOpen. From there it goes through the packet calls
 * on cmd or straight to the driver's function pointers. The port's path is not part of the
 * binding: it is set on the UART channel, so it must be in place before the link opens.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd.h"
#include "cmd_uart.h"
#include "diag_files.h"
#include "download_run.h"
#include "proc.h"
#include "pty_pair.h"
#include "test_clock.h"
#include "trace.h"
#include "tty_probe.h"
#include "uart.h"
#include "wire_packet.h"

namespace {

// The device end is the master of a pseudo-terminal; the transport opens the slave.
class CmdUartPty : public ::testing::Test
{
 protected:
  pty_pair_t   pty;
  // These refer into pty, so a test that closes master and sets it to -1 changes the very record
  // ptyPairClose gets later.
  int         &master = pty.master;
  int         &slave  = pty.slave;
  std::string &path   = pty.path;
  cmd_driver_t driver;
  cmd_t        cmd;

  void SetUp() override
  {
    alarm(60);  // a driver call that never returns ends the test instead of hanging it
    ASSERT_TRUE(ptyPairOpen(&pty));
    // TearDown passes cmd to cmdClose even when a test stops at an ASSERT before cmdInit, so it
    // must not hold leftover values.
    memset(&driver, 0, sizeof(driver));
    memset(&cmd, 0, sizeof(cmd));
    uartInit();
    setUartPortName(_DEF_UART2, path);
  }

  void TearDown() override
  {
    cmdClose(&cmd);
    uartClose(_DEF_UART2);
    ptyPairClose(&pty);
    // Cancels the pending alarm, which would otherwise run on into a later test and end the whole
    // process.
    alarm(0);
  }

  std::string readMaster(size_t n, unsigned timeout_ms)
  {
    return ptyReadMaster(&pty, n, timeout_ms);
  }

  // Bytes written to the master may take a moment to reach the slave's queue. A failed ASSERT here
  // leaves only this helper: the calling test still runs on.
  void waitQueued(int n)
  {
    ASSERT_GE(ptyWaitQueued(&pty, n, 2000), n);
  }

  // Terminal settings belong to the line, not to a descriptor, so the test's own slave descriptor
  // shows the rate the driver set through its own.
  uint32_t slaveSpeed(void)
  {
    uint32_t ispeed = 0, ospeed = 0;
    ttyGetSpeed(slave, &ispeed, &ospeed);
    return ospeed;
  }
};

TEST(CmdUartInit, BindingFillsOnlyChannelAndBaudAndOpensNothing)
{
  cmd_driver_t driver;
  // Any byte of args that the binding leaves alone still reads 0xA5 afterwards.
  memset(&driver, 0xA5, sizeof(driver.args));
  driver.open = nullptr;

  uartInit();
  uartSetPortName(_DEF_UART2, (char *)"/nonexistent-zov-dir/ttyQ");
  EXPECT_TRUE(cmdUartInitDriver(&driver, _DEF_UART2, 115200));

  // The channel takes only the first byte of word 0, so the word is checked byte by byte: bytes 1
  // to 3 must keep 0xA5.
  const uint8_t *p_word0 = (const uint8_t *)&driver.args[0];
  EXPECT_EQ(p_word0[0], _DEF_UART2);
  EXPECT_EQ(driver.args[1], 115200u);
  // The rest of word 0 and the words after the baud rate are untouched.
  for (int i = 1; i < 4; i++)
  {
    EXPECT_EQ(p_word0[i], 0xA5) << "byte " << i;
  }
  for (int i = 2; i < 32; i++)
  {
    EXPECT_EQ(driver.args[i], 0xA5A5A5A5u) << "word " << i;
  }
  EXPECT_NE(driver.open, nullptr);
  EXPECT_NE(driver.close, nullptr);
  EXPECT_NE(driver.available, nullptr);
  EXPECT_NE(driver.flush, nullptr);
  EXPECT_NE(driver.read, nullptr);
  EXPECT_NE(driver.write, nullptr);
  EXPECT_NE(driver.ioctl, nullptr);
  EXPECT_FALSE(uartIsOpen(_DEF_UART2));

  // The wrong name shows only when the link opens, and prints nothing.
  cmd_t cmd;
  memset(&cmd, 0, sizeof(cmd));
  cmdInit(&cmd, &driver);
  testing::internal::CaptureStdout();
  bool opened = cmdOpen(&cmd);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(opened);
  EXPECT_FALSE(cmd.is_open);
}

TEST_F(CmdUartPty, LinkOpensTheLineAtTheBoundRateAndCloses)
{
  ASSERT_TRUE(cmdUartInitDriver(&driver, _DEF_UART2, 921600));
  cmdInit(&cmd, &driver);
  ASSERT_TRUE(cmdOpen(&cmd));
  EXPECT_TRUE(uartIsOpen(_DEF_UART2));
  EXPECT_EQ(slaveSpeed(), 921600u);

  // Rebinding the same record at another rate and opening again reopens the port.
  ASSERT_TRUE(cmdUartInitDriver(&driver, _DEF_UART2, 250000));
  ASSERT_TRUE(cmdOpen(&cmd));
  EXPECT_EQ(slaveSpeed(), 250000u);
  EXPECT_EQ(uartGetBaud(_DEF_UART2), 250000u);

  EXPECT_TRUE(cmdClose(&cmd));
  EXPECT_FALSE(uartIsOpen(_DEF_UART2));
  EXPECT_FALSE(cmdClose(&cmd));  // nothing left to close
}

TEST_F(CmdUartPty, IoctlAcceptsEveryCodeAndChangesNothing)
{
  ASSERT_TRUE(cmdUartInitDriver(&driver, _DEF_UART2, 115200));
  cmdInit(&cmd, &driver);
  ASSERT_TRUE(cmdOpen(&cmd));
  cmd_driver_t copy = driver;

  uint8_t data[4] = {1, 2, 3, 4};
  // Even arbitrary codes give true, so the result alone does not show that a code was acted on.
  // The hang-up test therefore also checks the field it gets back.
  for (uint32_t ctl : {0u, 1u, 0x1234u, 0xFFFFFFFFu})
  {
    EXPECT_TRUE(driver.ioctl(ctl, data, sizeof(data)));
    EXPECT_TRUE(driver.ioctl(ctl, nullptr, 0));
  }
  EXPECT_EQ(memcmp(copy.args, driver.args, sizeof(copy.args)), 0);
  EXPECT_TRUE(uartIsOpen(_DEF_UART2));
  EXPECT_EQ(slaveSpeed(), 115200u);
  EXPECT_EQ(data[0], 1);
}

TEST_F(CmdUartPty, OpenDrainsWhatTheDeviceSentBefore)
{
  ASSERT_EQ(write(master, "stale bytes", 11), 11);
  ASSERT_TRUE(cmdUartInitDriver(&driver, _DEF_UART2, 115200));
  cmdInit(&cmd, &driver);
  ASSERT_TRUE(cmdOpen(&cmd));
  // The test calls no flush itself; emptying the line is left to cmdOpen.
  EXPECT_EQ(driver.available(driver.args), 0u);
}

TEST_F(CmdUartPty, RequestGoesOutWholeAndTheAnswerComesBackByteByByte)
{
  ASSERT_TRUE(cmdUartInitDriver(&driver, _DEF_UART2, 115200));
  cmdInit(&cmd, &driver);
  ASSERT_TRUE(cmdOpen(&cmd));

  // A terminal with output processing could rewrite the last byte, sending 0x0A as 0x0D 0x0A, and
  // the comparison would fail.
  uint8_t req[5] = {0x10, 0x02, 0x03, 0x0D, 0x0A};
  ASSERT_TRUE(cmdSendCmd(&cmd, 0x0003, req, sizeof(req)));
  std::string expected = wirePacketText(PKT_TYPE_CMD, 0x0003, 0, std::string((char *)req, sizeof(req)));
  EXPECT_EQ(readMaster(expected.size(), 2000), expected);

  // Without raw mode, 0x11, 0x13 and 0x03 could be taken as flow control and interrupt characters.
  // A zero byte added to this literal would cut the payload short there.
  std::string resp = wirePacketText(PKT_TYPE_RESP, 0x0003, 0x0007, "\x11\x13\x03\xFF");
  ASSERT_EQ(write(master, resp.data(), resp.size()), (ssize_t)resp.size());
  bool     done  = false;
  unsigned start = nowMs();
  while (!done && nowMs() - start < 2000)
  {
    done = cmdReceivePacket(&cmd);
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(cmd.packet.type, PKT_TYPE_RESP);
  EXPECT_EQ(cmd.packet.cmd, 0x0003);
  EXPECT_EQ(cmd.packet.err_code, 0x0007);
  ASSERT_EQ(cmd.packet.length, 4);
  EXPECT_EQ(std::string((char *)cmd.packet.data, 4), "\x11\x13\x03\xFF");
}

TEST_F(CmdUartPty, AnswerLeftOverFromEarlierIsDroppedBeforeTheRequest)
{
  ASSERT_TRUE(cmdUartInitDriver(&driver, _DEF_UART2, 115200));
  cmdInit(&cmd, &driver);
  ASSERT_TRUE(cmdOpen(&cmd));

  // A late answer to an earlier request already waits on the line.
  std::string stale = wirePacketText(PKT_TYPE_RESP, 0x0001, 0x0005, "old");
  ASSERT_EQ(write(master, stale.data(), stale.size()), (ssize_t)stale.size());
  // Without this wait the old answer could arrive after the drop, and the test would prove nothing
  // about waiting bytes.
  waitQueued((int)stale.size());

  // The device answers the new request only once it has read all of it.
  std::string request = wirePacketText(PKT_TYPE_CMD, 0x0002, 0, "");
  std::string answer  = wirePacketText(PKT_TYPE_RESP, 0x0002, 0x0000, "new");
  std::string seen;
  // cmdSendCmdRxResp blocks, so the device needs its own thread. On a wrong request it stays
  // silent and the exchange times out. seen may be read only after the join.
  std::thread device([&]() {
    seen = readMaster(request.size(), 3000);
    if (seen == request)
    {
      (void)!write(master, answer.data(), answer.size());
    }
  });

  EXPECT_TRUE(cmdSendCmdRxResp(&cmd, 0x0002, nullptr, 0, 2000));
  device.join();
  EXPECT_EQ(seen, request);
  EXPECT_EQ(cmd.packet.err_code, 0x0000);
  EXPECT_EQ(cmd.packet.cmd, 0x0002);
  ASSERT_EQ(cmd.packet.length, 3);
  EXPECT_EQ(std::string((char *)cmd.packet.data, 3), "new");
}

// With the trace on, a flush counts what it throws away: the bytes the
// system held and those that came while it read them off.
TEST_F(CmdUartPty, TracedFlushCountsTheBytesItDrops)
{
  // Hides the fixture's path, which names the slave terminal.
  std::string path = tempDir() + "/uart-flush.trace";
  ASSERT_TRUE(cmdUartInitDriver(&driver, _DEF_UART2, 115200));
  cmdInit(&cmd, &driver);
  ASSERT_TRUE(cmdOpen(&cmd));
  FILE *trace_fp = fopen(path.c_str(), "wb");
  ASSERT_NE(trace_fp, nullptr);
  // Tracing starts after cmdOpen, so opening adds nothing to the single line expected below.
  traceOpen(trace_fp, false);

  driver.flush(driver.args);  // nothing there: no line
  ASSERT_EQ(write(master, "stale bytes", 11), 11);
  waitQueued(11);
  driver.flush(driver.args);
  EXPECT_EQ(driver.available(driver.args), 0u);
  traceClose();

  // With the trace closed, a flush still drops the bytes but writes no line, so the count stays at
  // one.
  ASSERT_EQ(write(master, "untraced", 8), 8);
  waitQueued(8);
  driver.flush(driver.args);
  EXPECT_EQ(driver.available(driver.args), 0u);

  std::vector<trace_line_t> lines = diagReadTrace(downReadFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "flush discarded 11 bytes");
}

TEST_F(CmdUartPty, SilentDeviceEndsInATimeOut)
{
  ASSERT_TRUE(cmdUartInitDriver(&driver, _DEF_UART2, 115200));
  cmdInit(&cmd, &driver);
  ASSERT_TRUE(cmdOpen(&cmd));

  unsigned start = nowMs();
  // A time-out also returns true; only err_code tells it from an answer.
  EXPECT_TRUE(cmdSendCmdRxResp(&cmd, 0x0000, nullptr, 0, 100));
  EXPECT_EQ(cmd.packet.err_code, ERR_CMD_RX_TIMEOUT);
  EXPECT_LT(nowMs() - start, 3000u);
}

// A device that hangs up (its end of the line closed, an adapter pulled)
// ends the exchange at once with the time-out's code, mid-wait or before it.
TEST_F(CmdUartPty, DeviceThatHangsUpEndsTheExchangeAtOnce)
{
  ASSERT_TRUE(cmdUartInitDriver(&driver, _DEF_UART2, 115200));
  cmdInit(&cmd, &driver);
  ASSERT_TRUE(cmdOpen(&cmd));

  // is_lost starts as the opposite of the expected answer, here and after the hang-up, so a call
  // that leaves it alone fails the check.
  cmd_link_state_t state = {driver.args, true};
  ASSERT_TRUE(driver.ioctl(CMD_CTL_LINK_STATE, &state, sizeof(state)));
  EXPECT_FALSE(state.is_lost);

  std::thread device([this]() {
    usleep(200000);
    close(master);
    master = -1;
  });
  unsigned    start = nowMs();
  EXPECT_TRUE(cmdSendCmdRxResp(&cmd, 0x0000, nullptr, 0, 5000));
  unsigned spent = nowMs() - start;
  device.join();
  EXPECT_EQ(cmd.packet.err_code, ERR_CMD_RX_TIMEOUT);
  // The clock starts after the thread does, so spent can fall slightly below the 200 ms sleep.
  EXPECT_GE(spent, 150u);
  EXPECT_LT(spent, 2000u) << "the exchange waited for a device that is gone";

  state.is_lost = false;
  ASSERT_TRUE(driver.ioctl(CMD_CTL_LINK_STATE, &state, sizeof(state)));
  EXPECT_TRUE(state.is_lost);

  start = nowMs();
  EXPECT_TRUE(cmdSendCmdRxResp(&cmd, 0x0001, nullptr, 0, 5000));
  EXPECT_EQ(cmd.packet.err_code, ERR_CMD_RX_TIMEOUT);
  // The line is already lost here, so the code alone would not rule out a full 5000 ms wait; the
  // elapsed time does.
  EXPECT_LT(nowMs() - start, 500u);
}

}  // namespace
