// The socket library over Winsock: a UDP client learns its peer, a receive
// blocked in another thread ends promptly when the socket is destroyed, an
// oversized datagram is dropped whole, and the socket layer restarts.

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <future>
#include <string>

#include "ez_socket.h"

namespace {

// A plain Winsock UDP socket on 127.0.0.1 and a free port: the far end.
struct peer_t
{
  SOCKET      s    = INVALID_SOCKET;
  uint16_t    port = 0;
  SOCKADDR_IN from = {};

  bool open()
  {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);  // counted: the library's own clean-up leaves ours
    s                    = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SOCKADDR_IN addr     = {};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len              = sizeof(addr);
    if (s == INVALID_SOCKET || bind(s, (SOCKADDR *)&addr, sizeof(addr)) != 0 ||
        getsockname(s, (SOCKADDR *)&addr, &len) != 0)
    {
      return false;
    }
    DWORD ms = 3000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&ms, sizeof(ms));
    port = ntohs(addr.sin_port);
    return true;
  }
  std::string recv()
  {
    char buf[2048];
    int  len = sizeof(from);
    int  n   = recvfrom(s, buf, sizeof(buf), 0, (SOCKADDR *)&from, &len);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
  }
  void reply(const std::string &data)
  {
    sendto(s, data.data(), (int)data.size(), 0, (SOCKADDR *)&from, sizeof(from));
  }
  ~peer_t()
  {
    if (s != INVALID_SOCKET)
    {
      closesocket(s);
      WSACleanup();
    }
  }
};

class Win32Socket : public ::testing::Test
{
 protected:
  ez::ez_socket_t sock;
  peer_t          peer;

  void SetUp() override
  {
    ASSERT_TRUE(peer.open());
    ASSERT_EQ(ez::socketInit(&sock, ez::EZ_SOCKET_CLIENT, ez::EZ_SOCKET_UDP), EZ_OK);
    ASSERT_EQ(ez::socketCreate(&sock), EZ_OK);
    ASSERT_EQ(ez::socketSetRemoteIP(&sock, "127.0.0.1", peer.port), EZ_OK);
  }
  void TearDown() override
  {
    ez::socketClose(&sock);
    ez::socketDestroy(&sock);
    ez::socketDeInit(&sock);
  }
  int send(const std::string &data)
  {
    return ez::socketWrite(&sock, (const uint8_t *)data.data(), (uint32_t)data.size());
  }
};

TEST_F(Win32Socket, ClientLearnsThePeerThatAnswers)
{
  ASSERT_EQ(send("ping"), 4);
  ASSERT_EQ(peer.recv(), "ping");
  peer.reply("pong!");

  uint8_t buf[512];
  ASSERT_EQ(ez::socketRead(&sock, buf, sizeof(buf)), 5);
  EXPECT_EQ(std::string((char *)buf, 5), "pong!");

  ez::ez_ip_addr_t ip = {};
  ASSERT_EQ(ez::socketGetRemoteIP(&sock, &ip), EZ_OK);
  EXPECT_STREQ(ip.ip_addr, "127.0.0.1");
  EXPECT_EQ(ip.port, peer.port);
}

TEST_F(Win32Socket, OversizedDatagramIsDroppedWholeAndTheNextArrives)
{
  ASSERT_EQ(send("hi"), 2);
  ASSERT_EQ(peer.recv(), "hi");
  peer.reply(std::string(600, 'x'));
  peer.reply("after");

  uint8_t buf[512];
  EXPECT_LE(ez::socketRead(&sock, buf, sizeof(buf)), 0) << "600 bytes do not fit 512";
  ASSERT_EQ(ez::socketRead(&sock, buf, sizeof(buf)), 5);
  EXPECT_EQ(std::string((char *)buf, 5), "after");
}

// The transport stops its receiving thread this way; the library waits up
// to two seconds for a stuck call before it closes anyway, so an end well
// inside that shows the wake-up itself works.
TEST_F(Win32Socket, DestroyEndsAReceiveBlockedInAnotherThread)
{
  ASSERT_EQ(send("bind"), 4);  // gives the socket its local port
  ASSERT_EQ(peer.recv(), "bind");

  auto reader = std::async(std::launch::async, [this]() {
    uint8_t buf[512];
    return ez::socketRead(&sock, buf, sizeof(buf));
  });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "not blocked";

  auto start = std::chrono::steady_clock::now();
  ez::socketClose(&sock);
  ez::socketDestroy(&sock);
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LE(reader.get(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(Win32Socket, SocketLayerStopsAndStartsAgain)
{
  ez::socketDestroy(&sock);
  ASSERT_EQ(ez::socketDeInit(&sock), EZ_OK);
  ASSERT_EQ(ez::socketInit(&sock, ez::EZ_SOCKET_CLIENT, ez::EZ_SOCKET_UDP), EZ_OK);
  ASSERT_EQ(ez::socketCreate(&sock), EZ_OK);
  ASSERT_EQ(ez::socketSetRemoteIP(&sock, "127.0.0.1", peer.port), EZ_OK);
  ASSERT_EQ(send("again"), 5);
  EXPECT_EQ(peer.recv(), "again");
}

}  // namespace
