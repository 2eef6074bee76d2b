#ifndef TESTS_SUPPORT_NETNS_H_
#define TESTS_SUPPORT_NETNS_H_

#include <string>
#include <vector>

#include "proc.h"

// Namespaces of a test's own.
//
// Private networks for tests that broadcast, send to addresses other than
// loopback, or need several hosts. Nothing of it reaches the machine's own
// network: every address lives in a namespace the test made.
//
//   TEST(Suite, Name)
//   {
//     if (!netnsInside())
//     {
//       netnsRerunSelf();        // the test again, in a fresh namespace (or a skip)
//       return;
//     }
//     ASSERT_TRUE(netnsLoopbackUp());
//     ...
//   }

// True in the process that netnsRerunSelf started.
bool netnsInside(void);

// Runs this test binary again for the current test alone inside `unshare -n`
// and takes its outcome as this test's: a failure inside fails it, a skip
// inside skips it. Skips when the machine cannot make namespaces (not root).
void netnsRerunSelf(unsigned timeout_ms = 120000);

// Private mounts, for tests that make device nodes or fill a small disk:
// the same rerun, inside `unshare -m`, so whatever the test mounts is gone
// when it ends and the machine's own folders are never touched.
bool mntnsInside(void);
void mntnsRerunSelf(unsigned timeout_ms = 120000);

// Mounts a tmpfs of size_kib KiB on dir (made if missing). Inside
// mntnsRerunSelf's namespace only.
bool mntnsTmpfs(const std::string &dir, unsigned size_kib);

// Brings lo up and routes the limited broadcast onto it, so a broadcast from
// this namespace reaches its own listeners.
bool netnsLoopbackUp(void);

// A bridge "br0" holding PREFIX.1/24 (PREFIX as "10.77.0"), lo up, and the
// limited broadcast routed onto the bridge.
bool netnsBridgeUp(const std::string &prefix);

// A host in a namespace of its own, behind a veth pair on the bridge, with
// address PREFIX.N/24 on its eth0.
struct netns_host_t
{
  proc_t      proc;
  std::string addr;  // PREFIX.N
  int         status = -1;
};

// Starts argv in the host once its network is up (an idle host when argv is
// empty). Standard output is argv's after a first line "up", which this
// call has already read.
bool netnsHostStart(netns_host_t *p_host, const std::string &prefix, int n, const std::vector<std::string> &argv);

// Stops it with SIGTERM and returns what it wrote on standard error.
std::string netnsHostStop(netns_host_t *p_host);

// Records every UDP datagram that leaves through any interface of this
// namespace from netnsSniffStart on, as "SRC:PORT > DST:PORT".
struct netns_sniff_t
{
  int fd = -1;
};

bool                     netnsSniffStart(netns_sniff_t *p_sniff);
// The datagrams seen so far, after waiting wait_ms for late ones.
std::vector<std::string> netnsSniffTake(netns_sniff_t *p_sniff, unsigned wait_ms);
void                     netnsSniffStop(netns_sniff_t *p_sniff);

#endif
