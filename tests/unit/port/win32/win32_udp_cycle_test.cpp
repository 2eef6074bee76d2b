// Over Winsock the UDP link's open starts the socket layer and its close
// stops it again, at once and once: after each close no start is left in
// the process, so a socket cannot be made until the next open.
#include <gtest/gtest.h>

#include <winsock2.h>

#include "cmd.h"
#include "cmd_udp.h"

namespace {

bool canMakeSocket(void)
{
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);

  if (s == INVALID_SOCKET)
  {
    return false;
  }
  closesocket(s);
  return true;
}

TEST(Win32UdpCycle, EachCloseStopsTheSocketLayerItsOpenStarted)
{
  cmd_driver_t drv{};

  ASSERT_FALSE(canMakeSocket()) << "the socket layer was started before the test";
  ASSERT_TRUE(cmdUdpInitDriver(&drv, "127.0.0.1:9", CMD_UDP_DEFAULT_PORT));
  for (int i = 0; i < 20; i++)
  {
    ASSERT_TRUE(drv.open(drv.args));
    EXPECT_TRUE(canMakeSocket()) << "cycle " << i;
    ASSERT_TRUE(drv.close(drv.args));
    EXPECT_FALSE(canMakeSocket()) << "cycle " << i << ": the socket layer is still started after the close";
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  }
}

}
