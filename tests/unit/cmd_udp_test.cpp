#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <vector>
#include <string>
#include <thread>

#include "capture.h"
#include "cmd.h"
#include "cmd_udp.h"
#include "diag_files.h"
#include "download_run.h"
#include "proc.h"
#include "trace.h"
#include "udp_peer.h"
#include "wire_packet.h"

namespace {

using steady = std::chrono::steady_clock;

unsigned msSince(steady::time_point t0)
{
  return (unsigned)std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count();
}

// Polls available() until at least n bytes are pending or timeout_ms passes.
uint32_t waitAvailable(cmd_driver_t *p_drv, uint32_t n, unsigned timeout_ms = 3000)
{
  auto     t0  = steady::now();
  uint32_t ret = 0;
  while ((ret = p_drv->available(p_drv->args)) < n && msSince(t0) < timeout_ms)
  {
  }
  return ret;
}

std::string readAll(cmd_driver_t *p_drv, uint32_t n)
{
  std::string out;
  for (uint32_t i = 0; i < n; i++)
  {
    out += (char)p_drv->read(p_drv->args);
  }
  return out;
}

uint32_t writeStr(cmd_driver_t *p_drv, const std::string &data)
{
  return p_drv->write(p_drv->args, (uint8_t *)data.data(), (uint32_t)data.size());
}

std::string ioctlLine(cmd_driver_t *p_drv)
{
  return captureStdout([&] { p_drv->ioctl(0, nullptr, 0); });
}

std::string target(uint16_t port)
{
  return "127.0.0.1:" + std::to_string(port);
}

// The device end: a UDP socket on loopback; the transport aims at it by ADDR:PORT.
class CmdUdpTest : public ::testing::Test
{
 protected:
  cmd_driver_t drv{};
  udp_peer_t   dev;

  void SetUp() override
  {
    ASSERT_TRUE(udpPeerOpen(&dev));
    ASSERT_TRUE(cmdUdpInitDriver(&drv, target(dev.port).c_str(), CMD_UDP_DEFAULT_PORT));
  }
  void TearDown() override
  {
    drv.close(drv.args);
    udpPeerClose(&dev);
  }

  // Opens, sends one request and waits for it at the device, so the device knows where to answer.
  void openAndGreet(void)
  {
    std::string data;
    ASSERT_TRUE(drv.open(drv.args));
    drv.flush(drv.args);
    ASSERT_EQ(writeStr(&drv, "hello"), 5u);
    ASSERT_EQ(udpPeerRecv(&dev, &data, 3000), 5);
    ASSERT_EQ(data, "hello");
  }
};

TEST_F(CmdUdpTest, AddressTextCarriesItsPort)
{
  struct args_t
  {
    char     ip_addr[32];
    uint32_t port;
  } args;

  // Texts the classifier refuses leave no address at all: never the
  // all-ones address that a broadcast would reach.
  const struct
  {
    const char *text;
    bool        taken;
    const char *ip;
    uint32_t    port;
  } cases[] = {
    {"127.0.0.1:40123", true, "127.0.0.1", 40123},
    {"127.0.0.1", true, "127.0.0.1", 6000},
    {"255.255.255.255", true, "255.255.255.255", 6000},
    {"udp", true, "255.255.255.255", 6000},
    {nullptr, true, "255.255.255.255", 6000},
    {"localhost:7", true, "127.0.0.1", 7},
    {"10.1.2.3:0", false, "", 0},
    {"10.1.2.3:70000", false, "", 0},
    {"10.1.2.3:", false, "", 0},
    {"10.1.2.300", false, "", 0},
    {"host:12a", false, "", 0},
    {"0123456789012345678901234567890123456789", false, "", 0},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(none)");
    cmd_driver_t d{};
    EXPECT_EQ(cmdUdpInitDriver(&d, c.text, 6000), c.taken);
    memcpy(&args, d.args, sizeof(args));
    EXPECT_STREQ(args.ip_addr, c.ip);
    EXPECT_EQ(args.port, c.port);
    EXPECT_EQ(d.args[8], c.port) << "port in argument word 8";
    EXPECT_NE(d.open, nullptr);
    EXPECT_NE(d.ioctl, nullptr);
  }
}

// A refused address binds a link that does not open, and says why.
TEST(CmdUdpRefused, OpenFailsWithTheReasonAndSendsNothing)
{
  cmd_driver_t d{};
  std::string  err;

  EXPECT_FALSE(cmdUdpInitDriver(&d, "192.168.0.300", CMD_UDP_DEFAULT_PORT));
  testing::internal::CaptureStderr();
  bool opened = d.open(d.args);
  err         = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(opened);
  EXPECT_NE(err.find("300 is above 255"), std::string::npos) << err;
  EXPECT_EQ(writeStr(&d, "x"), 0u);
  EXPECT_TRUE(d.close(d.args));
}

TEST_F(CmdUdpTest, UnicastRequestAndAnswer)
{
  openAndGreet();
  EXPECT_EQ(udpPeerFromAddr(&dev), "127.0.0.1");

  ASSERT_TRUE(udpPeerReply(&dev, "xyz"));
  ASSERT_EQ(waitAvailable(&drv, 3), 3u);
  EXPECT_EQ(readAll(&drv, 3), "xyz");
  EXPECT_EQ(drv.available(drv.args), 0u);
  EXPECT_EQ(ioctlLine(&drv), "ip : 127.0.0.1 : " + std::to_string(dev.port) + "\n");
}

// The address text names the device's port: another port of its host is a
// stranger from the first request on, never a new destination.
TEST_F(CmdUdpTest, AnotherPortOfTheHostIsIgnoredWhenThePortIsNamed)
{
  udp_peer_t  other;
  std::string data;

  ASSERT_TRUE(udpPeerOpen(&other));
  openAndGreet();
  uint16_t client_port = udpPeerFromPort(&dev);

  ASSERT_TRUE(udpPeerSendTo(&other, "ans", "127.0.0.1", client_port));
  ASSERT_TRUE(udpPeerReply(&dev, "dev"));
  ASSERT_EQ(waitAvailable(&drv, 3), 3u);
  EXPECT_EQ(readAll(&drv, 3), "dev");
  EXPECT_EQ(drv.available(drv.args), 0u);
  EXPECT_EQ(ioctlLine(&drv), "ip : 127.0.0.1 : " + std::to_string(dev.port) + "\n");

  ASSERT_EQ(writeStr(&drv, "next"), 4u);
  EXPECT_EQ(udpPeerRecv(&dev, &data, 3000), 4);
  EXPECT_EQ(data, "next");
  EXPECT_EQ(udpPeerRecv(&other, &data, 100), -1);
  udpPeerClose(&other);
}

TEST_F(CmdUdpTest, OtherSendersAreIgnoredOnceTheDeviceAnswered)
{
  udp_peer_t  same_host, other_host;
  std::string data;

  ASSERT_TRUE(udpPeerOpen(&same_host));
  ASSERT_TRUE(udpPeerOpen(&other_host, "127.0.0.2"));
  openAndGreet();
  uint16_t client_port = udpPeerFromPort(&dev);

  ASSERT_TRUE(udpPeerReply(&dev, "A"));
  ASSERT_EQ(waitAvailable(&drv, 1), 1u);
  EXPECT_EQ(readAll(&drv, 1), "A");

  ASSERT_TRUE(udpPeerSendTo(&same_host, "evil", "127.0.0.1", client_port));
  ASSERT_TRUE(udpPeerSendTo(&other_host, "worse", "127.0.0.1", client_port));
  ASSERT_TRUE(udpPeerReply(&dev, "ok"));
  ASSERT_EQ(waitAvailable(&drv, 2), 2u);
  EXPECT_EQ(readAll(&drv, 2), "ok");
  EXPECT_EQ(ioctlLine(&drv), "ip : 127.0.0.1 : " + std::to_string(dev.port) + "\n");

  ASSERT_EQ(writeStr(&drv, "req2"), 4u);
  EXPECT_EQ(udpPeerRecv(&dev, &data, 3000), 4);
  EXPECT_EQ(udpPeerRecv(&same_host, &data, 100), -1);
  EXPECT_EQ(udpPeerRecv(&other_host, &data, 0), -1);
  EXPECT_EQ(drv.available(drv.args), 0u);
  udpPeerClose(&same_host);
  udpPeerClose(&other_host);
}

// The transport's own events in the trace: the device it took (also kept
// for the run report), a datagram from someone else, a flush that threw
// bytes away.
TEST_F(CmdUdpTest, TraceNamesThePeerForeignDatagramsAndFlushes)
{
  udp_peer_t  other_host;
  std::string path                   = tempDir() + "/udp-events.trace";
  char        peer[CMD_UDP_PEER_MAX] = "";

  ASSERT_TRUE(udpPeerOpen(&other_host, "127.0.0.2"));
  FILE *trace_fp = fopen(path.c_str(), "wb");
  ASSERT_NE(trace_fp, nullptr);
  traceOpen(trace_fp, false);
  openAndGreet();
  EXPECT_FALSE(drv.ioctl(CMD_UDP_CTL_GET_PEER, peer, sizeof(peer))) << "no answer yet";
  uint16_t client_port = udpPeerFromPort(&dev);

  ASSERT_TRUE(udpPeerReply(&dev, "A"));
  ASSERT_EQ(waitAvailable(&drv, 1), 1u);
  ASSERT_TRUE(udpPeerSendTo(&other_host, "worse", "127.0.0.1", client_port));
  ASSERT_TRUE(udpPeerReply(&dev, "old"));
  ASSERT_EQ(waitAvailable(&drv, 4), 4u);
  drv.flush(drv.args);
  drv.flush(drv.args);  // nothing left: no line
  drv.close(drv.args);
  traceClose();

  // Still known after the close, for the report written at the exit.
  ASSERT_TRUE(drv.ioctl(CMD_UDP_CTL_GET_PEER, peer, sizeof(peer)));
  EXPECT_EQ(std::string(peer), target(dev.port));
  std::vector<std::string> texts;
  for (const trace_line_t &l : diagReadTrace(downReadFile(path)))
  {
    if (l.kind == "--")
    {
      texts.push_back(l.text);
    }
  }
  std::vector<std::string> want = {
    "udp peer " + target(dev.port),
    "udp dropped 5 bytes from 127.0.0.2:" + std::to_string(other_host.port) + " (not the device)",
    "flush discarded 4 bytes",
  };
  EXPECT_EQ(texts, want);
  udpPeerClose(&other_host);
}

TEST_F(CmdUdpTest, DatagramsAreQueuedWholeUpToTheQueueLimit)
{
  std::string big(512, 0);
  for (size_t i = 0; i < big.size(); i++)
  {
    big[i] = (char)(i * 7 + 1);
  }
  openAndGreet();

  ASSERT_TRUE(udpPeerReply(&dev, big));
  ASSERT_EQ(waitAvailable(&drv, 512), 512u);
  EXPECT_EQ(readAll(&drv, 512), big);

  // 8000 pending leave room for 191 of the next 512.
  for (int i = 0; i < 16; i++)
  {
    ASSERT_TRUE(udpPeerReply(&dev, std::string(500, 'p')));
  }
  ASSERT_EQ(waitAvailable(&drv, 8000), 8000u);
  ASSERT_TRUE(udpPeerReply(&dev, big));
  ASSERT_EQ(waitAvailable(&drv, 8191), 8191u);
  // A last short datagram finds the queue full and changes nothing.
  ASSERT_TRUE(udpPeerReply(&dev, "zz"));
  ASSERT_TRUE(udpPeerReply(&dev, "end"));
  // Nothing shows when the next look for bytes has taken (and dropped)
  // them: give them time to arrive, or they land after the queue is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string pending = readAll(&drv, 8191);
  EXPECT_EQ(pending.substr(0, 8000), std::string(8000, 'p'));
  EXPECT_EQ(pending.substr(8000), big.substr(0, 191));

  // Once read, new bytes fit again; the ones that did not fit are gone.
  // A look takes datagrams up to the first that adds bytes, so what came
  // before "fresh" may need looks of its own.
  ASSERT_TRUE(udpPeerReply(&dev, "fresh"));
  std::string got;
  for (int i = 0; i < 4 && (got.size() < 5 || got.substr(got.size() - 5) != "fresh"); i++)
  {
    got += readAll(&drv, waitAvailable(&drv, 1));
  }
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got.substr(got.size() - 5), "fresh");
}

TEST_F(CmdUdpTest, LongDatagramIsNotQueuedAndLeavesTheAddressUnknown)
{
  openAndGreet();
  ASSERT_TRUE(udpPeerReply(&dev, std::string(513, 'L')));

  // The failed receive (made by the next look for bytes) queues nothing
  // and marks the remote address unknown; ioctl says so.
  std::string line;
  auto        t0 = steady::now();
  while ((line = ioctlLine(&drv)) != "ip : unknown\n" && msSince(t0) < 3000)
  {
    EXPECT_EQ(drv.available(drv.args), 0u);
  }
  EXPECT_EQ(line, "ip : unknown\n");

  // Requests still go to the device, and its next answer is heard.
  std::string data;
  ASSERT_EQ(writeStr(&drv, "again"), 5u);
  ASSERT_EQ(udpPeerRecv(&dev, &data, 3000), 5);
  ASSERT_TRUE(udpPeerReply(&dev, "s"));
  ASSERT_EQ(waitAvailable(&drv, 1), 1u);
  EXPECT_EQ(readAll(&drv, 1), "s");
  EXPECT_EQ(ioctlLine(&drv), "ip : 127.0.0.1 : " + std::to_string(dev.port) + "\n");
}

TEST_F(CmdUdpTest, FlushDropsOnlyWhatIsPending)
{
  cmd_rx_pending_t pending = {drv.args, 0};

  openAndGreet();
  ASSERT_TRUE(udpPeerReply(&dev, "old"));
  ASSERT_EQ(waitAvailable(&drv, 3), 3u);
  EXPECT_TRUE(drv.flush(drv.args));
  EXPECT_EQ(drv.available(drv.args), 0u);

  // A datagram read in part: the rest is pending, and a flush drops it too.
  ASSERT_TRUE(udpPeerReply(&dev, "part"));
  ASSERT_EQ(waitAvailable(&drv, 4), 4u);
  EXPECT_EQ(readAll(&drv, 1), "p");
  EXPECT_EQ(drv.available(drv.args), 3u);
  ASSERT_TRUE(drv.ioctl(CMD_CTL_RX_PENDING, &pending, sizeof(pending)));
  EXPECT_EQ(pending.count, 3u);
  EXPECT_TRUE(drv.flush(drv.args));
  EXPECT_EQ(drv.available(drv.args), 0u);
  ASSERT_TRUE(drv.ioctl(CMD_CTL_RX_PENDING, &pending, sizeof(pending)));
  EXPECT_EQ(pending.count, 0u);

  ASSERT_TRUE(udpPeerReply(&dev, "new"));
  ASSERT_EQ(waitAvailable(&drv, 3), 3u);
  EXPECT_EQ(readAll(&drv, 3), "new");
}

// A count right before a flush spares the flush its look at the socket, but
// only right before it: a datagram that came after the count, a while
// before the flush, is still dropped with the rest.
TEST_F(CmdUdpTest, FlushAfterACountStillDropsWhatCameMeanwhile)
{
  cmd_rx_pending_t pending = {drv.args, 0};

  openAndGreet();
  ASSERT_TRUE(drv.ioctl(CMD_CTL_RX_PENDING, &pending, sizeof(pending)));
  EXPECT_EQ(pending.count, 0u);
  ASSERT_TRUE(udpPeerReply(&dev, "late"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  drv.flush(drv.args);
  EXPECT_EQ(drv.available(drv.args), 0u) << "a datagram that came between the count and the flush stayed";

  ASSERT_TRUE(udpPeerReply(&dev, "new"));
  ASSERT_EQ(waitAvailable(&drv, 3), 3u);
  EXPECT_EQ(readAll(&drv, 3), "new");
}

TEST_F(CmdUdpTest, WriteOnAClosedLinkSendsNothing)
{
  std::string data;

  EXPECT_EQ(writeStr(&drv, "before"), 0u);
  ASSERT_TRUE(drv.open(drv.args));
  ASSERT_EQ(writeStr(&drv, "during"), 6u);
  ASSERT_EQ(udpPeerRecv(&dev, &data, 3000), 6);
  ASSERT_TRUE(drv.close(drv.args));
  EXPECT_EQ(writeStr(&drv, "after"), 0u);
  EXPECT_EQ(udpPeerRecv(&dev, &data, 100), -1);
}

TEST_F(CmdUdpTest, OpenOnAnOpenLinkStartsAfresh)
{
  udp_peer_t  other;
  std::string data;

  ASSERT_TRUE(udpPeerOpen(&other));
  openAndGreet();
  ASSERT_TRUE(udpPeerReply(&dev, "keep"));
  ASSERT_EQ(waitAvailable(&drv, 4), 4u);

  ASSERT_TRUE(drv.open(drv.args));
  EXPECT_EQ(drv.available(drv.args), 4u) << "pending bytes stay until the link flushes";
  EXPECT_EQ(readAll(&drv, 4), "keep");

  // The new socket starts from the configured destination again.
  ASSERT_EQ(writeStr(&drv, "re"), 2u);
  ASSERT_EQ(udpPeerRecv(&dev, &data, 3000), 2);
  EXPECT_EQ(data, "re");
  EXPECT_EQ(udpPeerRecv(&other, &data, 100), -1);
  ASSERT_TRUE(udpPeerReply(&dev, "back"));
  ASSERT_EQ(waitAvailable(&drv, 4), 4u);
  EXPECT_EQ(readAll(&drv, 4), "back");
  udpPeerClose(&other);
}

// A request and its answer through the packet link; the answer comes in two datagrams.
TEST_F(CmdUdpTest, PacketLinkRoundTrip)
{
  cmd_t       link{};
  std::string payload(600, 'd');

  cmdInit(&link, &drv);
  ASSERT_TRUE(cmdOpen(&link));

  std::thread device([&] {
    std::string req;
    if (udpPeerRecv(&dev, &req, 5000) == 10)
    {
      std::string answer = wirePacketText(PKT_TYPE_RESP, 0x0008, 0, payload);
      udpPeerReply(&dev, answer.substr(0, 300));
      udpPeerReply(&dev, answer.substr(300));
    }
  });
  uint8_t     req_data[1] = {0};
  ASSERT_TRUE(cmdSendCmdRxResp(&link, 0x0008, req_data, 0, 3000));
  device.join();

  EXPECT_EQ(link.packet.err_code, 0);
  EXPECT_EQ(link.packet.cmd, 0x0008);
  ASSERT_EQ(link.packet.length, 600);
  EXPECT_EQ(std::string((char *)link.packet.data, 600), payload);
  EXPECT_TRUE(cmdClose(&link));
}

// Waiting awake changes only how the wait is spent: answers that come at
// once, after the awake window and at once again are all taken whole.
TEST_F(CmdUdpTest, AwakeWaitTakesQuickAndLateAnswersAlike)
{
  bool    on   = true;
  uint8_t byte = 1;
  EXPECT_FALSE(drv.ioctl(CMD_UDP_CTL_AWAKE_WAIT, nullptr, sizeof(bool)));
  EXPECT_FALSE(drv.ioctl(CMD_UDP_CTL_AWAKE_WAIT, &byte, 4));

  cmd_t link{};
  cmdInit(&link, &drv);
  ASSERT_TRUE(cmdOpen(&link));
  ASSERT_TRUE(drv.ioctl(CMD_UDP_CTL_AWAKE_WAIT, &on, sizeof(on)));

  const unsigned delays_us[] = {0, 0, 0, 0, 5000, 0, 0, 2000, 300, 0, 0, 0};
  std::thread    device([&] {
    std::string req;
    for (unsigned i = 0; i < sizeof(delays_us) / sizeof(delays_us[0]); i++)
    {
      if (udpPeerRecv(&dev, &req, 5000) != 11)
      {
        return;
      }
      usleep(delays_us[i]);
      udpPeerReply(&dev, wirePacketText(PKT_TYPE_RESP, 0x0010, 0, std::string(1, (char)('a' + i))));
    }
  });
  for (unsigned i = 0; i < sizeof(delays_us) / sizeof(delays_us[0]); i++)
  {
    SCOPED_TRACE(i);
    uint8_t req_data[1] = {(uint8_t)i};
    ASSERT_TRUE(cmdSendCmdRxResp(&link, 0x0010, req_data, 1, 1000));
    ASSERT_EQ(link.packet.length, 1);
    EXPECT_EQ(link.packet.data[0], (uint8_t)('a' + i));
  }
  device.join();
  EXPECT_TRUE(cmdClose(&link));
}

// With no descriptor left the socket cannot be made: open fails at once
// with the system's reason on standard error (and the library's trace line),
// no thread is left, and writes give 0.
struct wait_case_t
{
  const char *name;
  int         answer_ms;  // the device answers this long after the wait begins; -1: never
  uint32_t    timeout_ms;
  bool        ret;
  unsigned    min_ms;  // the wait ends no sooner than this, and before max_ms
  unsigned    max_ms;
};

const wait_case_t wait_cases[] = {
  {"answer", 60, 2000, true, 50, 1000},
  {"silence", -1, 300, false, 290, 1200},
};

void PrintTo(const wait_case_t &c, std::ostream *os)
{
  *os << c.name;
}

class CmdUdpWait : public CmdUdpTest, public ::testing::WithParamInterface<wait_case_t>
{
};

// The answer wait is one sleep: it ends at the datagram or the time, and
// the waiting thread is not woken in between.
TEST_P(CmdUdpWait, EndsAtTheAnswerOrTheTimeAndSleepsMeanwhile)
{
  const wait_case_t &c = GetParam();
  openAndGreet();
  std::thread   device([&] {
    if (c.answer_ms >= 0)
    {
      usleep((useconds_t)c.answer_ms * 1000);
      udpPeerReply(&dev, "answer");
    }
  });
  struct rusage before, after;
  getrusage(RUSAGE_THREAD, &before);
  auto t0  = steady::now();
  bool ret = drv.wait(drv.args, c.timeout_ms * 1000);
  auto ms  = msSince(t0);
  getrusage(RUSAGE_THREAD, &after);
  device.join();

  EXPECT_EQ(ret, c.ret);
  EXPECT_GE(ms, c.min_ms);
  EXPECT_LT(ms, c.max_ms);
  EXPECT_LE(after.ru_nvcsw - before.ru_nvcsw, 3) << "the wait woke again and again";
  EXPECT_EQ(drv.available(drv.args), c.ret ? 6u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CmdUdpWait, ::testing::ValuesIn(wait_cases),
                         [](const ::testing::TestParamInfo<wait_case_t> &info) { return info.param.name; });

TEST(CmdUdpNoSocket, OpenWithoutADescriptorFailsWithTheReason)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer probes memory through a pipe, which a process without descriptors cannot make";
#endif
  int out_pipe[2], err_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  ASSERT_EQ(pipe(err_pipe), 0);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
  {
    cmd_driver_t d{};
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    cmdUdpInitDriver(&d, "127.0.0.1:9", CMD_UDP_DEFAULT_PORT);

    int next_fd = dup(1);
    close(next_fd);
    struct rlimit lim = {(rlim_t)next_fd, (rlim_t)next_fd};
    setrlimit(RLIMIT_NOFILE, &lim);

    auto     t0     = steady::now();
    bool     opened = d.open(d.args);
    unsigned took   = msSince(t0);
    uint32_t sent   = writeStr(&d, "x");
    bool     closed = d.close(d.args);
    printf("result %d %u %d %s\n", opened ? 1 : 0, sent, closed ? 1 : 0, took < 500 ? "at-once" : "slow");
    fflush(stdout);
    _exit(0);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  auto drain = [](int fd) {
    std::string text;
    char        buf[4096];
    ssize_t     n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
    {
      text.append(buf, (size_t)n);
    }
    close(fd);
    return text;
  };
  std::string out    = drain(out_pipe[0]);
  std::string err    = drain(err_pipe[0]);
  int         status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << err;

  std::istringstream       in(out);
  std::vector<std::string> lines;
  std::string              line;
  while (std::getline(in, line))
  {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(lines[0].rfind("[EZ::ERROR] src/lib/ez_socket/src/ez_socket.cpp,socketCreate(),", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "result 0 0 1 at-once");
  EXPECT_EQ(err, "UDP link cannot open: socket() failed: " + std::string(strerror(EMFILE)) + "\n");
}

// A broadcast's window, on loopback: the transport is bound as for a
// broadcast (a BROADCAST record) but aimed at one socket, and the other
// "boards" send to its port by themselves, so nothing is broadcast.
struct window_run_t
{
  cmd_peers_t      peers{};       // CMD_CTL_PEERS once the first answer was read
  bool             asked_before;  // the ioctl's result before any answer
  bool             pending_before;
  unsigned         held_ms;  // how long that ioctl took
  cmd_udp_boards_t boards{};
  bool             has_peer;
};

// The first board answers the request; then `others` send within the
// window; then one more sends once it is over.
window_run_t windowRun(ap_addr_kind_t kind, int others, uint32_t window_ms)
{
  udp_peer_t        first, other[3], late;
  cmd_driver_t      d{};
  ap_addr_t         addr{};
  window_run_t      run{};
  std::string       data;
  const std::string answer = wirePacketText(1, 0x0000, 0, std::string(4, '\0'));

  EXPECT_TRUE(udpPeerOpen(&first) && udpPeerOpen(&late));
  addr.kind = kind;
  memcpy(addr.ip, "\x7f\x00\x00\x01", 4);
  addr.port = first.port;
  cmdUdpInitDriverAddr(&d, &addr);
  cmdUdpSetWindow(&d, window_ms);
  EXPECT_TRUE(d.open(d.args));

  cmd_peers_t before = {d.args, false, 1};
  run.asked_before   = d.ioctl(CMD_CTL_PEERS, &before, sizeof(before));
  run.pending_before = before.is_pending;
  writeStr(&d, "who");
  EXPECT_EQ(udpPeerRecv(&first, &data, 3000), 3);
  udpPeerReply(&first, answer);
  EXPECT_EQ(waitAvailable(&d, (uint32_t)answer.size()), answer.size());
  for (int i = 0; i < others; i++)
  {
    EXPECT_TRUE(udpPeerOpen(&other[i]));
    udpPeerSendTo(&other[i], "other " + std::to_string(i), "127.0.0.1", udpPeerFromPort(&first));
  }
  auto t0     = steady::now();
  run.peers   = {d.args, false, 1};
  bool asked  = d.ioctl(CMD_CTL_PEERS, &run.peers, sizeof(run.peers));
  run.held_ms = msSince(t0);
  EXPECT_EQ(asked, kind == AP_ADDR_BROADCAST);
  udpPeerSendTo(&late, "late", "127.0.0.1", udpPeerFromPort(&first));
  usleep(20000);
  d.available(d.args);
  d.ioctl(CMD_UDP_CTL_GET_BOARDS, &run.boards, sizeof(run.boards));
  char peer[CMD_UDP_PEER_MAX];
  run.has_peer = d.ioctl(CMD_UDP_CTL_GET_PEER, peer, sizeof(peer));
  EXPECT_EQ(readAll(&d, (uint32_t)answer.size()), answer) << "the first board's answer is the link's";
  d.close(d.args);
  for (int i = 0; i < others; i++)
  {
    udpPeerClose(&other[i]);
  }
  udpPeerClose(&first);
  udpPeerClose(&late);
  return run;
}

TEST(CmdUdpWindow, OtherSendersWithinTheWindowAreTheBoardsThatAnswered)
{
  window_run_t run = windowRun(AP_ADDR_BROADCAST, 2, 200);

  EXPECT_TRUE(run.asked_before && run.pending_before) << "no answer yet: nothing to wait for";
  EXPECT_FALSE(run.peers.is_pending);
  EXPECT_EQ(run.peers.count, 3u);
  EXPECT_GE(run.held_ms, 150u) << "the window is held after the first answer";
  EXPECT_LT(run.held_ms, 1000u);
  ASSERT_EQ(run.boards.count, 3u) << "the one after the window is not counted";
  ASSERT_EQ(run.boards.kept, 3u);
  EXPECT_EQ(std::string((const char *)run.boards.board[0].bytes, run.boards.board[0].length),
            wirePacketText(1, 0x0000, 0, std::string(4, '\0')))
    << "the first is the board that answered first, with its answer";
  EXPECT_EQ(std::string((const char *)run.boards.board[1].bytes, run.boards.board[1].length), "other 0");
  EXPECT_EQ(memcmp(run.boards.board[1].ip, "\x7f\x00\x00\x01", 4), 0);
  EXPECT_FALSE(run.has_peer) << "of many boards, none is the link's peer";
}

TEST(CmdUdpWindow, OneBoardAloneIsThePeerAfterTheWindow)
{
  window_run_t run = windowRun(AP_ADDR_BROADCAST, 0, 100);

  EXPECT_EQ(run.peers.count, 1u);
  EXPECT_GE(run.held_ms, 60u);
  EXPECT_EQ(run.boards.count, 1u);
  EXPECT_TRUE(run.has_peer);
}

TEST(CmdUdpWindow, ANamedBoardHasNoWindow)
{
  window_run_t run = windowRun(AP_ADDR_BOARD, 1, 200);

  EXPECT_FALSE(run.asked_before) << "the link is told there is no window";
  EXPECT_LT(run.held_ms, 50u);
  EXPECT_EQ(run.boards.count, 0u);
  EXPECT_TRUE(run.has_peer);
}

// Broadcast discovery needs a network of its own: a child process enters a
// new network namespace, where a broadcast over lo stays inside the test.
int brSetupNamespace(std::string *p_why)
{
  if (unshare(CLONE_NEWNET) != 0)
  {
    *p_why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    return 77;
  }
  if (system("ip link set lo up && ip route add 255.255.255.255/32 dev lo src 127.0.0.1") != 0)
  {
    *p_why = "could not bring up lo with a broadcast route in the namespace (ip)";
    return 77;
  }
  return 0;
}

// Runs in the child; returns "" on success, else what went wrong.
std::string brDiscover(void)
{
  udp_peer_t   device, late;
  cmd_driver_t d{};
  std::string  data;
  int          on = 1;

  if (!udpPeerOpen(&device, "0.0.0.0", CMD_UDP_DEFAULT_PORT) || !udpPeerOpen(&late, "127.0.0.2"))
  {
    return "device sockets";
  }
  setsockopt(device.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  cmdUdpInitDriver(&d, "255.255.255.255", CMD_UDP_DEFAULT_PORT);
  d.open(d.args);

  std::string ret;
  // The first request is a broadcast to port 5000.
  if (writeStr(&d, "who") != 3 || udpPeerRecv(&device, &data, 3000) != 3)
  {
    ret = "broadcast request not received";
  }
  uint16_t client_port = udpPeerFromPort(&device);
  if (ret.empty())
  {
    udpPeerReply(&device, "me");
    udpPeerSendTo(&late, "too-late", "127.0.0.1", client_port);
    udpPeerReply(&device, "!");
    if (waitAvailable(&d, 3) != 3 || readAll(&d, 3) != "me!")
    {
      ret = "answer of the first responder not queued alone";
    }
  }
  if (ret.empty() && ioctlLine(&d) != "ip : 127.0.0.1 : 5000\n")
  {
    ret = "ioctl line: " + ioctlLine(&d);
  }
  // The next request goes by unicast to the device (seen by its destination address).
  if (ret.empty())
  {
    char          cbuf[256];
    char          buf[64];
    struct iovec  iov  = {buf, sizeof(buf)};
    struct msghdr msg  = {};
    msg.msg_iov        = &iov;
    msg.msg_iovlen     = 1;
    msg.msg_control    = cbuf;
    msg.msg_controllen = sizeof(cbuf);
    writeStr(&d, "req");
    struct in_addr dst = {};
    if (udpPeerRecv(&late, nullptr, 0) > 0)
    {
      ret = "request reached the late responder";
    }
    else if (recvmsg(device.fd, &msg, 0) != 3)
    {
      ret = "unicast request not received";
    }
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
    {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
      {
        dst = ((struct in_pktinfo *)CMSG_DATA(c))->ipi_addr;
      }
    }
    if (ret.empty() && dst.s_addr != htonl(INADDR_LOOPBACK))
    {
      ret = "second request was not unicast to the device";
    }
  }
  d.close(d.args);
  udpPeerClose(&device);
  udpPeerClose(&late);
  return ret;
}

TEST(CmdUdpBroadcast, FirstRequestIsBroadcastThenTheResponderIsTheOnlyPeer)
{
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
  {
    std::string why;
    int         code = brSetupNamespace(&why);
    if (code == 0)
    {
      why  = brDiscover();
      code = why.empty() ? 0 : 1;
    }
    (void)!write(pipe_fd[1], why.data(), why.size());
    _exit(code);
  }
  close(pipe_fd[1]);

  std::string why;
  char        buf[256];
  ssize_t     n;
  while ((n = read(pipe_fd[0], buf, sizeof(buf))) > 0)
  {
    why.append(buf, (size_t)n);
  }
  close(pipe_fd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
  {
    GTEST_SKIP() << "no private network namespace: " << why;
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << why;
}

}
