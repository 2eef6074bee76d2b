/*
 * Drives the socket layer over real loopback sockets and checks return values, the fields left in
 * the socket record, and the text written to stdout. The UDP tests follow one client record
 * through init, create, bind or first send, then exchange datagrams with plain peers to see which
 * sender becomes the destination. The TCP tests pair a listening record with a client record. Log
 * level and the started state of the layer are shared by all records, so fixtures restore both
 * after each test. Expected trace text is matched by small parsers that ignore source line
 * numbers.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <vector>
#include <string>
#include <thread>

#include "capture.h"
#include "ez_socket.h"
#include "udp_peer.h"

namespace {

// The file part a trace line must carry. isTraceLine compares it character for character, so a
// trace naming the same file by another path does not match.
const char *SOCKET_SRC = "src/lib/ez_socket/src/ez_socket.cpp";

// Gives each test a zeroed record that has not been initialised yet, plus two open peers on
// different ports. Tests that need a socket call openUdpClient themselves, so the unprepared state
// stays testable.
class EzSocketTest : public ::testing::Test
{
 protected:
  ez::ez_socket_t s{};
  udp_peer_t      a, b;

  // A fatal failure here makes googletest skip the test body but still run TearDown, so the
  // clean-up has to cope with a record that was never initialised.
  void SetUp() override
  {
    ASSERT_TRUE(udpPeerOpen(&a));
    ASSERT_TRUE(udpPeerOpen(&b));
  }
  void TearDown() override
  {
    // The level goes back first, so that the two calls after it write no debug lines and the next
    // test starts from the default level.
    ez::logLevel(ez::EZ_LOG_DEFAULT);
    // Works for a record without a socket too: a destroy with nothing to destroy returns EZ_OK and
    // writes nothing, so tests may destroy or de-initialise s themselves.
    ez::socketDestroy(&s);
    ez::socketDeInit(&s);
    udpPeerClose(&a);
    udpPeerClose(&b);
  }

  // Returns void because the ASSERT macros leave a function with a plain return. It may be called
  // again on the same record after a destroy or de-init, and two tests depend on that.
  void openUdpClient(void)
  {
    ASSERT_EQ(ez::socketInit(&s, ez::EZ_SOCKET_CLIENT, ez::EZ_SOCKET_UDP), EZ_OK);
    ASSERT_EQ(ez::socketCreate(&s), EZ_OK);
  }
};

// Asks the kernel for the port, since the tests bind to port 0 or let the first send choose one.
// Before either has happened the answer is 0, as it is when getsockname fails and addr keeps its
// zeros. The result is in host byte order.
uint16_t localPort(ez::ez_handle_t h)
{
  struct sockaddr_in addr = {};
  socklen_t          len  = sizeof(addr);

  getsockname((int)h, (struct sockaddr *)&addr, &len);
  return ntohs(addr.sin_port);
}

// Lines of out, each with its line break.
std::vector<std::string> linesOf(const std::string &out)
{
  std::vector<std::string> lines;
  size_t                   start = 0;
  while (start < out.size())
  {
    size_t end = out.find('\n', start);
    // A last line without a break runs to the end of the text: "a\nb" gives "a\n" and "b", while
    // empty text gives no lines at all. Keeping the break lets isTraceLine insist on a complete
    // line.
    end        = end == std::string::npos ? out.size() : end + 1;
    lines.push_back(out.substr(start, end - start));
    start = end;
  }
  return lines;
}

// "[EZ::ERROR] <file>,<func>(),<line>,<code>\n" with any line number.
bool isTraceLine(const std::string &line, const char *func, int code)
{
  std::string head = std::string("[EZ::ERROR] ") + SOCKET_SRC + "," + func + "(),";
  std::string tail = "," + std::to_string(code) + "\n";
  // The size test comes first for two reasons: it demands at least one character between head and
  // tail, and it keeps the subtraction in the tail comparison from wrapping on a short line.
  if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
  {
    return false;
  }
  std::string number = line.substr(head.size(), line.size() - head.size() - tail.size());
  return number.find_first_not_of("0123456789") == std::string::npos;
}

// out is exactly the trace lines named, in order.
::testing::AssertionResult tracesAre(const std::string &out, std::vector<std::pair<const char *, int>> expected)
{
  std::vector<std::string> lines = linesOf(out);
  // Unequal counts fail before the loop, which keeps expected[i] within range. An extra line of
  // any kind, such as a debug line, therefore fails the match as well.
  bool                     ok    = lines.size() == expected.size();
  for (size_t i = 0; ok && i < lines.size(); i++)
  {
    ok = isTraceLine(lines[i], expected[i].first, expected[i].second);
  }
  if (ok)
  {
    return ::testing::AssertionSuccess();
  }
  // The whole captured text goes into the failure message, because a mismatch in one line is hard
  // to judge without its neighbours.
  return ::testing::AssertionFailure() << "unexpected output:\n"
                                       << out;
}

// Returns the raw result of socketRead and puts the bytes in p_out. A result of 0 or below empties
// p_out, so text from an earlier read cannot pass for new data. length must not exceed the 2048
// bytes of buf.
int readStr(ez::ez_socket_t *p_socket, std::string *p_out, uint32_t length = 512)
{
  uint8_t buf[2048];
  int     n = ez::socketRead(p_socket, buf, length);
  p_out->assign((char *)buf, n > 0 ? (size_t)n : 0);
  return n;
}

// Sends the text without a terminator, so the expected return value is the plain character count,
// 3 for "one".
int writeStr(ez::ez_socket_t *p_socket, const std::string &data)
{
  return ez::socketWrite(p_socket, (const uint8_t *)data.data(), (uint32_t)data.size());
}

// Dirties the record before each init and runs twice, so the second round also shows that a record
// already in use can be initialised again, with the other role.
TEST_F(EzSocketTest, InitResetsTheRecordEveryTime)
{
  for (int round = 0; round < 2; round++)
  {
    s.is_created     = true;
    s.is_connected   = true;
    s.is_remote_ip   = true;
    s.is_broadcast   = true;
    s.is_local_ip    = true;
    // Each value differs from what init must leave behind, so a field that init skips shows up as
    // a failure.
    s.err_code       = EZ_ERR_SOCKET_READ;
    s.packet_id      = 99;
    s.remote_ip.port = 1234;

    ASSERT_EQ(ez::socketInit(&s, round == 0 ? ez::EZ_SOCKET_SERVER : ez::EZ_SOCKET_CLIENT, ez::EZ_SOCKET_TCP), EZ_OK);
    EXPECT_TRUE(s.is_init);
    EXPECT_FALSE(s.is_created);
    EXPECT_FALSE(s.is_connected);
    EXPECT_FALSE(s.is_remote_ip);
    EXPECT_FALSE(s.is_broadcast);
    EXPECT_FALSE(s.is_local_ip);
    EXPECT_EQ(s.err_code, EZ_OK);
    EXPECT_EQ(s.h_socket, EZ_INVALID_SOCKET);
    EXPECT_EQ(s.h_client, EZ_INVALID_SOCKET);
    EXPECT_EQ(s.role, round == 0 ? ez::EZ_SOCKET_SERVER : ez::EZ_SOCKET_CLIENT);
    EXPECT_EQ(s.protocol, ez::EZ_SOCKET_TCP);
    EXPECT_EQ(s.packet_id, 0u);
    EXPECT_EQ(s.remote_ip.port, 1234u) << "addresses are left as they were";
  }
}

TEST_F(EzSocketTest, OperationsOnUnpreparedRecordsFailWithTraceLines)
{
  ez_err_t ret = EZ_OK;

  // The record is still all zeros here. The refusal is stored in err_code as well as returned, and
  // one trace line is written by socketCreate itself.
  std::string out = captureStdout([&] { ret = ez::socketCreate(&s); });
  EXPECT_EQ(ret, EZ_ERR);
  EXPECT_EQ(s.err_code, EZ_ERR);
  EXPECT_TRUE(tracesAre(out, {{"socketCreate", 0}}));

  out = captureStdout([&] { ret = ez::socketSetBroadCast(&s, true); });
  EXPECT_EQ(ret, EZ_ERR);
  // Two lines, innermost first: the validity check reports its own failure, then the caller
  // reports that it gave up. The next checks expect the same order.
  EXPECT_TRUE(tracesAre(out, {{"socketIsValid", 0}, {"socketSetBroadCast", 0}}));

  // Initialised but without a socket: the check's code is passed on, and reads and writes give -1.
  ASSERT_EQ(ez::socketInit(&s, ez::EZ_SOCKET_CLIENT, ez::EZ_SOCKET_UDP), EZ_OK);
  // n starts at 0 so that the -1 must come from the write. Reads and writes return a count, so the
  // reason for the failure is found in err_code.
  int n = 0;
  out   = captureStdout([&] { n = writeStr(&s, "x"); });
  EXPECT_EQ(n, -1);
  EXPECT_EQ(s.err_code, EZ_ERR_SOCKET_CREATE);
  EXPECT_TRUE(tracesAre(out, {{"socketIsValid", 0}, {"socketWrite", 5}}));

  out = captureStdout([&] { ret = ez::socketListen(&s, 1); });
  EXPECT_EQ(ret, EZ_ERR_SOCKET_CREATE);
  EXPECT_TRUE(tracesAre(out, {{"socketIsValid", 0}, {"socketListen", 5}}));

  out = captureStdout([&] { ret = ez::socketConnect(&s, "127.0.0.1", a.port); });
  EXPECT_EQ(ret, EZ_ERR_SOCKET_CREATE);

  // A null record is refused without a stored code.
  out = captureStdout([&] { ret = ez::socketBind(nullptr, "127.0.0.1", 0); });
  EXPECT_EQ(ret, EZ_ERR);
  EXPECT_TRUE(tracesAre(out, {{"socketIsValid", 0}, {"socketBind", 0}}));
}

TEST_F(EzSocketTest, EveryDatagramMakesItsSenderTheDestination)
{
  std::string data;

  openUdpClient();
  ASSERT_EQ(ez::socketSetRemoteIP(&s, "127.0.0.1", a.port), EZ_OK);
  // The send has to come before localPort: this socket was never bound, and the kernel gives it a
  // port at the first send. Peer b needs that port to reach it.
  ASSERT_EQ(writeStr(&s, "one"), 3);
  ASSERT_EQ(udpPeerRecv(&a, &data, 2000), 3);
  EXPECT_EQ(data, "one");
  uint16_t client_port = localPort(s.h_socket);
  EXPECT_EQ(udpPeerFromPort(&a), client_port);

  // Peer b has not been addressed by the client, yet with no peer filter set its datagram is
  // accepted, and b replaces a as the destination.
  ASSERT_TRUE(udpPeerSendTo(&b, "two", "127.0.0.1", client_port));
  ASSERT_EQ(readStr(&s, &data), 3);
  EXPECT_EQ(data, "two");

  ez::ez_ip_addr_t remote;
  ASSERT_EQ(ez::socketGetRemoteIP(&s, &remote), EZ_OK);
  EXPECT_STREQ(remote.ip_addr, "127.0.0.1");
  EXPECT_EQ(remote.port, b.port);
  // The port is kept twice, in host order in port and in network order in socket_addr. Both must
  // follow the new sender, because a caller may use either.
  EXPECT_EQ(ntohs(remote.socket_addr.sin_port), b.port);

  // No address is set between the read and this write, so the arrival at b proves that the receive
  // alone redirected the socket.
  ASSERT_EQ(writeStr(&s, "three"), 5);
  ASSERT_EQ(udpPeerRecv(&b, &data, 2000), 5);
  EXPECT_EQ(data, "three");
  EXPECT_EQ(udpPeerRecv(&a, &data, 100), -1) << "the first peer no longer gets the requests";

  // An empty datagram delivers nothing but still names its sender.
  ASSERT_TRUE(udpPeerSendTo(&a, "", "127.0.0.1", client_port));
  // The result 0 counts as a failed read in err_code although the sender is taken over. A caller
  // looking at the count alone cannot tell that the destination has moved back to a.
  EXPECT_EQ(readStr(&s, &data), 0);
  EXPECT_EQ(s.err_code, EZ_ERR_SOCKET_READ);
  ASSERT_EQ(ez::socketGetRemoteIP(&s, &remote), EZ_OK);
  EXPECT_EQ(remote.port, a.port);
}

TEST_F(EzSocketTest, LongDatagramIsDroppedWholeAndBroadcastKeepsTheDestination)
{
  std::string data;

  openUdpClient();
  ASSERT_EQ(ez::socketSetBroadCast(&s, true), EZ_OK);
  ASSERT_EQ(ez::socketSetRemoteIP(&s, "127.0.0.1", a.port), EZ_OK);
  ASSERT_EQ(writeStr(&s, "hello"), 5);
  ASSERT_EQ(udpPeerRecv(&a, &data, 2000), 5);
  uint16_t client_port = localPort(s.h_socket);

  // 600 bytes against a read of 512. The short datagram is queued right behind it, so the last
  // read of this test can show that no rest of the long one was left over.
  ASSERT_TRUE(udpPeerSendTo(&b, std::string(600, 'L'), "127.0.0.1", client_port));
  ASSERT_TRUE(udpPeerSendTo(&b, "after", "127.0.0.1", client_port));

  std::string out = captureStdout([&] { EXPECT_LT(readStr(&s, &data, 512), 0); });
  EXPECT_EQ(out, "") << "a failed unconnected receive writes no trace";
  EXPECT_EQ(s.err_code, EZ_ERR_SOCKET_READ);
  // Only the flag is cleared, the address itself stays. The two part here: with broadcast on, a
  // write goes by the stored address, with broadcast off it needs the flag.
  EXPECT_FALSE(ez::socketIsRemtoeIP(&s));
  EXPECT_EQ(s.remote_ip.port, a.port) << "the stored record stays";

  // With broadcast on, the stored address is still used.
  ASSERT_EQ(writeStr(&s, "again"), 5);
  ASSERT_EQ(udpPeerRecv(&a, &data, 2000), 5);
  EXPECT_EQ(data, "again");

  // Without broadcast and without a known remote nothing is sent.
  ASSERT_EQ(ez::socketSetBroadCast(&s, false), EZ_OK);
  int n = 0;
  out   = captureStdout([&] { n = writeStr(&s, "never"); });
  EXPECT_EQ(n, -1);
  EXPECT_EQ(s.err_code, EZ_ERR_SOCKET_WRITE);
  EXPECT_TRUE(tracesAre(out, {{"socketWrite", -1}}));
  EXPECT_EQ(udpPeerRecv(&a, &data, 100), -1);

  // The long datagram went whole: the next receive is the short one, intact.
  ASSERT_EQ(readStr(&s, &data, 512), 5);
  EXPECT_EQ(data, "after");
  EXPECT_TRUE(ez::socketIsRemtoeIP(&s));
}

// Sockets bound to port 0 get a port each, however many there are: a port
// shared with another process's link would take that link's answers.
TEST(EzSocketBind, EveryAnyPortIsTheSocketsOwn)
{
  std::vector<ez::ez_socket_t> socks(900);
  std::vector<uint16_t>        ports;

  // All 900 sockets stay open until the ports are collected. Closing one early would free its
  // port, and the kernel could then rightly hand out the same number again.
  for (ez::ez_socket_t &sock : socks)
  {
    ASSERT_EQ(ez::socketInit(&sock, ez::EZ_SOCKET_CLIENT, ez::EZ_SOCKET_UDP), EZ_OK);
    ASSERT_EQ(ez::socketCreate(&sock), EZ_OK);
    ASSERT_EQ(ez::socketBind(&sock, nullptr, 0), EZ_OK);
    ports.push_back(localPort(sock.h_socket));
  }
  for (ez::ez_socket_t &sock : socks)
  {
    ez::socketDestroy(&sock);
  }
  // The records are destroyed by now, so the layer is stopped without naming one.
  ez::socketDeInit(nullptr);
  std::sort(ports.begin(), ports.end());
  // Sorting puts equal ports side by side, so one pass over neighbours finds a duplicate. The
  // message reads the iterator only when it is not the end.
  auto shared = std::adjacent_find(ports.begin(), ports.end());
  EXPECT_EQ(shared, ports.end()) << "port " << (shared != ports.end() ? *shared : 0) << " was given twice";
}

TEST_F(EzSocketTest, RemoteAddressAccessors)
{
  ez::ez_ip_addr_t remote;
  // A fill pattern instead of zeros, so that a failing getter writing even a zero byte into the
  // caller's structure is noticed by the memcmp below.
  memset(&remote, 0x5A, sizeof(remote));
  ez::ez_ip_addr_t before = remote;

  openUdpClient();
  EXPECT_EQ(ez::socketGetRemoteIP(&s, &remote), EZ_ERR);
  EXPECT_EQ(memcmp(&remote, &before, sizeof(remote)), 0);

  // The text is stored without being checked. "udp" is not a dotted address, so the binary form
  // becomes all ones, the value inet_addr gives for text it cannot parse, and the call still
  // returns EZ_OK.
  ASSERT_EQ(ez::socketSetRemoteIP(&s, "udp", 5000), EZ_OK);
  ASSERT_EQ(ez::socketGetRemoteIP(&s, &remote), EZ_OK);
  EXPECT_STREQ(remote.ip_addr, "udp");
  EXPECT_EQ(remote.port, 5000u);
  EXPECT_EQ(remote.socket_addr.sin_addr, 0xFFFFFFFFu);
  EXPECT_EQ(remote.socket_addr.sin_port, htons(5000));
  EXPECT_EQ(remote.socket_addr.sin_family, AF_INET);

  // 40 characters go in and 31 come back, followed by the terminator: over-long text is cut and
  // not refused.
  std::string long_text(40, '7');
  ASSERT_EQ(ez::socketSetRemoteIP(&s, long_text.c_str(), 1), EZ_OK);
  ASSERT_EQ(ez::socketGetRemoteIP(&s, &remote), EZ_OK);
  EXPECT_EQ(std::string(remote.ip_addr), std::string(31, '7'));
}

// Both receives: the plain one and the one that also waits on a handle.
TEST_F(EzSocketTest, DestroyWakesAReceiveBlockedInAnotherThread)
{
  for (bool with_wait : {false, true})
  {
    SCOPED_TRACE(with_wait ? "socketReadWait" : "socketRead");
    // Each round initialises the same record again, so the second one also shows that a destroyed
    // record can be reused.
    openUdpClient();
    ASSERT_EQ(ez::socketBind(&s, "127.0.0.1", 0), EZ_OK);
    ASSERT_EQ(ez::socketSetRemoteIP(&s, "127.0.0.1", 4321), EZ_OK);

    // The future of std::async waits for its task when it is destroyed. A reader that never
    // returned would thus hang the test at the end of the scope, which is why the failure path
    // below sends it a datagram.
    auto reader = std::async(std::launch::async, [&] {
      uint8_t buf[512];
      return with_wait ? ez::socketReadWait(&s, buf, sizeof(buf), EZ_WAIT_FOREVER, EZ_NO_HANDLE)
                       : ez::socketRead(&s, buf, sizeof(buf));
    });
    // Gives the other thread time to enter the receive. The wait of 0 ms after it then checks that
    // the call is really blocked and has not returned early with an error.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the receive blocks";

    // Must be read before the destroy, which sets h_socket to EZ_INVALID_SOCKET. The port is
    // needed only to free a stuck reader.
    uint16_t port = localPort(s.h_socket);
    ASSERT_EQ(ez::socketDestroy(&s), EZ_OK);
    if (reader.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    {
      // Free the reader with a datagram so the test ends instead of hanging.
      udpPeerSendTo(&a, "unblock", "127.0.0.1", port);
      FAIL() << "destroy left the receive blocked";
    }
    // A shut-down UDP socket can end a receive with 0, which would look like an empty datagram and
    // could replace the destination. The result must be negative, and the stored address must
    // still be the one set before.
    EXPECT_LT(reader.get(), 0) << "the wake-up is a failure, not an empty datagram";
    EXPECT_STREQ(s.remote_ip.ip_addr, "127.0.0.1");
    EXPECT_EQ(s.remote_ip.port, 4321u);
    EXPECT_EQ(ntohs(s.remote_ip.socket_addr.sin_port), 4321);
    EXPECT_FALSE(s.is_created);
    EXPECT_EQ(s.h_socket, EZ_INVALID_SOCKET);
  }
}

// One row of the table: which events the sender thread produces and how the wait must end. A
// time-out and a ready handle both return 0, so the elapsed time alone tells them apart.
struct read_wait_case_t
{
  const char *name;
  bool        from_peer;      // the peer sends "answer" at 50 ms
  bool        from_stranger;  // a host the peer lock drops sends at 20 ms
  bool        extra_ready;    // the extra handle is ready at 50 ms
  int         ret;            // what socketReadWait returns
  int         min_ms;         // it returns no sooner than this, and before max_ms
  int         max_ms;
};

// What ends a wait of 400 ms, and when.
const read_wait_case_t read_wait_cases[] = {
  {"datagram", true, false, false, 6, 40, 300},
  {"nothing", false, false, false, 0, 390, 1000},
  {"extra_handle", false, false, true, 0, 40, 300},
  {"stranger_then_peer", true, true, false, 6, 40, 300},
  {"stranger_alone", false, true, false, 0, 390, 1000},
};

// googletest finds this overload by argument type and prints the case name. Without it a failure
// would show the raw bytes of the structure.
void PrintTo(const read_wait_case_t &c, std::ostream *os)
{
  *os << c.name;
}

class EzSocketReadWait : public ::testing::TestWithParam<read_wait_case_t>
{
};

TEST_P(EzSocketReadWait, EndsAtTheFirstOfDatagramHandleOrTime)
{
  const read_wait_case_t &c = GetParam();
  ez::ez_socket_t         s{};
  udp_peer_t              peer, stranger;
  int                     pipe_fd[2];
  uint8_t                 buf[64];

  ASSERT_TRUE(udpPeerOpen(&peer));
  ASSERT_TRUE(udpPeerOpen(&stranger, "127.0.0.2"));
  ASSERT_EQ(pipe(pipe_fd), 0);
  ASSERT_EQ(ez::socketInit(&s, ez::EZ_SOCKET_CLIENT, ez::EZ_SOCKET_UDP), EZ_OK);
  ASSERT_EQ(ez::socketCreate(&s), EZ_OK);
  ASSERT_EQ(ez::socketBind(&s, "127.0.0.1", 0), EZ_OK);
  // The peer's address and its real port are set, then the filter is turned on and made exact, so
  // an answer counts only from this peer. In "stranger_alone" the dropped datagram must not end
  // the wait either: 0 is due after 390 ms or more.
  ASSERT_EQ(ez::socketSetRemoteIP(&s, "127.0.0.1", peer.port), EZ_OK);
  ASSERT_EQ(ez::socketSetPeerFilter(&s, true), EZ_OK);
  ASSERT_EQ(ez::socketSetPeerExact(&s), EZ_OK);
  uint16_t port = localPort(s.h_socket);

  // Sleeps 20 ms, then 30 ms more, so the stranger always precedes the answer or the handle, which
  // come at about 50 ms.
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (c.from_stranger)
    {
      udpPeerSendTo(&stranger, "stranger", "127.0.0.1", port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (c.from_peer)
    {
      udpPeerSendTo(&peer, "answer", "127.0.0.1", port);
    }
    if (c.extra_ready)
    {
      (void)!write(pipe_fd[1], "x", 1);
    }
  });
  // Taken after the thread has started, so the events may lie slightly less than 50 ms after t0.
  // The lower bounds of 40 and 390 ms leave room for that.
  auto        t0      = std::chrono::steady_clock::now();
  int         ret     = ez::socketReadWait(&s, buf, sizeof(buf), 400, pipe_fd[0]);
  auto        took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The thread uses the peers, the pipe and c by reference, so it must have ended before any of
  // them is closed.
  sender.join();

  EXPECT_EQ(ret, c.ret);
  if (ret > 0)
  {
    EXPECT_EQ(std::string((char *)buf, (size_t)ret), "answer");
  }
  EXPECT_GE(took_ms, c.min_ms);
  EXPECT_LT(took_ms, c.max_ms);
  ez::socketDestroy(&s);
  ez::socketDeInit(&s);
  close(pipe_fd[0]);
  close(pipe_fd[1]);
  udpPeerClose(&peer);
  udpPeerClose(&stranger);
}

// The generator names each case after its row. googletest accepts only letters, digits and
// underscores here and needs each name once, which binds new rows too.
INSTANTIATE_TEST_SUITE_P(Cases, EzSocketReadWait, ::testing::ValuesIn(read_wait_cases),
                         [](const ::testing::TestParamInfo<read_wait_case_t> &info) { return info.param.name; });

// Sends from one thread while another receives from two peers in turn: every
// send reaches one of the two, never an address mixed from both.
TEST_F(EzSocketTest, SendSeesTheRemoteAddressWhileReceivesReplaceIt)
{
  udp_peer_t c;
  const int  rounds = 200;

  // The third peer differs from a in host as well as in port. A destination put together from both
  // would reach neither, and the arrival count would fall short of 200.
  ASSERT_TRUE(udpPeerOpen(&c, "127.0.0.2"));
  openUdpClient();
  ASSERT_EQ(ez::socketBind(&s, "127.0.0.1", 0), EZ_OK);
  ASSERT_EQ(ez::socketSetRemoteIP(&s, "127.0.0.1", a.port), EZ_OK);
  uint16_t client_port = localPort(s.h_socket);

  std::atomic<int> got{0};
  std::thread      reader([&] {
    uint8_t buf[64];
    // Stops after 200 datagrams, or at the first failed read, which is what the destroy below
    // causes when the thread is still waiting.
    while (got < rounds && ez::socketRead(&s, buf, sizeof(buf)) > 0)
    {
      got++;
    }
  });

  int sent = 0;
  for (int i = 0; i < rounds; i++)
  {
    // Peers take turns, a on even rounds and c on odd ones, so the stored address keeps changing
    // while this thread writes. Which of the two gets a given "q" is left open, the sum is not.
    udpPeerSendTo(i % 2 == 0 ? &a : &c, "p", "127.0.0.1", client_port);
    sent += writeStr(&s, "q") == 1 ? 1 : 0;
  }
  int arrived = 0;
  // The second receive runs only when a had nothing, so each pass takes one datagram and counts
  // one. The loop ends once both queues are empty.
  while (udpPeerRecv(&a, nullptr, 200) > 0 || udpPeerRecv(&c, nullptr, 0) > 0)
  {
    arrived++;
  }
  while (udpPeerRecv(&c, nullptr, 0) > 0)
  {
    arrived++;
  }
  // Destroy before join: it wakes a reader still blocked in its receive, which otherwise could
  // keep join waiting forever.
  ez::socketDestroy(&s);
  reader.join();
  udpPeerClose(&c);

  EXPECT_EQ(sent, rounds);
  EXPECT_EQ(arrived, rounds);
}

TEST_F(EzSocketTest, PeerFilterKeepsToTheUnicastHostThenToTheFirstAnswer)
{
  udp_peer_t  stranger;
  std::string data;

  ASSERT_TRUE(udpPeerOpen(&stranger, "127.0.0.2"));
  openUdpClient();
  ASSERT_EQ(ez::socketSetBroadCast(&s, true), EZ_OK);
  ASSERT_EQ(ez::socketSetPeerFilter(&s, true), EZ_OK);
  ASSERT_EQ(ez::socketSetRemoteIP(&s, "127.0.0.1", a.port), EZ_OK);
  ASSERT_EQ(writeStr(&s, "req"), 3);
  ASSERT_EQ(udpPeerRecv(&a, &data, 2000), 3);
  uint16_t client_port = localPort(s.h_socket);

  // Another host is not heard; the target host is, from any of its ports.
  ASSERT_TRUE(udpPeerSendTo(&stranger, "bad", "127.0.0.1", client_port));
  ASSERT_TRUE(udpPeerSendTo(&b, "good", "127.0.0.1", client_port));
  // The refused "bad" was sent first and has 3 bytes, so a result of 4 shows that one read skipped
  // it and went on to the next datagram.
  ASSERT_EQ(readStr(&s, &data), 4);
  EXPECT_EQ(data, "good");

  // From the first answer on only that address and port count.
  ASSERT_TRUE(udpPeerSendTo(&a, "bad2", "127.0.0.1", client_port));
  ASSERT_TRUE(udpPeerSendTo(&stranger, "bad3", "127.0.0.1", client_port));
  ASSERT_TRUE(udpPeerSendTo(&b, "ok", "127.0.0.1", client_port));
  // Now a is refused as well, though it is the address set at the start: b answered first, and the
  // lock covers the port too.
  ASSERT_EQ(readStr(&s, &data), 2);
  EXPECT_EQ(data, "ok");

  ez::ez_ip_addr_t remote;
  ASSERT_EQ(ez::socketGetRemoteIP(&s, &remote), EZ_OK);
  EXPECT_EQ(remote.port, b.port);
  ASSERT_EQ(writeStr(&s, "next"), 4);
  EXPECT_EQ(udpPeerRecv(&b, &data, 2000), 4);
  EXPECT_EQ(udpPeerRecv(&a, &data, 100), -1);
  udpPeerClose(&stranger);
}

TEST_F(EzSocketTest, PeerFilterWithBroadcastTargetTakesTheFirstResponder)
{
  udp_peer_t  responder;
  std::string data;

  ASSERT_TRUE(udpPeerOpen(&responder, "127.0.0.2"));
  openUdpClient();
  // Bound so answers can reach it without anything being broadcast.
  ASSERT_EQ(ez::socketBind(&s, "127.0.0.1", 0), EZ_OK);
  ASSERT_EQ(ez::socketSetBroadCast(&s, true), EZ_OK);
  ASSERT_EQ(ez::socketSetPeerFilter(&s, true), EZ_OK);
  // The broadcast address is no single host, so it cannot limit who may answer. The first sender
  // from anywhere is accepted and then becomes the locked peer.
  ASSERT_EQ(ez::socketSetRemoteIP(&s, "255.255.255.255", 5000), EZ_OK);
  uint16_t client_port = localPort(s.h_socket);

  ASSERT_TRUE(udpPeerSendTo(&responder, "first", "127.0.0.1", client_port));
  ASSERT_EQ(readStr(&s, &data), 5);
  EXPECT_EQ(data, "first");

  ASSERT_TRUE(udpPeerSendTo(&a, "late", "127.0.0.1", client_port));
  ASSERT_TRUE(udpPeerSendTo(&responder, "again", "127.0.0.1", client_port));
  // "late" has 4 bytes and was sent first, so reading 5 shows it was dropped. The text is compared
  // as well, because "first" and "again" are equally long.
  ASSERT_EQ(readStr(&s, &data), 5);
  EXPECT_EQ(data, "again");

  ez::ez_ip_addr_t remote;
  ASSERT_EQ(ez::socketGetRemoteIP(&s, &remote), EZ_OK);
  EXPECT_STREQ(remote.ip_addr, "127.0.0.2");
  EXPECT_EQ(remote.port, responder.port);
  udpPeerClose(&responder);
}

TEST_F(EzSocketTest, DeInitStopsTheLayerAndClosesTheRecordsSocket)
{
  ez_err_t ret = EZ_ERR;

  ez::logLevel(ez::EZ_LOG_ALL);
  std::string out = captureStdout([&] { ret = ez::socketDeInit(&s); });
  EXPECT_EQ(ret, EZ_OK);
  // The number is 0 here, before any init, and 1 further down after one.
  EXPECT_EQ(out, "[EZ::DEBUG] socketDeInit(0)\n");

  out = captureStdout([&] { ret = ez::socketDestroy(&s); });
  EXPECT_EQ(ret, EZ_OK);
  EXPECT_EQ(out, "") << "nothing to destroy, nothing written";

  openUdpClient();
  // The descriptor is kept aside so that it can still be checked after the de-init. fcntl with
  // F_GETFD succeeds only on an open descriptor.
  int fd = (int)s.h_socket;
  ASSERT_GE(fcntl(fd, F_GETFD), 0);
  out = captureStdout([&] { ret = ez::socketDeInit(&s); });
  EXPECT_EQ(ret, EZ_OK);
  EXPECT_EQ(out, "[EZ::DEBUG] socketDeInit(1)\n[EZ::DEBUG] socketDestroy() \n");
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the socket is closed";
  EXPECT_FALSE(s.is_created);
  EXPECT_TRUE(s.is_init) << "the record's own flag stays";

  // The layer is stopped for every record until the next init.
  ez::logLevel(ez::EZ_LOG_DEFAULT);
  // is_init is still true at this point, so the refusal must come from the state of the layer, not
  // from the record. Calling openUdpClient afterwards shows that one init starts it again.
  out = captureStdout([&] { ret = ez::socketCreate(&s); });
  EXPECT_EQ(ret, EZ_ERR);
  openUdpClient();
}

TEST_F(EzSocketTest, DebugLinesOfAClientSequence)
{
  ez::logLevel(ez::EZ_LOG_ALL);
  std::string                    out      = captureStdout([&] {
    ez::socketInit(&s, ez::EZ_SOCKET_CLIENT, ez::EZ_SOCKET_UDP);
    ez::socketCreate(&s);
    ez::socketSetBroadCast(&s, true);
    ez::socketSetBroadCast(&s, false);
    ez::socketSetReceiveTimeout(&s, 250);
    ez::socketBind(&s, "127.0.0.1", 0);
    // The second bind of one socket is refused by the kernel. Its debug line comes before the
    // attempt and its trace after it, so the 9 calls make 10 lines.
    ez::socketBind(&s, nullptr, 0);
    ez::socketDestroy(&s);
    ez::socketDeInit(&s);
  });
  std::vector<std::string>       lines    = linesOf(out);
  const std::vector<std::string> expected = {
    "[EZ::DEBUG] socketInit() : Client\n",
    "[EZ::DEBUG] socketCreate() \n",
    "[EZ::DEBUG] socketSetBroadCast(True)\n",
    "[EZ::DEBUG] socketSetBroadCast(False)\n",
    "[EZ::DEBUG] socketSetReceiveTimeout() 250\n",
    "[EZ::DEBUG] socketBind() : ip 127.0.0.1, port 0\n",
    "[EZ::DEBUG] socketBind() : ip any, port 0\n",
    "<trace>",
    "[EZ::DEBUG] socketDestroy() \n",
    "[EZ::DEBUG] socketDeInit(1)\n",
  };
  ASSERT_EQ(lines.size(), expected.size()) << out;
  for (size_t i = 0; i < lines.size(); i++)
  {
    // A trace holds a source line number that shifts with edits, so this entry is a placeholder
    // matched by pattern while the others are compared as text.
    if (expected[i] == "<trace>")
    {
      EXPECT_TRUE(isTraceLine(lines[i], "socketBind", -1)) << lines[i];
    }
    else
    {
      EXPECT_EQ(lines[i], expected[i]);
    }
  }
}

TEST_F(EzSocketTest, ReceiveTimeoutGoesToTheSocketOfAClient)
{
  openUdpClient();
  ASSERT_EQ(ez::socketBind(&s, "127.0.0.1", 0), EZ_OK);
  ASSERT_EQ(ez::socketSetReceiveTimeout(&s, 150), EZ_OK);

  struct timeval tv  = {};
  socklen_t      len = sizeof(tv);
  ASSERT_EQ(getsockopt((int)s.h_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  // The kernel keeps the time in clock ticks.
  EXPECT_NEAR(tv.tv_sec * 1000 + tv.tv_usec / 1000, 150, 10);

  // A receive that times out is a failed receive.
  uint8_t buf[16];
  EXPECT_LT(ez::socketRead(&s, buf, sizeof(buf)), 0);
  EXPECT_EQ(s.err_code, EZ_ERR_SOCKET_READ);
}

// Starts with the server listening on a port the kernel chose and the client created but not
// connected, so that a test can still make the connect fail.
class EzSocketTcpTest : public ::testing::Test
{
 protected:
  ez::ez_socket_t server{};
  ez::ez_socket_t client{};
  uint16_t        port = 0;

  void SetUp() override
  {
    ASSERT_EQ(ez::socketInit(&server, ez::EZ_SOCKET_SERVER, ez::EZ_SOCKET_TCP), EZ_OK);
    ASSERT_EQ(ez::socketCreate(&server), EZ_OK);
    // Port 0 avoids a clash with other programs, and the real number is read back for the client
    // after the bind.
    ASSERT_EQ(ez::socketBind(&server, "127.0.0.1", 0), EZ_OK);
    ASSERT_EQ(ez::socketListen(&server, 3), EZ_OK);
    port = localPort(server.h_socket);
    ASSERT_EQ(ez::socketInit(&client, ez::EZ_SOCKET_CLIENT, ez::EZ_SOCKET_TCP), EZ_OK);
    ASSERT_EQ(ez::socketCreate(&client), EZ_OK);
  }
  void TearDown() override
  {
    ez::logLevel(ez::EZ_LOG_DEFAULT);
    ez::socketDestroy(&client);
    ez::socketDestroy(&server);
    // One de-init is enough for both records, as it stops the layer they share. Both sockets are
    // already gone by then.
    ez::socketDeInit(&server);
  }

  void connectBoth(void)
  {
    // The accept blocks, so it runs in its own thread while this one connects. The wait of 5 s
    // comes before get, which would otherwise have no time limit.
    auto accepted = std::async(std::launch::async, [&] { return ez::socketAccept(&server); });
    ASSERT_EQ(ez::socketConnect(&client, "127.0.0.1", port), EZ_OK);
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(accepted.get(), EZ_OK);
  }
};

TEST_F(EzSocketTcpTest, ClientAndServerRoundTrip)
{
  std::string data;

  connectBoth();
  EXPECT_TRUE(ez::socketIsConnected(&client));
  EXPECT_TRUE(ez::socketIsConnected(&server));
  EXPECT_STREQ(client.remote_ip.ip_addr, "127.0.0.1");
  EXPECT_EQ(client.remote_ip.port, port);
  EXPECT_STREQ(server.remote_ip.ip_addr, "127.0.0.1");
  // The server sees the client by the port the kernel picked for the connecting socket, so this
  // compares both ends of the same connection.
  EXPECT_EQ(server.remote_ip.port, localPort(client.h_socket));

  ASSERT_EQ(writeStr(&client, "ping"), 4);
  ASSERT_EQ(readStr(&server, &data), 4);
  EXPECT_EQ(data, "ping");
  ASSERT_EQ(writeStr(&server, "pong!"), 5);
  ASSERT_EQ(readStr(&client, &data), 5);
  EXPECT_EQ(data, "pong!");

  // The server's receive time-out goes to the accepted connection.
  ASSERT_EQ(ez::socketSetReceiveTimeout(&server, 300), EZ_OK);
  struct timeval tv  = {};
  socklen_t      len = sizeof(tv);
  ASSERT_EQ(getsockopt((int)server.h_client, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_NEAR(tv.tv_sec * 1000 + tv.tv_usec / 1000, 300, 10);
  // The listening socket must keep 0, no time-out. A server record holds two handles, h_socket for
  // listening and h_client for the connection, and the setting belongs to the second.
  ASSERT_EQ(getsockopt((int)server.h_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 0);

  // Closing the connection: the debug line names it, reads then fail.
  ez::logLevel(ez::EZ_LOG_ALL);
  // Saved before the close, which resets h_client, because the debug line contains the old number.
  int         h_client = (int)server.h_client;
  std::string out      = captureStdout([&] { EXPECT_EQ(ez::socketClose(&server), EZ_OK); });
  EXPECT_EQ(out, "[EZ::DEBUG] socketClose() " + std::to_string(h_client) + "\n");
  EXPECT_FALSE(ez::socketIsConnected(&server));
  EXPECT_EQ(server.h_client, EZ_INVALID_SOCKET);

  // The peer sees the end of the stream: a read of 0 while connected is traced.
  ez::logLevel(ez::EZ_LOG_DEFAULT);
  // Starts at 1 so that the expected 0 must have come from the read.
  int n = 1;
  out   = captureStdout([&] { n = readStr(&client, &data); });
  EXPECT_EQ(n, 0);
  EXPECT_EQ(client.err_code, EZ_ERR_SOCKET_READ);
  EXPECT_TRUE(tracesAre(out, {{"socketRead", 0}}));
}

TEST_F(EzSocketTcpTest, ReadForLengthStopsWhenThePeerCloses)
{
  uint8_t buf[16] = {};

  connectBoth();
  ASSERT_EQ(writeStr(&server, "abcdef"), 6);
  ASSERT_EQ(ez::socketClose(&server), EZ_OK);
  // Asks for 10 bytes when only 6 were sent. The 6 land in buf, the next read finds the end of the
  // stream, and that last result of 0 is returned. The return value is thus no count of the bytes
  // delivered.
  std::string out = captureStdout([&] { EXPECT_EQ(ez::socketReadForLength(&client, buf, 10), 0); });
  EXPECT_EQ(memcmp(buf, "abcdef", 6), 0);
  EXPECT_EQ(ez::socketReadForLength(&client, buf, 0), 0);
}

TEST_F(EzSocketTcpTest, FailedConnectWritesNoTrace)
{
  ez_err_t ret = EZ_OK;

  // The listening port of a closed server refuses.
  ez::socketDestroy(&server);
  std::string out = captureStdout([&] { ret = ez::socketConnect(&client, "127.0.0.1", port); });
  EXPECT_EQ(ret, EZ_ERR_SOCKET_CONNECT);
  EXPECT_EQ(client.err_code, EZ_ERR_SOCKET_CONNECT);
  EXPECT_FALSE(ez::socketIsConnected(&client));
  EXPECT_EQ(out, "");
}

// Datagrams of 6 and then 4 bytes on a connected UDP socket: the last piece's size is returned.
TEST(EzSocketUdp, ReadForLengthReturnsTheLastPiece)
{
  ez::ez_socket_t s{};
  udp_peer_t      peer;
  uint8_t         buf[10] = {};

  ASSERT_TRUE(udpPeerOpen(&peer));
  ASSERT_EQ(ez::socketInit(&s, ez::EZ_SOCKET_CLIENT, ez::EZ_SOCKET_UDP), EZ_OK);
  ASSERT_EQ(ez::socketCreate(&s), EZ_OK);
  // Connecting a UDP socket makes the kernel assign its local port, so the peer can send without
  // having heard from it first.
  ASSERT_EQ(ez::socketConnect(&s, "127.0.0.1", peer.port), EZ_OK);
  uint16_t port = localPort(s.h_socket);

  ASSERT_TRUE(udpPeerSendTo(&peer, "012345", "127.0.0.1", port));
  ASSERT_TRUE(udpPeerSendTo(&peer, "6789", "127.0.0.1", port));
  // The first datagram fills bytes 0 to 5 and the second bytes 6 to 9. That completes the 10, and
  // the return is 4, the size of the second piece. The memcmp shows that the pieces were joined in
  // order.
  EXPECT_EQ(ez::socketReadForLength(&s, buf, 10), 4);
  EXPECT_EQ(memcmp(buf, "0123456789", 10), 0);

  ez::socketDestroy(&s);
  ez::socketDeInit(&s);
  udpPeerClose(&peer);
}

}
