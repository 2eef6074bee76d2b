// What -p may say, through the real tool: mistyped addresses are refused
// while the options are read, and nothing leaves the machine for them (a
// sniffer in a private network namespace, where the broadcast they used to
// become is heard, sees no datagram); accepted texts reach the board they
// name, or the first board of a broadcast.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio_e2e.h"
#include "devsim.h"
#include "download_e2e.h"
#include "netns.h"
#include "proc.h"
#include "udp_peer.h"

namespace {

const std::string kBanner = "zorv-ovik-loader V231213R1\n\n";
const std::string kExit   = "\n\nexit\n";

struct refused_t
{
  const char *job;  // "udp" or "audio"
  std::string text;
  const char *why;  // a part of the reason
};

const refused_t refused_cases[] = {
  {"udp", "192.168.0.300", "300 is above 255"},
  {"udp", "192.168.1.2OO", "2OO is not a decimal number"},
  {"udp", "10.0.0.9:70000", "port 70000 is outside 1 to 65535"},
  {"udp", "10.0.0.9:0", "port 0 is outside 1 to 65535"},
  {"udp", "10.0.0.9:", "no port after ':'"},
  {"udp", "board7", "host name not found"},
  {"udp", "board7:5000", "host name not found"},
  {"udp", "/dev/ttyUSB0", "neither an IPv4 address nor a host name"},
  {"udp", "10:10:10:10", "write dots, as in 10.10.10.10"},
  {"udp", "127.1", "not four numbers"},
  {"udp", "", "empty"},
  {"audio", "192.168.0.300", "300 is above 255"},
  {"audio", "10.0.0.9:70000", "port 70000 is outside 1 to 65535"},
  {"audio", "10.0.0.9:0", "port 0 is outside 1 to 65535"},
  {"audio", "10.0.0.9:", "no port after ':'"},
  {"audio", "a.b.c.d", "host names are taken with -m udp only"},
  {"audio", "localhost:5000", "host names are taken with -m udp only"},
  {"audio", "10:10:10:10", "write dots, as in 10.10.10.10"},
  {"audio", "1.2.3.04", "04 has a leading zero"},
};

std::vector<std::string> jobArgs(const std::string &job, const std::string &text, const std::string &file)
{
  return {loaderPath(), "-m", job, "-p", text, "-f", file};
}

// Inside its own namespace: the broadcast that a refused text used to become
// would be heard on lo, and every datagram that leaves is recorded.
TEST(AddressRefused, NothingIsSentAndOneLineSaysWhy)
{
  if (!netnsInside())
  {
    netnsRerunSelf();
    return;
  }
  ASSERT_TRUE(netnsLoopbackUp());
  netns_sniff_t sniff;
  ASSERT_TRUE(netnsSniffStart(&sniff));
  std::string image = writeTempFile("fw-refused.bin", imageMake(imageSpecWithRecord()));
  std::string wav   = writeTempFile("refused.wav", audio_e2e::makeRawWav(2, 8000, 1024 + 400));

  // The sniffer hears what the old reading of these texts sent: a broadcast
  // of read info to port 5000.
  proc_t probe;
  ASSERT_TRUE(procStart(&probe, jobArgs("udp", "255.255.255.255", image)));
  std::vector<std::string> heard = netnsSniffTake(&sniff, 1000);
  procSignal(&probe, SIGINT);
  procWait(&probe, 5000);
  ASSERT_FALSE(heard.empty()) << "the sniffer heard no broadcast";
  EXPECT_NE(heard[0].find(" > 255.255.255.255:5000"), std::string::npos) << heard[0];
  netnsSniffTake(&sniff, 100);

  for (const refused_t &c : refused_cases)
  {
    SCOPED_TRACE(std::string("-m ") + c.job + " -p \"" + c.text + "\"");
    std::string   file = std::string(c.job) == "udp" ? image : wav;
    proc_result_t r    = procRun(jobArgs(c.job, c.text, file), 10000);

    EXPECT_EQ(r.status, 2) << "the command line was refused";
    EXPECT_EQ(r.out, kBanner + "-m " + c.job + "\n-p " + c.text + "\n-f " + file + "\n" + kExit);
    EXPECT_EQ(r.err.rfind("-p \"" + c.text + "\" not taken: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; accepted: "), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    std::vector<std::string> sent = netnsSniffTake(&sniff, 50);
    EXPECT_TRUE(sent.empty()) << sent.size() << " datagrams, the first " << sent[0];
  }
  netnsSniffStop(&sniff);
}

// On loopback: an address with its port, and the one name resolved outside a
// namespace, both reach the simulator alone.
TEST(AddressAccepted, DownloadToAnAddressOrANameWithItsPort)
{
  for (const char *host : {"127.0.0.1", "localhost"})
  {
    SCOPED_TRACE(host);
    devsim_t sim;
    ASSERT_TRUE(devsimStart(&sim, DEVSIM_UDP, {"-v"}));
    std::string   image   = writeTempFile("fw-accepted.bin", imageMake(imageSpecWithRecord()));
    proc_result_t r       = procRun({loaderPath(), "-m", "udp", "-p", std::string(host) + ":" + std::to_string(sim.port),
                                     "-f", image},
                                    30000);
    std::string   sim_err = devsimStop(&sim);

    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("ip : 127.0.0.1 : " + std::to_string(sim.port) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("firm update: OK"), std::string::npos) << r.out;
    EXPECT_EQ(devsimCount(sim_err, "cmd 0x000B"), 1) << sim_err;
  }
}

// -m audio: three dots or ":PORT" make an address, other texts name a serial port.
TEST(AddressAccepted, AudioChoosesItsTransportByTheText)
{
  std::string wav = writeTempFile("accepted.wav", audio_e2e::makeRawWav(2, 8000, 1024 + 400));

  for (devsim_link_t link : {DEVSIM_UDP, DEVSIM_PTY})
  {
    audio_e2e::stream_run_t run = audio_e2e::streamFile(link, {"--audio-room-fixed", "1000"}, wav);

    EXPECT_EQ(run.tool.status, 0) << run.tool.out << run.tool.err;
    EXPECT_NE(run.tool.out.find(link == DEVSIM_UDP ? "\nUDP\n" : "\nUSB\n"), std::string::npos) << run.tool.out;
    EXPECT_EQ(devsimCount(run.sim_err, "cmd 0x0021"), 1) << run.sim_err;
  }

  // Two dots: a serial port by that name, which does not exist.
  proc_result_t r = procRun({loaderPath(), "-m", "audio", "-p", "10.0.0", "-f", wav}, 30000);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nUSB\ncmdOpen() fail 10.0.0\n"), std::string::npos) << r.out;
}

// A typed broadcast address behaves as the broadcast default: with two
// boards answering, neither is chosen, and both hear only read info.
TEST(AddressAccepted, SubnetBroadcastAddressIsABroadcast)
{
  if (!netnsInside())
  {
    netnsRerunSelf();
    return;
  }
  const std::string net = "10.77.0";
  ASSERT_TRUE(netnsBridgeUp(net));
  netns_host_t boards[2];
  for (int i = 0; i < 2; i++)
  {
    ASSERT_TRUE(netnsHostStart(&boards[i], net, 11 + i,
                               {devsimPath(), "--udp", "0.0.0.0:5000", "-v", "--max-requests", "1000"}));
    std::string endpoint;
    ASSERT_TRUE(procReadLine(&boards[i].proc, &endpoint, 5000));
  }
  std::string image = writeTempFile("fw-subnet.bin", imageMake(imageSpecWithRecord()));

  for (const std::string &text : {net + ".255", std::string("255.255.255.255")})
  {
    SCOPED_TRACE(text);
    proc_result_t r = procRun({loaderPath(), "-m", "udp", "-p", text, "-f", image}, 30000);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(net + ".11:5000\tbootloader\t-\t-\t-\t-\n" + net +
                         ".12:5000\tbootloader\t-\t-\t-\t-\n2 boards answered the broadcast\n"),
              std::string::npos)
      << r.err;
    EXPECT_EQ(r.out.find("ip : "), std::string::npos) << r.out;
  }
  // Both boards heard both requests for information, and nothing else.
  for (netns_host_t &b : boards)
  {
    std::string err = netnsHostStop(&b);
    EXPECT_EQ(devsimCount(err, "cmd 0x0000"), 2) << err;
    EXPECT_EQ(devsimCount(err, "requests"), 2) << err;
  }
}

// A link whose socket cannot be bound fails at once with its own line and
// the system's reason, instead of waiting out every request. In a namespace
// of its own the test leaves a single local port and takes it first.
TEST(AddressOpenFails, NoLocalPortForTheSocket)
{
  if (!netnsInside())
  {
    netnsRerunSelf();
    return;
  }
  ASSERT_TRUE(netnsLoopbackUp());
  FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "40000 40000\n");
  ASSERT_EQ(fclose(f), 0);
  udp_peer_t taken;
  ASSERT_TRUE(udpPeerOpen(&taken, "0.0.0.0", 40000));

  std::string image = writeTempFile("fw-noport.bin", imageMake(imageSpecWithRecord()));
  std::string wav   = writeTempFile("noport.wav", audio_e2e::makeRawWav(2, 8000, 1024 + 400));
  struct
  {
    std::vector<std::string> args;
    const char              *line;
  } cases[] = {
    {{loaderPath(), "-m", "udp", "-p", "127.0.0.1:9", "-f", image}, "\nbootInit() Fail\n"},
    {{loaderPath(), "-m", "audio", "-p", "127.0.0.1:9", "-f", wav}, "\ncmdOpen() fail 127.0.0.1:9\n"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.line);
    proc_result_t r = procRun(c.args, 30000);

    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Read Info"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "UDP link cannot open: bind() failed: " + std::string(strerror(EADDRINUSE)) + "\n");
    EXPECT_LT(r.elapsed_ms, 1500u) << "waited for answers on a link that never opened";
  }
  udpPeerClose(&taken);
}

}  // namespace
