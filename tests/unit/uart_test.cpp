#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bsp.h"
#include "capture.h"
#include "proc.h"
#include "pty_pair.h"
#include "test_clock.h"
#include "tty_probe.h"
#include "uart.h"

namespace {

// Polls until a byte is fetched, for at most timeout_ms.
bool waitAvailable(uint8_t ch, unsigned timeout_ms)
{
  unsigned start = nowMs();
  while (nowMs() - start < timeout_ms)
  {
    if (uartAvailable(ch) == 1)
    {
      return true;
    }
  }
  return false;
}

// Whether another program could take the port's lock right now.
bool canLock(const std::string &path)
{
  return portLockRefusal(path).empty();
}

// A pseudo-terminal pair: the driver opens the slave by its path, the test
// plays the device on the master. The test's own slave descriptor keeps the
// terminal alive between the driver's opens and lets it read the settings.
class UartPty : public ::testing::Test
{
 protected:
  pty_pair_t   pty;
  int         &master = pty.master;
  int         &slave  = pty.slave;
  std::string &path   = pty.path;

  void SetUp() override
  {
    alarm(60);  // a driver call that never returns ends the test instead of hanging it
    ASSERT_TRUE(ptyPairOpen(&pty));
    uartInit();
    setUartPortName(1, path);
  }

  void TearDown() override
  {
    uartClose(1);
    ptyPairClose(&pty);
    alarm(0);
  }

  void writeMaster(const std::string &bytes)
  {
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }

  // What the driver sent, up to n bytes, waiting at most timeout_ms.
  std::string readMaster(size_t n, unsigned timeout_ms)
  {
    return ptyReadMaster(&pty, n, timeout_ms);
  }

  // The device received exactly these bytes, and nothing after them.
  void expectMasterGets(const std::string &expected)
  {
    EXPECT_EQ(readMaster(expected.size(), 2000), expected);
    EXPECT_EQ(readMaster(1, 50), "");
  }

  // Waits until n bytes sent by the master sit in the slave's input queue.
  void waitQueued(int n)
  {
    int queued = ptyWaitQueued(&pty, n, 2000);
    ASSERT_GE(queued, n) << "only " << queued << " of " << n << " bytes arrived";
  }
};

TEST_F(UartPty, LineIsRaw8N1WithoutFlowControlAtEveryRate)
{
  struct termios tio;

  // Start from a line set up for something else entirely.
  ASSERT_EQ(tcgetattr(slave, &tio), 0);
  tio.c_cflag = (tio.c_cflag & ~(tcflag_t)CSIZE) | CS7 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL;
  tio.c_iflag |= IXON | IXOFF | IXANY | ICRNL | INPCK | ISTRIP | BRKINT;
  tio.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  tio.c_oflag |= OPOST | ONLCR;
  tio.c_cc[VMIN] = 1;
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &tio), 0);

  // Every open after the first also closes the channel: a handle left open
  // would keep its lock and make the next open fail.
  const uint32_t rates[] = {9600, 115200, 921600, 1000000, 2000000, 250000, 31250, 19200};
  for (uint32_t rate : rates)
  {
    SCOPED_TRACE(rate);
    ASSERT_TRUE(uartOpen(1, rate));
    EXPECT_TRUE(uartIsOpen(1));
    EXPECT_EQ(uartGetBaud(1), rate);

    ASSERT_EQ(tcgetattr(slave, &tio), 0);
    EXPECT_EQ(tio.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), (tcflag_t)(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | BRKINT | PARMRK), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);

    uint32_t ispeed = 0, ospeed = 0;
    ASSERT_TRUE(ttyGetSpeed(slave, &ispeed, &ospeed));
    EXPECT_EQ(ospeed, rate);
    EXPECT_EQ(ispeed, rate);
  }
}

TEST_F(UartPty, CloseGivesThePortItsOwnSettingsBack)
{
  struct termios before, during, after;

  // A terminal's settings (canonical, echo, hang-up on close) at a rate
  // the tool never uses.
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  before.c_lflag |= ICANON | ECHO | ISIG;
  before.c_iflag |= ICRNL | IXON;
  before.c_oflag |= OPOST | ONLCR;
  before.c_cflag |= HUPCL;
  cfsetspeed(&before, B4800);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(slave, &before), 0);

  ASSERT_TRUE(uartOpen(1, 921600));
  ASSERT_EQ(tcgetattr(slave, &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  ASSERT_TRUE(uartOpen(1, 250000));  // a reopen gives back the user's settings, not the last run's
  ASSERT_TRUE(uartClose(1));

  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(0, memcmp(after.c_cc, before.c_cc, sizeof(after.c_cc)));
  uint32_t ispeed = 0, ospeed = 0;
  ASSERT_TRUE(ttyGetSpeed(slave, &ispeed, &ospeed));
  EXPECT_EQ(ospeed, 4800u);
  EXPECT_EQ(ispeed, 4800u);
}

TEST_F(UartPty, EveryByteValuePassesUnchangedBothWays)
{
  std::string all;
  for (int i = 0; i < 256; i++)
  {
    all.push_back((char)i);  // includes ^C, XON/XOFF, CR, LF, DEL
  }
  ASSERT_TRUE(uartOpen(1, 115200));

  writeMaster(all);
  std::string got;
  while (got.size() < all.size() && waitAvailable(1, 1000))
  {
    got.push_back((char)uartRead(1));
  }
  EXPECT_EQ(got, all);

  EXPECT_EQ(uartWrite(1, (uint8_t *)all.data(), (uint32_t)all.size()), all.size());
  expectMasterGets(all);
}

TEST_F(UartPty, PollTakesOneByteAndReadRepeatsIt)
{
  ASSERT_TRUE(uartOpen(1, 115200));
  EXPECT_EQ(uartAvailable(1), 0u);

  writeMaster("AB");
  ASSERT_TRUE(waitAvailable(1, 1000));
  EXPECT_EQ(uartRead(1), 'A');
  EXPECT_EQ(uartRead(1), 'A');  // the device is not touched by a read

  ASSERT_TRUE(waitAvailable(1, 1000));
  EXPECT_EQ(uartRead(1), 'B');
  EXPECT_EQ(uartAvailable(1), 0u);
  EXPECT_EQ(uartRead(1), 'B');  // an empty poll keeps the last byte

  // Two polls without a read between them: the first byte is lost.
  writeMaster("XY");
  waitQueued(2);
  EXPECT_EQ(uartAvailable(1), 1u);
  EXPECT_EQ(uartAvailable(1), 1u);
  EXPECT_EQ(uartRead(1), 'Y');
  EXPECT_EQ(uartAvailable(1), 0u);
}

TEST_F(UartPty, PollOfAQuietLineWaitsOnlyAboutAMillisecond)
{
  ASSERT_TRUE(uartOpen(1, 115200));

  // 100 empty polls; a wait in tenths of a second would take 10 s.
  unsigned start = nowMs();
  for (int i = 0; i < 100; i++)
  {
    EXPECT_EQ(uartAvailable(1), 0u);
  }
  EXPECT_LT(nowMs() - start, 3000u);
}

// The wait ends when a byte comes, not on a clock: a byte written while
// it sleeps ends a long wait early, and a quiet line keeps it the whole time.
TEST_F(UartPty, WaitEndsWhenAByteArrivesOrItsTimePasses)
{
  // clang-format off
  struct { const char *name; int write_after_ms; uint32_t wait_ms; bool got; unsigned min_ms; unsigned max_ms; } cases[] = {
      {"byte already there", 0, 0, true, 0, 1000},
      {"byte while waiting", 100, 10000, true, 90, 5000},
      {"quiet line", -1, 150, false, 150, 5000},
  };
  // clang-format on
  ASSERT_TRUE(uartOpen(1, 115200));
  for (const auto &c : cases)
  {
    if (c.write_after_ms == 0)
    {
      writeMaster("W");
      waitQueued(1);
    }
    std::thread writer([&]() {
      if (c.write_after_ms > 0)
      {
        usleep((useconds_t)c.write_after_ms * 1000U);
        writeMaster("W");
      }
    });
    unsigned    start = nowMs();
    bool        got   = uartWait(1, c.wait_ms * 1000U);
    unsigned    spent = nowMs() - start;
    writer.join();
    EXPECT_EQ(got, c.got) << c.name;
    EXPECT_GE(spent, c.min_ms) << c.name;
    EXPECT_LT(spent, c.max_ms) << c.name;
    if (c.got)
    {
      EXPECT_EQ(uartAvailable(1), 1u) << c.name;
      EXPECT_EQ(uartRead(1), 'W') << c.name;
    }
    EXPECT_EQ(uartAvailable(1), 0u) << c.name;
  }
}

// Opens a fresh port with a byte waiting and reads without polling first.
void readBeforePollExits(void)
{
  int  master, slave;
  char name[128];
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || ttyname_r(slave, name, sizeof(name)) != 0)
  {
    _exit(2);
  }
  if (write(master, "Q", 1) != 1)
  {
    _exit(2);
  }
  uartInit();
  uartSetPortName(1, name);
  if (!uartOpen(1, 115200))
  {
    _exit(3);
  }
  _exit(uartRead(1) == 0 ? 0 : 1);
}

TEST(UartRead, BeforeAnyPollReadGivesZero)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no byte fetched yet
  EXPECT_EXIT(readBeforePollExits(), ::testing::ExitedWithCode(0), "");
}

TEST_F(UartPty, WholePacketReachesTheDevice)
{
  std::string pkt;
  for (int i = 0; i < 2058; i++)
  {
    pkt.push_back((char)(i * 7 + 3));
  }
  ASSERT_TRUE(uartOpen(1, 921600));
  EXPECT_EQ(uartWrite(1, (uint8_t *)pkt.data(), (uint32_t)pkt.size()), pkt.size());
  expectMasterGets(pkt);
}

TEST_F(UartPty, WriteToADeviceThatStopsReadingGivesUpWithTheShortCount)
{
  // Nobody reads the master: the terminal's buffers fill and stay full.
  std::vector<uint8_t> big(256 * 1024, 0x55);
  ASSERT_TRUE(uartOpen(1, 4000000));

  unsigned start = nowMs();
  uint32_t sent  = uartWrite(1, big.data(), (uint32_t)big.size());
  unsigned spent = nowMs() - start;

  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, big.size());
  EXPECT_LT(spent, 20000u);
}

// A line that stops taking bytes for a moment (a busy device, a USB
// adapter's full queue) is waited for: a write gives up only a second past
// its line time.
TEST_F(UartPty, WriteWaitsOutAShortStall)
{
  std::string pkt(1024, 'w');
  ASSERT_TRUE(uartOpen(1, 921600));
  ASSERT_EQ(tcflow(slave, TCOOFF), 0);
  std::thread resume([&]() {
    usleep(400 * 1000);
    tcflow(slave, TCOON);
  });
  uint32_t    sent = uartWrite(1, (uint8_t *)pkt.data(), (uint32_t)pkt.size());
  resume.join();
  EXPECT_EQ(sent, pkt.size());
  expectMasterGets(pkt);
}

// In a fresh process, since an interrupt request cannot be taken back:
// exits 0 when a stalled write ends soon after the request with a short count.
void writeEndsOnInterruptExits(void)
{
  alarm(10);  // a write that ignores the request must fail, not hang the test
  int  master, slave;
  char name[128];
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || ttyname_r(slave, name, sizeof(name)) != 0)
  {
    _exit(2);
  }
  uartInit();
  uartSetPortName(1, name);
  if (!uartOpen(1, 9600))  // at 9600 baud the write's own limit is minutes away
  {
    _exit(3);
  }
  std::thread          interrupter([]() {
    usleep(200000);
    bspRequestAbort();
  });
  std::vector<uint8_t> big(256 * 1024, 0x55);
  unsigned             start = nowMs();
  uint32_t             sent  = uartWrite(1, big.data(), (uint32_t)big.size());
  unsigned             spent = nowMs() - start;
  interrupter.join();
  _exit(sent > 0 && sent < big.size() && spent < 5000 ? 0 : 1);
}

// Exits 0 when a console read waiting for a key ends on an interrupt request.
void consoleReadEndsOnInterruptExits(void)
{
  alarm(10);
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || dup2(slave, STDIN_FILENO) < 0)
  {
    _exit(2);
  }
  uartInit();
  uartOpen(0, 115200);
  std::thread interrupter([]() {
    usleep(200000);
    bspRequestAbort();
  });
  unsigned    start = nowMs();
  uint8_t     code  = uartRead(0);  // nobody types on the terminal
  unsigned    spent = nowMs() - start;
  interrupter.join();
  _exit(code == 0 && spent < 5000 ? 0 : 1);
}

// Exits 0 when waits of 20 s on a quiet serial line, on a console where
// nobody types, on a closed channel and in delay() all end soon after an
// interrupt request, and end at once once it is made.
void waitsEndOnInterruptExits(void)
{
  alarm(30);
  int  master, slave;
  char name[128];
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || ttyname_r(slave, name, sizeof(name)) != 0 ||
      dup2(slave, STDIN_FILENO) < 0)
  {
    _exit(2);
  }
  uartInit();
  uartSetPortName(1, name);
  if (!uartOpen(1, 115200) || !uartOpen(0, 115200))
  {
    _exit(3);
  }
  std::vector<std::function<void()>> waits = {
    []() { uartWait(1, 20000000U); },
    []() { uartWait(0, 20000000U); },
    []() { uartWait(5, 20000000U); },
    []() { delay(20000); },
    []() { bspWaitAbort(20000000U); },
  };
  std::thread interrupter([]() {
    usleep(200000);
    bspRequestAbort();
  });
  unsigned    start = nowMs();
  waits[0]();
  unsigned first = nowMs() - start;
  interrupter.join();
  for (auto &wait : waits)
  {
    wait();
  }
  unsigned spent = nowMs() - start;
  _exit(first >= 150 && spent < 5000 && bspWaitAbort(20000000U) ? 0 : 1);
}

TEST(UartInterrupt, WaitsEndOnAnInterruptRequest)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(writeEndsOnInterruptExits(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(consoleReadEndsOnInterruptExits(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(waitsEndOnInterruptExits(), ::testing::ExitedWithCode(0), "");
}

TEST_F(UartPty, FlushDropsEverythingPendingAndKeepsWhatComesLater)
{
  ASSERT_TRUE(uartOpen(1, 115200));
  writeMaster(std::string(1000, 'p'));
  waitQueued(1000);

  EXPECT_TRUE(uartFlush(1));
  EXPECT_EQ(uartAvailable(1), 0u);

  writeMaster("n");
  ASSERT_TRUE(waitAvailable(1, 1000));
  EXPECT_EQ(uartRead(1), 'n');
}

TEST_F(UartPty, FlushEndsOnALineThatNeverStopsSending)
{
  std::atomic<bool> stop{false};
  ASSERT_TRUE(uartOpen(1, 2000000));

  std::thread sender([&]() {
    const std::string chunk(512, 'z');
    while (!stop.load())
    {
      if (write(master, chunk.data(), chunk.size()) < 0)
      {
        struct pollfd pfd = {master, POLLOUT, 0};
        poll(&pfd, 1, 5);
      }
    }
  });
  waitQueued(512);

  for (int i = 0; i < 3; i++)
  {
    unsigned start = nowMs();
    EXPECT_TRUE(uartFlush(1));
    EXPECT_LT(nowMs() - start, 500u);
  }
  // Also on a test's clock: the cap is measured on the tool's one clock,
  // here one that jumps 5 ms at every reading.
  static std::atomic<uint32_t> readings;
  readings = 0;
  bspSetClockSource([]() -> uint64_t { return (uint64_t)(readings++) * 5000U; });
  unsigned start = nowMs();
  EXPECT_TRUE(uartFlush(1));
  EXPECT_LT(nowMs() - start, 500u);
  bspSetClockSource(nullptr);
  EXPECT_GE(readings.load(), 1u);
  stop.store(true);
  sender.join();
}

struct open_failure_t
{
  const char *what;
  std::string path;  // empty: the test's pseudo-terminal
  uint32_t    baud;
  const char *out;   // exact standard output
  const char *call;  // what the error stream names as the failing call
};

TEST_F(UartPty, FailedOpensPrintTheirLinesAndLeaveNothingOpen)
{
  const open_failure_t cases[] = {
    {"not a terminal", "/dev/null", 115200, "Error GetCommState\n", "tcgetattr"},
    {"regular file", writeTempFile("image.bin", std::string(64, 'x')), 115200, "Error GetCommState\n", "tcgetattr"},
    {"baud rate 0", "", 0, "SetCommState err: 22\n", "baud rate 0"},
    {"missing path", "/nonexistent-zov-dir/ttyZ9", 115200, "", "open"},
    {"missing name under /dev", "zov-no-such-tty", 115200, "", "open"},
    {"directory", "/tmp", 115200, "", "open"},
  };

  for (const open_failure_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::string dev = c.path.empty() ? path : c.path;
    std::string out;
    bool        ok = true;

    uartInit();
    setUartPortName(1, dev);
    std::string err = captureStderr([&]() { out = captureStdout([&]() { ok = uartOpen(1, c.baud); }); });
    EXPECT_EQ(out, c.out);
    EXPECT_NE(err.find(std::string(uartGetPortName(1)) + ": " + c.call + ": "), std::string::npos) << err;
    EXPECT_FALSE(ok);
    EXPECT_FALSE(uartIsOpen(1));
    EXPECT_EQ(uartGetBaud(1), c.baud);  // stored even when the open fails
    EXPECT_EQ(uartAvailable(1), 0u);
    EXPECT_EQ(uartWrite(1, (uint8_t *)"x", 1), 0u);
    EXPECT_FALSE(uartClose(1));
    if (access(uartGetPortName(1), F_OK) == 0 && c.path != "/tmp")
    {
      EXPECT_TRUE(canLock(uartGetPortName(1)));  // the device was closed again
    }
  }
}

TEST_F(UartPty, OpenWithoutAPathFailsSilently)
{
  bool ok = true;

  ASSERT_TRUE(uartOpen(1, 115200));
  uartInit();  // forgets the path stored by the fixture
  EXPECT_FALSE(uartIsOpen(1));
  EXPECT_TRUE(canLock(path));  // and lets go of the port it had open
  EXPECT_EQ(captureStdout([&]() { ok = uartOpen(1, 115200); }), "");
  EXPECT_FALSE(ok);
}

TEST_F(UartPty, FailedReopenLeavesTheChannelClosed)
{
  bool ok = true;

  ASSERT_TRUE(uartOpen(1, 115200));
  EXPECT_EQ(captureStdout([&]() { ok = uartOpen(1, 0); }), "SetCommState err: 22\n");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(uartIsOpen(1));
  EXPECT_TRUE(canLock(path));
}

TEST_F(UartPty, PortHeldByAnotherProgramIsRefusedAndHeldWhileOpen)
{
  bool ok    = true;
  int  other = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(captureStdout([&]() { ok = uartOpen(1, 115200); }), "");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(uartIsOpen(1));
  close(other);

  ASSERT_TRUE(uartOpen(1, 115200));
  EXPECT_EQ(ttyGetExclusive(slave), 1);
  EXPECT_FALSE(canLock(path));

  EXPECT_TRUE(uartClose(1));
  EXPECT_FALSE(uartClose(1));
  EXPECT_EQ(ttyGetExclusive(slave), 0);  // not left behind on the device
  EXPECT_TRUE(canLock(path));
}

TEST_F(UartPty, PortOpenedOnDescriptorZeroWorks)
{
  // With standard input closed the port gets descriptor 0.
  int saved = dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  close(STDIN_FILENO);

  bool        opened = uartOpen(1, 115200);
  struct stat st_zero, st_port;
  bool        on_zero = fstat(STDIN_FILENO, &st_zero) == 0 && stat(path.c_str(), &st_port) == 0 &&
                 st_zero.st_rdev == st_port.st_rdev;

  uint32_t    sent = opened ? uartWrite(1, (uint8_t *)"hi", 2) : 0;
  std::string got  = readMaster(2, 1000);
  writeMaster("k");
  bool    fetched   = waitAvailable(1, 1000);
  uint8_t key       = uartRead(1);
  bool    closed    = uartClose(1);
  bool    zero_free = fcntl(STDIN_FILENO, F_GETFD) < 0;

  dup2(saved, STDIN_FILENO);
  close(saved);

  ASSERT_TRUE(opened);
  EXPECT_TRUE(on_zero);
  EXPECT_EQ(sent, 2u);
  EXPECT_EQ(got, "hi");
  EXPECT_TRUE(fetched);
  EXPECT_EQ(key, 'k');
  EXPECT_TRUE(closed);
  EXPECT_TRUE(zero_free);
}

double processSeconds(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

TEST_F(UartPty, DeviceThatHangsUpIsLostAndWaitingOnItCostsNoProcessorTime)
{
  ASSERT_TRUE(uartOpen(1, 115200));
  EXPECT_FALSE(uartIsLost(1));
  EXPECT_EQ(uartAvailable(1), 0u);
  EXPECT_FALSE(uartIsLost(1)) << "a quiet line is not a lost one";

  close(master);  // the other end goes away, as an unplugged adapter does
  master = -1;

  // A hung-up line reads as empty yet polls readable at once: a caller
  // that polls and waits, as the link does, would keep a core busy if the
  // wait ended at once on it.
  unsigned start = nowMs();
  double   cpu0  = processSeconds();
  int      polls = 0;
  while (nowMs() - start < 300)
  {
    EXPECT_EQ(uartAvailable(1), 0u);
    EXPECT_FALSE(uartWait(1, 1000));
    polls++;
  }
  double cpu = processSeconds() - cpu0;
  EXPECT_TRUE(uartIsLost(1));
  // A wait that ends at once spins: tens of thousands of polls and the whole
  // core. Each wait that sleeps its millisecond allows one poll a millisecond
  // at most; a sanitized build on a loaded machine spends a tenth of a core
  // on those polls alone, so the processor bound only tells a spin apart.
  EXPECT_LE(polls, 400) << "the wait on a hung-up line ended without sleeping";
  EXPECT_LT(cpu, 0.3 * 0.5) << polls << " polls";

  EXPECT_EQ(uartWrite(1, (uint8_t *)"abc", 3), 0u);
  EXPECT_TRUE(uartFlush(1));
  EXPECT_TRUE(uartClose(1));
  EXPECT_FALSE(uartIsLost(1));
}

TEST_F(UartPty, PrintfCutsTextAt255Bytes)
{
  ASSERT_TRUE(uartOpen(1, 115200));

  EXPECT_EQ(uartPrintf(1, "n=%d;", 42), 5u);
  expectMasterGets("n=42;");

  std::string text(300, 'L');
  text[254] = 'E';
  EXPECT_EQ(uartPrintf(1, "%s", text.c_str()), 255u);
  expectMasterGets(text.substr(0, 255));
}

TEST(UartChannels, ChannelsBeyondTheTwoDoNothing)
{
  uartInit();
  setUartPortName(1, "/dev/zov-keep");
  for (uint8_t ch : {2, 3, 200})
  {
    SCOPED_TRACE((int)ch);
    setUartPortName(ch, "/dev/null");
    EXPECT_STREQ(uartGetPortName(ch), "");
    EXPECT_FALSE(uartOpen(ch, 115200));
    EXPECT_FALSE(uartOpenPort(ch, (char *)"/dev/null", 115200));
    EXPECT_FALSE(uartIsOpen(ch));
    EXPECT_EQ(uartAvailable(ch), 0u);
    EXPECT_EQ(uartRead(ch), 0);
    EXPECT_EQ(uartWrite(ch, (uint8_t *)"x", 1), 0u);
    EXPECT_EQ(uartPrintf(ch, "x"), 0u);
    EXPECT_TRUE(uartFlush(ch));
    EXPECT_FALSE(uartClose(ch));
    EXPECT_EQ(uartGetBaud(ch), 0u);
  }
  EXPECT_STREQ(uartGetPortName(1), "/dev/zov-keep");
}

TEST(UartPortName, NamesBecomeDevicePathsAndNeverOverrunTheField)
{
  uartInit();
  setUartPortName(1, "ttyUSB0");
  EXPECT_STREQ(uartGetPortName(1), "/dev/ttyUSB0");
  setUartPortName(1, "/dev/pts/7");
  EXPECT_STREQ(uartGetPortName(1), "/dev/pts/7");

  // "/dev/" and 250 characters and the terminator fill the 256 bytes exactly.
  std::string fits(250, 'a');
  setUartPortName(1, fits);
  EXPECT_EQ(std::string(uartGetPortName(1)), "/dev/" + fits);

  // One more would have to be cut, and a cut path may name another device.
  for (const std::string &name : {std::string(251, 'b'), "/" + std::string(400, 'c')})
  {
    bool ok = true;
    setUartPortName(1, name);
    EXPECT_STREQ(uartGetPortName(1), "");
    EXPECT_EQ(captureStdout([&]() { ok = uartOpen(1, 115200); }), "");
    EXPECT_FALSE(ok);
  }
}

// Console: each case runs in a child process whose standard input is given,
// so the test's own terminal is never touched. The child reports in lines.
// A forked copy of this process running body; what body writes to its
// report stream reads as the child's standard output (procReadLine), and
// procWait ends it.
proc_t childStart(int in_fd, bool make_ctty, const std::function<void(FILE *)> &body)
{
  proc_t c;
  int    p[2];

  if (pipe2(p, O_CLOEXEC) != 0)
  {
    return c;
  }
  c.pid = fork();
  if (c.pid == 0)
  {
    close(p[0]);
    if (make_ctty)
    {
      setsid();
      ioctl(in_fd, TIOCSCTTY, 0);
    }
    if (in_fd >= 0)
    {
      dup2(in_fd, STDIN_FILENO);
    }
    else
    {
      close(STDIN_FILENO);
    }
    alarm(20);  // a stuck child ends itself
    FILE *report = fdopen(p[1], "w");
    setvbuf(report, nullptr, _IONBF, 0);
    body(report);
    _exit(0);
  }
  close(p[1]);
  c.out_fd = p[0];
  return c;
}

// Polls the console for a key for at most timeout_ms.
bool childWaitKey(unsigned timeout_ms)
{
  unsigned start = nowMs();
  while (nowMs() - start < timeout_ms)
  {
    if (uartAvailable(0) == 1)
    {
      return true;
    }
    usleep(1000);
  }
  return false;
}

volatile sig_atomic_t child_sigint = 0;

void childOnSigint(int)
{
  child_sigint = 1;
}

TEST(UartConsole, TerminalKeysWithoutEchoCtrlCStaysASignalAndTheTerminalIsRestored)
{
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  struct termios before;
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);
  ASSERT_TRUE(before.c_lflag & ECHO);

  // A whole line typed before the console opens is not a key press yet.
  ASSERT_EQ(write(master, "q\n", 2), 2);

  proc_t c = childStart(slave, true, [](FILE *report) {
    struct sigaction sa = {};
    sa.sa_handler       = childOnSigint;
    sigaction(SIGINT, &sa, nullptr);
    struct termios orig, now;
    tcgetattr(STDIN_FILENO, &orig);

    uartInit();
    usleep(50000);
    fprintf(report, "closed=%u\n", uartAvailable(0));

    uartOpen(0, 921600);
    uartOpen(0, 9600);  // a second open must not save our own settings
    tcgetattr(STDIN_FILENO, &now);
    fprintf(report, "icanon=%d echo=%d isig=%d opost=%d vmin=%d baud=%u\n", !!(now.c_lflag & ICANON),
            !!(now.c_lflag & ECHO), !!(now.c_lflag & ISIG), !!(now.c_oflag & OPOST), now.c_cc[VMIN],
            uartGetBaud(0));
    uartFlush(0);  // the line typed earlier
    fprintf(report, "ready\n");

    bool     key   = childWaitKey(5000);
    uint32_t again = uartAvailable(0);  // a poll consumes nothing
    uint8_t  code  = uartRead(0);
    fprintf(report, "key=%d again=%u code=%c after=%u\n", key, again, code, uartAvailable(0));

    unsigned start = nowMs();
    while (!child_sigint && nowMs() - start < 5000)
    {
      usleep(1000);
    }
    fprintf(report, "sigint=%d avail=%u\n", (int)child_sigint, uartAvailable(0));

    bool closed = uartClose(0);
    tcgetattr(STDIN_FILENO, &now);
    fprintf(report, "close=%d restored=%d avail=%u\n", closed, ttySameSettings(orig, now), uartAvailable(0));
  });
  ASSERT_GT(c.pid, 0);

  std::string line;
  ASSERT_TRUE(procReadLine(&c, &line, 5000));
  EXPECT_EQ(line, "closed=0");
  ASSERT_TRUE(procReadLine(&c, &line, 5000));
  EXPECT_EQ(line, "icanon=0 echo=0 isig=1 opost=1 vmin=0 baud=0");
  ASSERT_TRUE(procReadLine(&c, &line, 5000));
  ASSERT_EQ(line, "ready");

  // Drop what the terminal echoed in its earlier mode, then type one key.
  char junk[256];
  fcntl(master, F_SETFL, O_NONBLOCK);
  while (read(master, junk, sizeof(junk)) > 0)
  {
  }
  ASSERT_EQ(write(master, "x", 1), 1);
  ASSERT_TRUE(procReadLine(&c, &line, 5000));
  EXPECT_EQ(line, "key=1 again=1 code=x after=0");

  struct pollfd pfd = {master, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 200), 0) << "the key was echoed";

  ASSERT_EQ(write(master, "\x03", 1), 1);
  ASSERT_TRUE(procReadLine(&c, &line, 5000));
  EXPECT_EQ(line, "sigint=1 avail=0");
  ASSERT_TRUE(procReadLine(&c, &line, 5000));
  EXPECT_EQ(line, "close=0 restored=1 avail=0");
  EXPECT_EQ(procWait(&c, 5000).status, 0);

  struct termios after;
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_TRUE(ttySameSettings(before, after));
  close(master);
  close(slave);
}

TEST(UartConsole, JobInTheBackgroundLeavesTheTerminalAloneUntilItIsBroughtToTheForeground)
{
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fcntl(master, F_SETFD, FD_CLOEXEC);

  proc_t c = childStart(slave, true, [](FILE *report) {
    // The session leader starts two jobs: one holds the terminal's
    // foreground, the other (in the background) opens the console. The
    // leader stays their parent so the background job is not orphaned and
    // would really be stopped by its terminal.
    signal(SIGTTOU, SIG_IGN);  // the leader hands the terminal on from the background
    int go[2];
    if (pipe(go) != 0)
    {
      _exit(2);
    }
    struct termios orig;
    tcgetattr(STDIN_FILENO, &orig);
    pid_t fg = fork();
    if (fg == 0)
    {
      setpgid(0, 0);
      pause();
      _exit(0);
    }
    setpgid(fg, fg);
    tcsetpgrp(STDIN_FILENO, fg);

    pid_t bg = fork();
    if (bg == 0)
    {
      setpgid(0, 0);
      struct termios now;
      uartInit();
      uartOpen(0, 115200);
      tcgetattr(STDIN_FILENO, &now);
      fprintf(report, "ready untouched=%d\n", ttySameSettings(orig, now));
      bool key = childWaitKey(300);
      fprintf(report, "key=%d\n", key);

      // Given the foreground, the job takes the terminal and its keys.
      char byte;
      if (read(go[0], &byte, 1) != 1)
      {
        _exit(2);
      }
      key = childWaitKey(2000);
      tcgetattr(STDIN_FILENO, &now);
      fprintf(report, "foreground key=%d code=%c icanon=%d\n", key, uartRead(0), !!(now.c_lflag & ICANON));
      uartClose(0);
      tcgetattr(STDIN_FILENO, &now);
      fprintf(report, "restored=%d\n", ttySameSettings(orig, now));
      _exit(0);
    }
    setpgid(bg, bg);
    int         status = 0;
    std::thread give([&]() {
      // After the first key check: the job is told once it holds the terminal.
      usleep(500000);
      tcsetpgrp(STDIN_FILENO, bg);
      if (write(go[1], "g", 1) != 1)
      {
        _exit(2);
      }
    });
    waitpid(bg, &status, WUNTRACED);
    give.join();
    if (WIFSTOPPED(status))
    {
      fprintf(report, "stopped by signal %d\n", WSTOPSIG(status));
      kill(bg, SIGKILL);
      waitpid(bg, nullptr, 0);
    }
    kill(fg, SIGKILL);
    waitpid(fg, nullptr, 0);
  });
  ASSERT_GT(c.pid, 0);

  std::string line;
  ASSERT_TRUE(procReadLine(&c, &line, 5000));
  EXPECT_EQ(line, "ready untouched=1");
  ASSERT_EQ(write(master, "x\n", 2), 2);
  ASSERT_TRUE(procReadLine(&c, &line, 5000));
  EXPECT_EQ(line, "key=0");
  ASSERT_TRUE(procReadLine(&c, &line, 5000));
  EXPECT_EQ(line, "foreground key=1 code=x icanon=0");
  ASSERT_TRUE(procReadLine(&c, &line, 5000));
  EXPECT_EQ(line, "restored=1");
  EXPECT_EQ(procWait(&c, 5000).status, 0);
  close(master);
  close(slave);
}

// Reads keys until none comes for 200 ms; then checks an ended input stays quiet.
void childReadAllKeys(FILE *report)
{
  std::string keys;
  while (childWaitKey(200))
  {
    keys.push_back((char)uartRead(0));
  }
  unsigned start = nowMs();
  uint32_t later = 0;
  for (int i = 0; i < 5; i++)
  {
    later += uartAvailable(0);
  }
  uint8_t code = uartRead(0);  // must not wait for a key that cannot come
  uartFlush(0);
  fprintf(report, "keys=%s later=%u read=%u prompt=%d\n", keys.c_str(), later, code, nowMs() - start < 1000);
}

// What is left unread in a pipe, waiting at most timeout_ms for its end.
std::string pipeLeft(int fd, unsigned timeout_ms)
{
  std::string left;
  unsigned    start = nowMs();
  while (nowMs() - start < timeout_ms)
  {
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0)
    {
      continue;
    }
    char    buf[64];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0)
    {
      break;
    }
    left.append(buf, (size_t)n);
  }
  return left;
}

// Keys are pressed on a terminal: input that is no terminal (a script's
// pipe, a file, nothing) gives none, now or later, and is never read, so
// its bytes stay there for their owner.
TEST(UartConsole, InputThatIsNoTerminalGivesNoKeysAndIsNeverRead)
{
  struct stdin_case_t
  {
    const char *what;
    const char *bytes;  // in a pipe; nullptr: /dev/null or closed
    bool        closed;
    bool        late;  // the bytes come while the console is polled
  };
  const stdin_case_t cases[] = {
    {"pipe with bytes", "ab", false, false},
    {"bytes arriving on an open pipe", "k", false, true},
    {"empty pipe", "", false, false},
    {"/dev/null", nullptr, false, false},
    {"closed", nullptr, true, false},
  };

  for (const stdin_case_t &sc : cases)
  {
    SCOPED_TRACE(sc.what);
    int in_fd = -1, feed = -1;
    if (sc.bytes != nullptr)
    {
      int p[2];
      ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
      in_fd = p[0];
      feed  = p[1];
      if (!sc.late)
      {
        ASSERT_EQ(write(feed, sc.bytes, strlen(sc.bytes)), (ssize_t)strlen(sc.bytes));
      }
    }
    else if (!sc.closed)
    {
      in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

    proc_t c = childStart(in_fd, false, [feed](FILE *report) {
      if (feed >= 0)
      {
        close(feed);  // the child's copy would keep the input from ending
      }
      uartInit();
      uartOpen(0, 115200);
      fprintf(report, "open\n");
      childReadAllKeys(report);
    });
    ASSERT_GT(c.pid, 0);

    std::string line;
    ASSERT_TRUE(procReadLine(&c, &line, 5000));
    EXPECT_EQ(line, "open");
    if (sc.late)
    {
      ASSERT_EQ(write(feed, sc.bytes, strlen(sc.bytes)), (ssize_t)strlen(sc.bytes));
    }
    ASSERT_TRUE(procReadLine(&c, &line, 5000));
    EXPECT_EQ(line, "keys= later=0 read=0 prompt=1");
    EXPECT_EQ(procWait(&c, 5000).status, 0);

    if (feed >= 0)
    {
      close(feed);
      EXPECT_EQ(pipeLeft(in_fd, 2000), sc.bytes) << "the input was read";
    }
    if (in_fd >= 0)
    {
      close(in_fd);
    }
  }
}

// A terminal on standard input that is not the controlling terminal (a
// program started without one) has no foreground to ask about: its keys count.
TEST(UartConsole, TerminalThatIsNotTheControllingOneGivesKeys)
{
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fcntl(master, F_SETFD, FD_CLOEXEC);

  proc_t c = childStart(slave, false, [](FILE *report) {
    setsid();  // no controlling terminal at all
    uartInit();
    uartOpen(0, 115200);
    fprintf(report, "ready\n");
    bool key = childWaitKey(5000);
    fprintf(report, "key=%d code=%c\n", key, uartRead(0));
    uartClose(0);
  });
  ASSERT_GT(c.pid, 0);

  std::string line;
  ASSERT_TRUE(procReadLine(&c, &line, 5000));
  ASSERT_EQ(line, "ready");
  ASSERT_EQ(write(master, "k", 1), 1);
  ASSERT_TRUE(procReadLine(&c, &line, 5000));
  EXPECT_EQ(line, "key=1 code=k");
  EXPECT_EQ(procWait(&c, 5000).status, 0);
  close(master);
  close(slave);
}

TEST(UartConsole, WritesGoToStandardOutput)
{
  std::string text(300, 'w');
  uint32_t    printed = 0, written = 0;

  uartInit();
  EXPECT_EQ(captureStdout([&]() { written = uartWrite(0, (uint8_t *)"early", 5); }), "");
  EXPECT_EQ(written, 0u);  // closed

  // The console needs no terminal to write; standard input is left alone
  // unless it is one, so this runs in the test process.
  int saved   = dup(STDIN_FILENO);
  int null_fd = open("/dev/null", O_RDONLY);
  dup2(null_fd, STDIN_FILENO);
  close(null_fd);
  uartOpen(0, 115200);
  std::string out = captureStdout([&]() {
    written = uartWrite(0, (uint8_t *)"a\nb", 3);
    printed = uartPrintf(0, "%s", text.c_str());
  });
  uartClose(0);
  dup2(saved, STDIN_FILENO);
  close(saved);

  EXPECT_EQ(written, 3u);
  EXPECT_EQ(printed, 255u);
  EXPECT_EQ(out, "a\nb" + text.substr(0, 255));
}

}  // namespace
