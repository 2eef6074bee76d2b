/*
 * Gives a test its own network or mount namespace by running the test binary again under unshare,
 * filtered to the current test and marked by an environment variable. Inside, the test builds its
 * network with the ip program: loopback alone, or a bridge to which further hosts are attached.
 * Each host is a child process in another namespace, joined to the bridge by a veth pair, so the
 * bridge must be up before a host starts. A packet socket can record the UDP datagrams leaving the
 * namespace. Setup helpers report failures to the test and also return false, so a chain of steps
 * stops at the first one that fails.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#define NETNS_ENV "ZOV_TEST_IN_NETNS"
#define MNTNS_ENV "ZOV_TEST_IN_MNTNS"

bool netnsInside(void)
{
  return getenv(NETNS_ENV) != nullptr;
}

// Runs this test binary again for the current test alone under unshare
// with flag, env set, and takes its outcome as this test's. probe is run
// under the same unshare first; when it fails the test skips, naming what.
static void nsRerunSelf(const std::string &flag, const char *p_env, const std::vector<std::string> &probe,
                        const std::string &what, unsigned timeout_ms)
{
  std::string                unshare = procSystemProgram("unshare");
  const ::testing::TestInfo *p_info  = ::testing::UnitTest::GetInstance()->current_test_info();

  // The skip and assert macros return from this function only, so the calling test must itself
  // return after the rerun.
  if (geteuid() != 0)
  {
    GTEST_SKIP() << "needs root to make a " << what << " of its own";
  }
  std::vector<std::string> probe_argv = {unshare, flag};
  probe_argv.insert(probe_argv.end(), probe.begin(), probe.end());
  // The conditions run left to right, so nothing is started while a program's path is empty.
  if (unshare.empty() || probe.empty() || probe[0].empty() || procRun(probe_argv, 5000).status != 0)
  {
    GTEST_SKIP() << what << "s are not available here (unshare " << flag << " failed)";
  }
  char    self[512];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  // readlink writes no terminator; the size passed above keeps one byte free for it.
  self[n] = 0;

  proc_opts_t opts;
  // The variable tells the second run that it is inside; without it, that run would start yet
  // another one.
  opts.env.push_back(std::string(p_env) + "=1");
  opts.stdin_null      = true;
  std::string   filter = std::string("--gtest_filter=") + p_info->test_suite_name() + "." + p_info->name();
  proc_result_t r      = procRun({unshare, flag, self, filter}, timeout_ms, opts);

  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  // A skipped test also exits with status 0 but is not counted as passed, so this has to be
  // checked before the expectations below.
  if (r.out.find("[  SKIPPED ] 1 test") != std::string::npos)
  {
    size_t at = r.out.find("Skipped\n");
    GTEST_SKIP() << "inside the namespace: " << (at != std::string::npos ? r.out.substr(at, 400) : r.out);
  }
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Status 0 alone is not enough, since a filter that matches no test can also end with it.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

void netnsRerunSelf(unsigned timeout_ms)
{
  // Bringing lo up as the probe shows that both the namespace and the ip program work before the
  // test relies on them.
  nsRerunSelf("-n", NETNS_ENV, {procSystemProgram("ip"), "link", "set", "lo", "up"}, "network namespace",
              timeout_ms);
}

bool mntnsInside(void)
{
  return getenv(MNTNS_ENV) != nullptr;
}

void mntnsRerunSelf(unsigned timeout_ms)
{
  // unshare -m makes every mount private to the namespace.
  nsRerunSelf("-m", MNTNS_ENV, {procSystemProgram("true")}, "mount namespace", timeout_ms);
}

bool mntnsTmpfs(const std::string &dir, unsigned size_kib)
{
  std::string options = "size=" + std::to_string(size_kib) + "k";

  if (!mntnsInside())
  {
    ADD_FAILURE() << "a tmpfs is mounted only inside a mount namespace of the test's own";
    return false;
  }
  // The result is ignored because the folder may exist already; if it could not be made, the mount
  // fails and reports it.
  mkdir(dir.c_str(), 0700);
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
  {
    ADD_FAILURE() << "mount tmpfs on " << dir << ": " << strerror(errno);
    return false;
  }
  return true;
}

static bool netnsIp(const std::vector<std::string> &args)
{
  std::vector<std::string> argv = {procSystemProgram("ip")};
  std::string              line = "ip";

  argv.insert(argv.end(), args.begin(), args.end());
  proc_result_t r = procRun(argv, 5000);
  for (const std::string &a : args)
  {
    line += " " + a;
  }
  // The expectation is not fatal, so the test goes on and the caller decides by the returned
  // value.
  EXPECT_EQ(r.status, 0) << line << ": " << r.err;
  return r.status == 0;
}

bool netnsLoopbackUp(void)
{
  // The link comes up first because a route cannot be added through an interface that is down.
  return netnsIp({"link", "set", "lo", "up"}) &&
         netnsIp({"route", "add", "broadcast", "255.255.255.255", "dev", "lo", "table", "local", "src", "127.0.0.1"});
}

bool netnsBridgeUp(const std::string &prefix)
{
  return netnsIp({"link", "set", "lo", "up"}) && netnsIp({"link", "add", "br0", "type", "bridge"}) &&
         netnsIp({"addr", "add", prefix + ".1/24", "brd", "+", "dev", "br0"}) &&
         netnsIp({"link", "set", "br0", "up"}) &&
         netnsIp({"route", "add", "255.255.255.255/32", "dev", "br0", "src", prefix + ".1"});
}

// The link's text identifies the namespace, so two processes share one when their texts are equal.
// A pid of 0 means the calling process; an unreadable link gives an empty string.
static std::string netnsOf(pid_t pid)
{
  char        link[128];
  std::string path = "/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/ns/net";
  ssize_t     n    = readlink(path.c_str(), link, sizeof(link) - 1);
  return n > 0 ? std::string(link, (size_t)n) : std::string();
}

// The host's shell waits for its end of the veth pair, sets it up, says so
// and becomes the program.
static const char *netns_host_script =
  "while ! ip link show eth0 >/dev/null 2>&1; do sleep 0.01; done\n"
  "ip link set lo up && ip addr add \"$1\"/24 dev eth0 && ip link set eth0 up || exit 90\n"
  "shift\n"
  "echo up\n"
  "[ $# -gt 0 ] || exec sleep 600\n"
  "exec \"$@\"\n";

bool netnsHostStart(netns_host_t *p_host, const std::string &prefix, int n, const std::vector<std::string> &argv)
{
  std::string              own = netnsOf(0), side = "h" + std::to_string(n);
  // After -c and the script, "host" becomes $0 and the address $1; the script's shift then leaves
  // just argv in "$@". unshare and bash each replace themselves by exec, so the pid stays the same
  // from here to the final program.
  std::vector<std::string> cmd = {procSystemProgram("unshare"), "-n", procSystemProgram("bash"), "-c",
                                  std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n") + netns_host_script, "host",
                                  prefix + "." + std::to_string(n)};
  proc_opts_t              opts;

  cmd.insert(cmd.end(), argv.begin(), argv.end());
  opts.stdin_null = true;
  p_host->addr    = prefix + "." + std::to_string(n);
  if (!procStart(&p_host->proc, cmd, opts))
  {
    return false;
  }
  // The veth end must go into the host's namespace, not into this one: wait
  // until the host has left this namespace.
  for (int i = 0; i < 500 && netnsOf(p_host->proc.pid) == own; i++)
  {
    usleep(2000);
  }
  std::string line;
  // The order matters: the peer is created as eth0 directly in the host's namespace, which ends
  // the script's wait, and "up" is read only after this side is on the bridge and up. For n = 2
  // this side is named h2.
  bool        ok = netnsOf(p_host->proc.pid) != own &&
            netnsIp({"link", "add", side, "type", "veth", "peer", "name", "eth0", "netns",
                     std::to_string(p_host->proc.pid)}) &&
            netnsIp({"link", "set", side, "master", "br0"}) && netnsIp({"link", "set", side, "up"}) &&
            procReadLine(&p_host->proc, &line, 5000) && line == "up";
  if (!ok)
  {
    // A half-started host is stopped here, so the caller has no child to clean up after a false
    // return.
    netnsHostStop(p_host);
  }
  return ok;
}

std::string netnsHostStop(netns_host_t *p_host)
{
  if (p_host->proc.pid <= 0)
  {
    return "";
  }
  // The script has become the program by exec, so the signal reaches the program itself and not a
  // shell around it.
  procSignal(&p_host->proc, SIGTERM);
  proc_result_t r = procWait(&p_host->proc, 5000);
  p_host->status  = r.status;
  return r.err;
}

bool netnsSniffStart(netns_sniff_t *p_sniff)
{
  // Every protocol: a socket for IP alone is not shown the packets that leave.
  p_sniff->fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
  return p_sniff->fd >= 0;
}

std::vector<std::string> netnsSniffTake(netns_sniff_t *p_sniff, unsigned wait_ms)
{
  std::vector<std::string> seen;
  struct pollfd            pfd = {p_sniff->fd, POLLIN, 0};

  // The wait starts anew after every packet, even one that is filtered out, so the call returns
  // once the line has been quiet for wait_ms and may take longer than that in total.
  while (poll(&pfd, 1, (int)wait_ms) > 0)
  {
    uint8_t            buf[2048];
    struct sockaddr_ll from;
    socklen_t          from_len = sizeof(from);
    ssize_t            len      = recvfrom(p_sniff->fd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &from_len);
    const struct ip   *p_ip     = (const struct ip *)buf;

    // lo shows each packet twice, leaving and arriving: count it leaving.
    if (len < (ssize_t)sizeof(struct ip) || from.sll_pkttype != PACKET_OUTGOING ||
        from.sll_protocol != htons(ETH_P_IP) || p_ip->ip_p != IPPROTO_UDP ||
        len < (ssize_t)(p_ip->ip_hl * 4 + sizeof(struct udphdr)))
    {
      // A failed receive gives -1, which the signed length comparison also rejects before the
      // address or the header is looked at.
      continue;
    }
    // ip_hl counts 32-bit words: a header without options has 5, which puts the UDP header at byte
    // 20 and makes 28 bytes the shortest packet accepted.
    const struct udphdr *p_udp = (const struct udphdr *)(buf + p_ip->ip_hl * 4);
    char                 src[INET_ADDRSTRLEN], dst[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &p_ip->ip_src, src, sizeof(src));
    inet_ntop(AF_INET, &p_ip->ip_dst, dst, sizeof(dst));
    seen.push_back(std::string(src) + ":" + std::to_string(ntohs(p_udp->uh_sport)) + " > " + dst + ":" +
                   std::to_string(ntohs(p_udp->uh_dport)));
  }
  return seen;
}

void netnsSniffStop(netns_sniff_t *p_sniff)
{
  if (p_sniff->fd >= 0)
  {
    close(p_sniff->fd);
    // Marking the descriptor as closed makes a second stop do nothing.
    p_sniff->fd = -1;
  }
}
