// Output files (--trace, --report) are written only to a new file or an
// existing regular file: every other kind of path is refused with a line
// that names it, without being opened, written or waited on.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ap.h"
#include "ap_file_port.h"
#include "capture.h"
#include "proc.h"

namespace {

std::string readAll(const std::string &path)
{
  std::string text;
  FILE *fp = fopen(path.c_str(), "rb");
  char buf[256];
  size_t n;

  while (fp != nullptr && (n = fread(buf, 1, sizeof(buf), fp)) > 0)
  {
    text.append(buf, n);
  }
  if (fp != nullptr)
  {
    fclose(fp);
  }
  return text;
}

// A unix socket bound at path; the descriptor stays open for the test.
int bindSocket(const std::string &path)
{
  struct sockaddr_un addr = {};
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);

  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0)
  {
    return -1;
  }
  return fd;
}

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
  std::string regular = dir + "/old.trace";
  std::string fresh   = dir + "/new.trace";
  std::string fifo    = dir + "/fifo";
  std::string link    = dir + "/link";
  std::string dangling = dir + "/dangling";
  std::string sock    = dir + "/sock";
  FILE *fp = fopen(regular.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  fputs("an earlier run's lines", fp);
  fclose(fp);
  unlink(fresh.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(regular.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink((dir + "/not-there").c_str(), dangling.c_str()), 0);
  int sock_fd = bindSocket(sock);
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
    EXPECT_EQ(readAll(path), "this run");
    EXPECT_TRUE(apFileCheckTarget("--report", path.c_str()));
  }

  const std::string tail = " (only a new file or an existing regular file is written)\n";
  refused_t cases[] = {
    {"folder", dir, "a folder" + tail},
    {"FIFO without a reader", fifo, "a FIFO" + tail},
    {"symbolic link to a file", link, "a symbolic link" + tail},
    {"dangling link", dangling, "a symbolic link" + tail},
    {"socket", sock, "a socket" + tail},
    {"device", "/dev/null", "a device" + tail},
    {"missing folder", dir + "/no-such-folder/x", "cannot be created: No such file or directory\n"},
  };
  for (const refused_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    std::string err = captureStderr([&] {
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
  EXPECT_EQ(readAll(regular), "this run");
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
