// --scan through the real tool: boards on a private network found by
// broadcast, by subnet broadcast and by address, listed once each in address
// order with their records; nothing but read info and read version asked;
// late, malformed and foreign answers left out; --wait bounds refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "boot.h"
#include "devsim.h"
#include "mem_link.h"
#include "netns.h"
#include "proc.h"
#include "udp_peer.h"
#include "wire_packet.h"

namespace {

const std::string kDefaultRecords = "bootloader\tZOV-BOOT\tB231201R1\tZOV-AUDIO\tV231213R1";

proc_result_t scan(const std::vector<std::string> &args, unsigned timeout_ms = 70000)
{
  std::vector<std::string> argv = {loaderPath(), "--scan"};
  argv.insert(argv.end(), args.begin(), args.end());
  return procRun(argv, timeout_ms);
}

// The commands a simulator was asked for, from its request log (-v).
std::vector<std::string> requested(const std::string &sim_err)
{
  std::vector<std::string> cmds;
  const std::string        tag = "devsim: rx ";
  for (size_t at = sim_err.find(tag); at != std::string::npos; at = sim_err.find(tag, at + 1))
  {
    cmds.push_back(sim_err.substr(at + tag.size(), sim_err.find(" len", at) - at - tag.size()));
  }
  return cmds;
}

void expectOnlyInfoAndVersion(const std::string &sim_err, long info, long version)
{
  for (const std::string &cmd : requested(sim_err))
  {
    EXPECT_TRUE(cmd == "cmd 0x0000" || cmd == "cmd 0x0001") << cmd << "\n"
                                                            << sim_err;
  }
  EXPECT_EQ(devsimCount(sim_err, "cmd 0x0000"), info) << sim_err;
  EXPECT_EQ(devsimCount(sim_err, "cmd 0x0001"), version) << sim_err;
}

// Three boards and one host where nothing answers, each in a namespace of
// its own behind a bridge; the scan runs in the bridge's namespace.
TEST(ScanNetwork, ListsEveryBoardInAddressOrderAndAsksNothingElse)
{
  if (!netnsInside())
  {
    netnsRerunSelf();
    return;
  }
  const std::string              net = "10.77.0";
  const std::vector<std::string> sim = {devsimPath(), "--udp", "0.0.0.0:5000", "-v", "--max-requests", "100"};
  ASSERT_TRUE(netnsBridgeUp(net));

  // Host numbers whose text order is not their numeric order.
  struct
  {
    int                      n;
    std::vector<std::string> args;  // empty: nothing answers there
  } hosts[] = {
    {100, {}},
    {9, {"--mode", "3", "--drop-every", "1:0x01"}},  // firmware running: no answer to read version
    {50, {"idle"}},
    {11, {"--boot-name", "LINE-B", "--boot-version", "B2", "--firm-name", "ZOV-SPEAKER", "--firm-version", "V7"}},
  };
  netns_host_t host[4];
  for (int i = 0; i < 4; i++)
  {
    std::vector<std::string> argv;
    if (hosts[i].args != std::vector<std::string>{"idle"})
    {
      argv = sim;
      argv.insert(argv.end(), hosts[i].args.begin(), hosts[i].args.end());
    }
    ASSERT_TRUE(netnsHostStart(&host[i], net, hosts[i].n, argv)) << hosts[i].n;
    std::string endpoint;
    ASSERT_TRUE(argv.empty() || procReadLine(&host[i].proc, &endpoint, 5000)) << hosts[i].n;
  }
  const std::string all = net + ".9:5000\t3\t-\t-\t-\t-\n" +
                          net + ".11:5000\tbootloader\tLINE-B\tB2\tZOV-SPEAKER\tV7\n" +
                          net + ".100:5000\t" + kDefaultRecords + "\n";

  proc_result_t r = scan({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, all);
  EXPECT_EQ(r.err, "3 boards answered\n");
  EXPECT_LT(r.elapsed_ms, 1000u + 2000u);

  r = scan({"-p", net + ".255", "--wait", "300"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, all);
  EXPECT_LT(r.elapsed_ms, 300u + 2000u);

  r = scan({"-p", net + ".11", "--wait", "300"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, net + ".11:5000\tbootloader\tLINE-B\tB2\tZOV-SPEAKER\tV7\n");
  EXPECT_EQ(r.err, "1 board answered\n");

  r = scan({"-p", net + ".50", "--wait", "200"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "0 boards answered\n");
  EXPECT_LT(r.elapsed_ms, 200u + 2000u);

  std::string err100 = netnsHostStop(&host[0]);
  std::string err9   = netnsHostStop(&host[1]);
  netnsHostStop(&host[2]);
  std::string err11 = netnsHostStop(&host[3]);
  expectOnlyInfoAndVersion(err100, 2, 2);
  expectOnlyInfoAndVersion(err9, 2, 2);
  expectOnlyInfoAndVersion(err11, 3, 3);
}

// A board that answers every request twice is listed once; its text is
// escaped so that the line keeps its six columns.
TEST(ScanLoopback, OneBoardListedOnceWithItsTextEscaped)
{
  devsim_t sim;
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_UDP, {"-v", "--repeat-answer", "*", "--boot-name", "A\tB\\C\xC3\xA9", "--firm-version", "V 1"}));
  proc_result_t r       = scan({"-p", sim.endpoint, "--wait", "300"});
  std::string   sim_err = devsimStop(&sim);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, sim.endpoint + "\tbootloader\tA\\x09B\\x5CC\\xC3\\xA9\tB231201R1\tZOV-AUDIO\tV 1\n");
  EXPECT_EQ(r.err, "1 board answered\n");
  EXPECT_NE(sim_err.find("len 4 twice"), std::string::npos) << sim_err;
  EXPECT_NE(sim_err.find("len 216 twice"), std::string::npos) << sim_err;
  expectOnlyInfoAndVersion(sim_err, 1, 1);
}

TEST(ScanLoopback, NoBoardAnswers)
{
  udp_peer_t silent;
  ASSERT_TRUE(udpPeerOpen(&silent));
  proc_result_t r = scan({"-p", "127.0.0.1:" + std::to_string(silent.port), "--wait", "200"});
  std::string   request;

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "0 boards answered\n");
  EXPECT_LT(r.elapsed_ms, 200u + 2000u);
  ASSERT_EQ(udpPeerRecv(&silent, &request, 1000), 10);
  EXPECT_EQ(std::vector<uint8_t>(request.begin(), request.end()), wirePacket(PKT_TYPE_CMD, BOOT_CMD_INFO, 0, {}));
  EXPECT_EQ(udpPeerRecv(&silent, &request, 100), -1) << "asked more than read info";
  udpPeerClose(&silent);
}

// An answer to read info after the window is not counted; a board whose
// answer to read version comes too late is listed with its mode alone, and
// the scan still ends within the window plus two seconds.
TEST(ScanLoopback, LateAnswersAreNotCounted)
{
  devsim_t late_info, late_version;
  ASSERT_TRUE(devsimStart(&late_info, DEVSIM_UDP, {"--delay-ms", "600:0x00"}));
  ASSERT_TRUE(devsimStart(&late_version, DEVSIM_UDP, {"--delay-ms", "2500:0x01"}));

  proc_result_t r = scan({"-p", late_info.endpoint, "--wait", "200"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "0 boards answered\n");

  r = scan({"-p", late_version.endpoint, "--wait", "200"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, late_version.endpoint + "\tbootloader\t-\t-\t-\t-\n");
  EXPECT_LT(r.elapsed_ms, 200u + 2000u);
  devsimStop(&late_info);
  devsimStop(&late_version);
}

std::string text(const std::vector<uint8_t> &bytes)
{
  return std::string(bytes.begin(), bytes.end());
}

// A device's answers, scripted: everything around the one good answer per
// request is damaged, of the wrong kind, or from another sender.
TEST(ScanLoopback, MalformedAndForeignDatagramsAreIgnored)
{
  udp_peer_t board, stranger;
  ASSERT_TRUE(udpPeerOpen(&board));
  ASSERT_TRUE(udpPeerOpen(&stranger, "127.0.0.2"));
  std::vector<uint8_t> info = wirePacket(PKT_TYPE_RESP, BOOT_CMD_INFO, 0, {0, 0, 0, 0});
  // Each wrong answer carries another mode than the good one: taking it would show.
  std::vector<uint8_t> bad_sum = wirePacket(PKT_TYPE_RESP, BOOT_CMD_INFO, 0, {7, 0, 0, 0});
  bad_sum.back() ^= 0xFF;
  std::vector<uint8_t> version_data(sizeof(boot_version_t), 0);
  firm_ver_t           rec = {};
  rec.magic_number         = VERSION_MAGIC_NUMBER;
  strcpy(rec.name_str, "GOOD");
  strcpy(rec.version_str, "V1");
  memcpy(version_data.data(), &rec, sizeof(rec));
  std::vector<uint8_t> overlong = wirePacket(PKT_TYPE_RESP, BOOT_CMD_INFO, 0, {});
  overlong[7] = 0x01, overlong[8] = 0x08;  // 2049 bytes announced

  std::string   line;
  std::thread   device([&] {
    std::string req;
    // Read info: damaged and foreign answers first, then the good one cut in
    // two datagrams behind some noise.
    if (udpPeerRecv(&board, &req, 5000) <= 0)
    {
      return;
    }
    uint16_t port = udpPeerFromPort(&board);
    for (const std::vector<uint8_t> &p :
         {bad_sum, wirePacket(PKT_TYPE_CMD, BOOT_CMD_INFO, 0, {5, 0, 0, 0}),
          wirePacket(PKT_TYPE_RESP, BOOT_CMD_VERSION, 0, version_data), overlong})
    {
      udpPeerReply(&board, text(p));
    }
    udpPeerSendTo(&stranger, text(wirePacket(PKT_TYPE_RESP, BOOT_CMD_INFO, 0, {1, 0, 0, 0})), "127.0.0.1", port);
    udpPeerReply(&board, "\x01\x02 noise " + text(info).substr(0, 5));
    udpPeerReply(&board, text(info).substr(5));
    // Read version: an answer of the wrong length, then the right one.
    if (udpPeerRecv(&board, &req, 5000) <= 0)
    {
      return;
    }
    udpPeerReply(&board, text(wirePacket(PKT_TYPE_RESP, BOOT_CMD_VERSION, 0, {1, 2, 3})));
    udpPeerReply(&board, text(wirePacket(PKT_TYPE_RESP, BOOT_CMD_VERSION, 0, version_data)));
  });
  proc_result_t r = scan({"-p", "127.0.0.1:" + std::to_string(board.port), "--wait", "500"});
  device.join();

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "127.0.0.1:" + std::to_string(board.port) + "\tbootloader\tGOOD\tV1\t-\t-\n");
  EXPECT_EQ(r.err, "1 board answered\n");
  udpPeerClose(&board);
  udpPeerClose(&stranger);
}

// Ctrl-C ends the scan where it is: nothing is listed, status 130.
TEST(ScanLoopback, InterruptEndsTheScanAtOnce)
{
  udp_peer_t  silent;
  proc_t      tool;
  std::string request;

  ASSERT_TRUE(udpPeerOpen(&silent));
  ASSERT_TRUE(procStart(&tool, {loaderPath(), "--scan", "-p", "127.0.0.1:" + std::to_string(silent.port), "--wait",
                                "20000"}));
  ASSERT_EQ(udpPeerRecv(&silent, &request, 5000), 10) << "the scan did not start";
  procSignal(&tool, SIGINT);
  proc_result_t r = procWait(&tool, 10000);

  EXPECT_EQ(r.status, 130);
  EXPECT_LT(r.elapsed_ms, 1000u);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  udpPeerClose(&silent);
}

// --wait takes 1 to 60000 milliseconds; -p follows the address rules of
// -m udp. A refused value ends the run before anything is sent.
TEST(ScanOptions, RefusedWaitsAndAddresses)
{
  struct
  {
    std::vector<std::string> args;
    const char              *err;
  } cases[] = {
    {{"--wait", "0"}, "--wait 0: not taken"},
    {{"--wait", "60001"}, "--wait 60001: not taken"},
    {{"--wait", "99999999999"}, "--wait 99999999999: not taken"},
    {{"--wait", "-5"}, "--wait -5: not taken"},
    {{"--wait", "1000ms"}, "--wait 1000ms: not taken"},
    {{"--wait", "0x10"}, "--wait 0x10: not taken"},
    {{"--wait", ""}, "--wait : not taken"},
    {{"-p", "192.168.0.300"}, "-p \"192.168.0.300\" not taken: 300 is above 255"},
    {{"-p", "/dev/ttyUSB0"}, "-p \"/dev/ttyUSB0\" not taken"},
    {{"-p", "10:10:10:10"}, "write dots"},
  };
  udp_peer_t listener;
  ASSERT_TRUE(udpPeerOpen(&listener));
  for (const auto &c : cases)
  {
    std::vector<std::string> args = c.args;
    if (args[0] == "--wait")
    {
      args.push_back("-p");
      args.push_back("127.0.0.1:" + std::to_string(listener.port));
    }
    SCOPED_TRACE(args[0] + " " + args[1]);
    proc_result_t r = scan(args, 10000);
    std::string   request;

    EXPECT_EQ(r.status, 2) << "the command line was refused";
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("answered"), std::string::npos) << r.err;
    EXPECT_EQ(udpPeerRecv(&listener, &request, 50), -1) << "a request was sent";
  }
  udpPeerClose(&listener);

  // The bounds themselves are taken: 60000 is not refused before --version
  // ends the run, and 1 runs a scan of a millisecond.
  proc_result_t r = procRun({loaderPath(), "--scan", "--wait", "60000", "--version"}, 10000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "zorv-ovik-loader V231213R1\n");
  r = scan({"--wait", "1", "-p", "127.0.0.1:9"}, 10000);
  EXPECT_EQ(r.err, "0 boards answered\n");
}

}  // namespace

namespace {

// Answers the next read info that reaches listen from `count` senders, each
// on a port of its own of the same host, then returns how many it sent.
int answerFromMany(udp_peer_t *p_listen, int count, uint16_t first_port)
{
  std::string       request;
  const std::string answer = wirePacketText(1, 0x0000, 0, std::string(4, '\0'));  // bootloader mode
  int               sent   = 0;

  if (udpPeerRecv(p_listen, &request, 10000) <= 0)
  {
    return 0;
  }
  for (int i = 0; i < count; i++)
  {
    udp_peer_t one;
    if (udpPeerOpen(&one, "127.0.0.1", (uint16_t)(first_port + i)))
    {
      sent += udpPeerSendTo(&one, answer, "127.0.0.1", udpPeerFromPort(p_listen)) ? 1 : 0;
      udpPeerClose(&one);
      usleep(200);  // no faster than the scan reads: its socket's queue stays short
    }
  }
  return sent;
}

// More senders answer than a scan follows (1024): the list is cut, and the
// scan says so with the count left out; --boards scan then flashes nothing
// rather than part of the line.
TEST(ScanLimit, ACutListIsToldAndNotFlashed)
{
  if (!netnsInside())
  {
    netnsRerunSelf();
    return;
  }
  ASSERT_TRUE(netnsLoopbackUp());
  udp_peer_t listen;
  ASSERT_TRUE(udpPeerOpen(&listen, "127.0.0.1", 5000));
  const int boards = 1030;

  int           sent = 0;
  std::thread   answers([&] { sent = answerFromMany(&listen, boards, 20000); });
  proc_result_t r = scan({"-p", "127.0.0.1", "--wait", "2000"});
  answers.join();
  ASSERT_EQ(sent, boards);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1024) << "lines listed";
  EXPECT_EQ(r.err, "scan: stopped at 1024 senders: 6 more boards answered and are left out (narrow it with -p)\n"
                   "1024 boards answered\n");

  std::string file = writeTempFile("fw-scan-limit.bin", "image");
  std::string dir  = tempDir() + "/scan-limit-logs";
  answers          = std::thread([&] { sent = answerFromMany(&listen, boards, 22000); });
  r                = procRun({loaderPath(), "-f", file, "--force", "--boards", "scan", "-p", "127.0.0.1", "--wait", "2000", "--jobs",
                              "1", "--log-dir", dir},
                             20000);
  answers.join();
  udpPeerClose(&listen);
  ASSERT_EQ(sent, boards);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("6 more boards answered and are left out"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--boards scan: the scan did not list every board: none is flashed"), std::string::npos)
    << r.err;
  EXPECT_NE(access(dir.c_str(), F_OK), 0) << "the log folder was made";
}

}  // namespace
