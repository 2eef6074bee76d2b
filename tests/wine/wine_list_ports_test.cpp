// The Windows build lists the COM ports of the system's SERIALCOMM map:
// under Wine, COM names mapped to pseudo-terminals and entered there as a
// port driver enters its ports.

#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include "ap_ports.h"
#include "wine_run.h"

using namespace wine_run;

namespace {

struct pty_pair_t
{
  int         master = -1;
  int         slave  = -1;
  std::string path;

  ~pty_pair_t()
  {
    if (slave >= 0)
    {
      close(slave);
    }
    if (master >= 0)
    {
      close(master);
    }
  }
};

static void ptyOpen(pty_pair_t *p_pty)
{
  char name[128];

  ASSERT_EQ(openpty(&p_pty->master, &p_pty->slave, name, nullptr, nullptr), 0);
  p_pty->path = name;
}

TEST(WineListPorts, MappedComPortsAreListedInNameOrder)
{
  std::string why = wineMissing();
  if (!why.empty())
  {
    GTEST_SKIP() << why;
  }
  pty_pair_t pty[2];
  wine_com_t com[2];
  for (int i = 0; i < 2; i++)
  {
    ptyOpen(&pty[i]);
    ASSERT_TRUE(wineComMap(&com[i], pty[i].path)) << "no free COM name in " << winePrefix();
    ASSERT_TRUE(wineComRegister(&com[i])) << com[i].name;
  }

  proc_result_t r   = procRun(winArgv({"--list-ports"}), 60000);
  std::string   out = crlfToLf(r.out);

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(out.find("zorv-ovik-loader"), std::string::npos) << "no banner: " << out;
  EXPECT_EQ(out.find("exit"), std::string::npos) << "no closing lines: " << out;
  // Wine knows nothing more of a pseudo-terminal than its name.
  size_t at[2];
  for (int i = 0; i < 2; i++)
  {
    at[i] = out.find(com[i].name + "\t-\t-\t-\t-\t-\t-\t-\n");
    EXPECT_TRUE(at[i] == 0 || (at[i] != std::string::npos && out[at[i] - 1] == '\n')) << com[i].name << " in\n"
                                                                                      << out;
  }
  EXPECT_EQ(at[0] < at[1], apPortsNameLess(com[0].name, com[1].name)) << out;
}

}  // namespace
