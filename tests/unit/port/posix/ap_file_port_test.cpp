// Output files (--trace, --report) are written only to a new file or an
// existing regular file: every other kind of path is refused with a line
// that names it, without being opened, written or waited on.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ap_file.h"
#include "ap_file_port.h"
#include "capture.h"
#include "download_run.h"
#include "proc.h"

namespace {

struct refused_t
{
  const char *name;
  std::string path;
  std::string said;  // the end of the line on standard error
};

TEST(OutputFile, OnlyNewAndRegularFilesAreWritten)
{
  std::string dir = tempDir() + "/outputs";
  mkdir(dir.c_str(), 0700);
  std::string regular  = dir + "/old.trace";
  std::string fresh    = dir + "/new.trace";
  std::string fifo     = dir + "/fifo";
  std::string link     = dir + "/link";
  std::string dangling = dir + "/dangling";
  std::string sock     = dir + "/sock";
  FILE       *fp       = fopen(regular.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  fputs("an earlier run's lines", fp);
  fclose(fp);
  unlink(fresh.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(regular.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink((dir + "/not-there").c_str(), dangling.c_str()), 0);
  int sock_fd = bindUnixSocket(sock);
  ASSERT_GE(sock_fd, 0);

  // The new file and the old one, which is emptied.
  for (const std::string &path : {fresh, regular})
  {
    std::string err;
    err = captureStderr([&] {
      fp = apFileCreate("--trace", path.c_str());
    });
    ASSERT_NE(fp, nullptr) << path << ": " << err;
    EXPECT_EQ(err, "");
    fputs("this run", fp);
    fclose(fp);
    EXPECT_EQ(downReadFile(path), "this run");
    EXPECT_TRUE(apFileCheckTarget("--report", path.c_str()));
  }

  const std::string tail = " (only a new file or an existing regular file is written)\n";
  // clang-format off
  refused_t cases[] = {
    {"folder", dir, "a folder" + tail},
    {"FIFO without a reader", fifo, "a FIFO" + tail},
    {"symbolic link to a file", link, "a symbolic link" + tail},
    {"dangling link", dangling, "a symbolic link" + tail},
    {"socket", sock, "a socket" + tail},
    {"device", "/dev/null", "a device" + tail},
    {"missing folder", dir + "/no-such-folder/x", "cannot be created: No such file or directory\n"},
  };
  // clang-format on
  for (const refused_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    auto        start = std::chrono::steady_clock::now();
    std::string err   = captureStderr([&] {
      fp = apFileCreate("--trace", c.path.c_str());
    });
    EXPECT_EQ(fp, nullptr);
    if (fp != nullptr)
    {
      fclose(fp);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the open waited";
    std::string said = c.path.find("no-such") != std::string::npos ? ": " : ": not taken: ";
    EXPECT_EQ(err, "--trace " + c.path + said + c.said);
    if (c.path.find("no-such") == std::string::npos)
    {
      err = captureStderr([&] { EXPECT_FALSE(apFileCheckTarget("--report", c.path.c_str())); });
      EXPECT_EQ(err, "--report " + c.path + ": not taken: " + c.said);
    }
  }
  // Nothing reached what the links point at.
  EXPECT_EQ(downReadFile(regular), "this run");
  EXPECT_NE(access((dir + "/not-there").c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  close(sock_fd);
}

// The exclusive create: the second of two claims on one path fails.
TEST(OutputFile, CreateNewIsExclusive)
{
  std::string path = tempDir() + "/claim.lock";
  unlink(path.c_str());

  EXPECT_TRUE(apFilePortCreateNew(path.c_str()));
  errno = 0;
  EXPECT_FALSE(apFilePortCreateNew(path.c_str()));
  EXPECT_EQ(errno, EEXIST);
  std::string link = tempDir() + "/claim-link.lock";
  unlink(link.c_str());
  ASSERT_EQ(symlink((tempDir() + "/claim-target").c_str(), link.c_str()), 0);
  EXPECT_FALSE(apFilePortCreateNew(link.c_str())) << "a dangling link is something already there";
  EXPECT_NE(access((tempDir() + "/claim-target").c_str(), F_OK), 0);
}

}  // namespace
