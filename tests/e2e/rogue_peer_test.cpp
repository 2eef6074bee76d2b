// A second host on the network that answers the tool: well-formed answer
// packets sent to the tool's own UDP port, from another loopback address and
// from another port of the device's address, from the first request to the
// last. The image must reach the device alone, the rogue must receive
// nothing, and the outcome must be the one the device gives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "cmd.h"
#include "diag_files.h"
#include "download_e2e.h"
#include "netns.h"
#include "wire_packet.h"

namespace {

// Socket inodes the process holds.
std::set<unsigned long> socketInodes(pid_t pid)
{
  std::set<unsigned long> inodes;
  std::string             dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR                    *d   = opendir(dir.c_str());

  if (d == nullptr)
  {
    return inodes;
  }
  for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d))
  {
    char          target[128];
    ssize_t       n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
    unsigned long inode;
    if (n > 0)
    {
      target[n] = 0;
      if (sscanf(target, "socket:[%lu]", &inode) == 1)
      {
        inodes.insert(inode);
      }
    }
  }
  closedir(d);
  return inodes;
}

// The local UDP port of the tool's socket once it has one (0 before). The
// child holds the test's own sockets until it runs the tool: those are left out.
int toolUdpPort(pid_t pid)
{
  std::set<unsigned long> inodes = socketInodes(pid);
  for (unsigned long own : socketInodes(getpid()))
  {
    inodes.erase(own);
  }
  std::ifstream f("/proc/net/udp");
  std::string   line;

  std::getline(f, line);
  while (std::getline(f, line))
  {
    unsigned      addr, port, raddr, rport, state;
    unsigned long inode = 0;
    char          rest[256];
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (sscanf(line.c_str(), " %*d: %x:%x %x:%x %x %*x:%*x %*x:%*x %*x %*u %*u %lu %255s", &addr, &port, &raddr,
               &rport, &state, &inode, rest) >= 6 &&
        inodes.count(inode) != 0 && port != 0)
    {
      return (int)port;
    }
  }
  return 0;
}

// Answer packets that would change the outcome if taken: a refused write, an
// info answer, a refused everything.
std::vector<std::string> roguePackets(void)
{
  std::vector<std::string> pkts;
  auto                     make = [](uint16_t cmd, uint16_t err, const std::string &data) {
    return wirePacketText(PKT_TYPE_RESP, cmd, err, data);
  };
  pkts.push_back(make(0x0008, 0x000E, ""));
  pkts.push_back(make(0x0000, 0x0000, std::string(4, '\0')));
  pkts.push_back(make(0x000A, 0x0011, ""));
  pkts.push_back(make(0x000B, 0x0012, ""));
  return pkts;
}

struct rogue_t
{
  std::vector<int>  fds;
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::atomic<long> received{0};
  std::thread       thread;
};

int rogueSocket(const char *addr)
{
  int                fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in sa = {};
  sa.sin_family         = AF_INET;
  sa.sin_port           = 0;
  inet_pton(AF_INET, addr, &sa.sin_addr);
  if (fd >= 0 && bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0)
  {
    close(fd);
    return -1;
  }
  return fd;
}

// Floods the tool's port from every rogue socket until stopped, and counts
// every byte that reaches the rogue.
void rogueRun(rogue_t *p_rogue, pid_t tool_pid)
{
  std::vector<std::string> pkts  = roguePackets();
  int                      port  = 0;
  auto                     start = std::chrono::steady_clock::now();

  while (!p_rogue->stop)
  {
    if (port == 0)
    {
      port = toolUdpPort(tool_pid);
    }
    if (port != 0)
    {
      struct sockaddr_in to = {};
      to.sin_family         = AF_INET;
      to.sin_port           = htons((uint16_t)port);
      to.sin_addr.s_addr    = htonl(INADDR_LOOPBACK);
      for (int fd : p_rogue->fds)
      {
        for (const std::string &p : pkts)
        {
          if (sendto(fd, p.data(), p.size(), 0, (struct sockaddr *)&to, sizeof(to)) == (ssize_t)p.size())
          {
            p_rogue->sent++;
          }
        }
      }
    }
    std::vector<struct pollfd> pfds;
    for (int fd : p_rogue->fds)
    {
      pfds.push_back({fd, POLLIN, 0});
    }
    if (poll(pfds.data(), pfds.size(), 2) > 0)
    {
      for (struct pollfd &p : pfds)
      {
        char    buf[2048];
        ssize_t n = (p.revents & POLLIN) ? recv(p.fd, buf, sizeof(buf), MSG_DONTWAIT) : 0;
        if (n > 0)
        {
          p_rogue->received += n;
        }
      }
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60))
    {
      break;  // never outlives a hung test
    }
  }
}

TEST(RoguePeer, NeverReceivesTheImageNorChangesTheOutcome)
{
  devsim_t     sim;
  image_spec_t spec;
  proc_t       tool;
  rogue_t      rogue;
  std::string  flash = tempDir() + "/flash-rogue.bin";

  // The first answer comes late, so the rogue answers before the device
  // does; the blocks are paced so the rogue floods the whole write loop.
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_UDP, {"--flash-out", flash, "--delay-ms", "500:0x00@1", "--delay-ms", "2:0x08"}));
  spec.length       = 64 * 1024;
  std::string image = imageMake(spec);
  std::string file  = writeTempFile("fw-rogue.bin", image);

  for (const char *addr : {"127.0.0.2", "127.0.0.1"})  // another host, another port of the device's host
  {
    int fd = rogueSocket(addr);
    ASSERT_GE(fd, 0) << addr;
    rogue.fds.push_back(fd);
  }

  std::string trace = tempDir() + "/rogue.trace";
  ASSERT_TRUE(procStart(&tool, {loaderPath(), "-m", "udp", "-p", sim.endpoint, "-f", file, "--trace", trace}));
  rogue.thread    = std::thread(rogueRun, &rogue, tool.pid);
  proc_result_t r = procWait(&tool, 60000);
  rogue.stop      = true;
  rogue.thread.join();
  for (int fd : rogue.fds)
  {
    close(fd);
  }
  std::string sim_err = devsimStop(&sim);

  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_GT(rogue.sent.load(), 100) << "the rogue never found the tool's port";
  EXPECT_EQ(rogue.received.load(), 0) << "bytes went to the rogue";
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Fail"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ip : 127.0.0.1 : " + std::to_string(sim.port) + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(downCheckFlash(flash, image), "");
  // Each command once: no answer of the rogue cost a retry.
  EXPECT_EQ(devsimCount(sim_err, "cmd 0x0000"), 1) << sim_err;
  EXPECT_EQ(devsimCount(sim_err, "cmd 0x0008"), 64 + 1) << sim_err;

  // The trace names the device once and every datagram it dropped, each
  // from a rogue: another host, or another port of the device's host.
  long   dropped = 0;
  size_t peers   = 0;
  for (const trace_line_t &l : diagReadTrace(downReadFile(trace)))
  {
    unsigned a, b, c, d, port;
    int      len;
    if (l.kind == "--" && sscanf(l.text.c_str(), "udp dropped %d bytes from %u.%u.%u.%u:%u", &len, &a, &b, &c, &d,
                                 &port) == 6)
    {
      dropped++;
      EXPECT_TRUE((a == 127 && b == 0 && c == 0 && d == 2) || (d == 1 && port != (unsigned)sim.port)) << l.line;
      EXPECT_GT(len, 0);
    }
    peers += l.kind == "--" && l.text == "udp peer " + sim.endpoint;
  }
  EXPECT_EQ(peers, 1u);
  EXPECT_GT(dropped, 100) << "the rogue's datagrams are not in the trace";
  EXPECT_LE(dropped, rogue.sent.load());
}

// Broadcast discovery in a private network namespace; once the device has
// answered, rogues on other addresses and ports flood the tool. The test
// runs itself again inside the namespace for that part.
TEST(RoguePeer, BroadcastDiscoveryThenRoguesMidDownload)
{
  if (!netnsInside())
  {
    netnsRerunSelf(90000);
    return;
  }

  // Inside the namespace: loopback only, broadcasts delivered on it.
  ASSERT_TRUE(netnsLoopbackUp());

  proc_t      sim;
  std::string flash = tempDir() + "/flash-rogue-bcast.bin";
  proc_opts_t sim_opts;
  sim_opts.stdin_null = true;
  ASSERT_TRUE(procStart(&sim, {devsimPath(), "--udp", "0.0.0.0:5000", "--max-requests", "10000", "--flash-out", flash, "--delay-ms", "2:0x08"}, sim_opts));
  std::string endpoint;
  ASSERT_TRUE(procReadLine(&sim, &endpoint, 5000));

  image_spec_t spec;
  spec.length       = 64 * 1024;
  std::string image = imageMake(spec);
  std::string file  = writeTempFile("fw-rogue-bcast.bin", image);
  rogue_t     rogue;
  for (const char *addr : {"127.0.0.2", "127.0.0.1"})
  {
    int fd = rogueSocket(addr);
    ASSERT_GE(fd, 0) << addr;
    rogue.fds.push_back(fd);
  }

  proc_t tool;
  ASSERT_TRUE(procStart(&tool, {loaderPath(), "-m", "udp", "-f", file}));
  // The device has answered the broadcast: from here on the rogues answer too.
  ASSERT_TRUE(procWaitFor(&tool, "ip : ", 10000)) << tool.out;
  rogue.thread    = std::thread(rogueRun, &rogue, tool.pid);
  proc_result_t r = procWait(&tool, 60000);
  rogue.stop      = true;
  rogue.thread.join();
  for (int fd : rogue.fds)
  {
    close(fd);
  }
  procSignal(&sim, SIGTERM);
  proc_result_t sim_r = procWait(&sim, 5000);

  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_GT(rogue.sent.load(), 100) << "the rogue never found the tool's port";
  EXPECT_EQ(rogue.received.load(), 0) << "bytes went to the rogue";
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Fail"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ip : 127.0.0.1 : 5000\n"), std::string::npos) << r.out;
  EXPECT_EQ(downCheckFlash(flash, image), "");
  EXPECT_EQ(devsimCount(sim_r.err, "cmd 0x0008"), 64 + 1) << sim_r.err;
}

}  // namespace
