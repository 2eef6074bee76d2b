// --trace and --report through the real tool on paths that are no regular
// file: each is refused before the link opens, left as it was, and never
// waited on; a trace the disk cannot take fails the run; and so does a job
// whose result is its output when that output cannot be written.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>

#include "diag_files.h"
#include "download_e2e.h"
#include "netns.h"

using nlohmann::json;

namespace {

// A refused option ends well within this; a run that waits on its file does not.
#define REFUSED_TIMEOUT_MS 10000

struct refused_run_t
{
  proc_result_t tool;
  long          requests = -1;  // what the simulator was asked
};

// A download over a pseudo-terminal with args after the usual options.
refused_run_t runWith(const std::vector<std::string> &args)
{
  refused_run_t run;
  devsim_t      sim;
  std::string   file = writeTempFile("fw-output.bin", imageMake(imageSpecWithRecord()));

  if (!devsimStart(&sim, DEVSIM_PTY))
  {
    ADD_FAILURE() << "no simulator";
    return run;
  }
  std::vector<std::string> argv = {loaderPath(), "-p", sim.endpoint, "-f", file};
  argv.insert(argv.end(), args.begin(), args.end());
  proc_opts_t opts;
  opts.stdin_null = true;
  run.tool        = procRun(argv, REFUSED_TIMEOUT_MS, opts);
  run.requests    = devsimCount(devsimStop(&sim), "requests");
  return run;
}

// One line naming the path and what it is, status 1, nothing sent.
void expectRefused(const refused_run_t &run, const std::string &opt, const std::string &path,
                   const std::string &kind)
{
  EXPECT_FALSE(run.tool.timed_out) << "the run waited on " << path;
  EXPECT_EQ(run.tool.status, 1) << run.tool.err;
  EXPECT_EQ(run.tool.err, opt + " " + path + ": not taken: " + kind +
                            " (only a new file or an existing regular file is written)\n");
  EXPECT_EQ(run.requests, 0) << "the device heard requests";
}

mode_t kindOf(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// Bytes a reader holding the FIFO open got, without waiting for more.
std::string drain(int fd)
{
  std::string   got;
  char          buf[4096];
  ssize_t       n;
  struct pollfd pfd = {fd, POLLIN, 0};

  while (poll(&pfd, 1, 0) > 0 && (n = read(fd, buf, sizeof(buf))) > 0)
  {
    got.append(buf, (size_t)n);
  }
  return got;
}

// FIFOs, with and without a reader, a link to a file and a socket, for
// both options: none is replaced, written or waited on.
TEST(OutputFiles, NoRegularFileIsRefusedBeforeTheLink)
{
  std::string dir = tempDir() + "/outputs-e2e";
  mkdir(dir.c_str(), 0700);
  std::string target = dir + "/kept.json";
  std::string link   = dir + "/link.json";
  std::string sock   = dir + "/sock";
  std::string fifo   = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FILE *fp = fopen(target.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  fputs("{\"kept\": true}\n", fp);
  fclose(fp);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  int sock_fd = bindUnixSocket(sock);
  ASSERT_GE(sock_fd, 0);

  for (const std::string opt : {"--trace", "--report"})
  {
    SCOPED_TRACE(opt);
    // No reader: the open of a FIFO for writing would wait for one forever.
    expectRefused(runWith({opt, fifo}), opt, fifo, "a FIFO");

    // A reader waiting: it gets nothing, and the FIFO stays.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    expectRefused(runWith({opt, fifo}), opt, fifo, "a FIFO");
    EXPECT_EQ(drain(reader), "");
    close(reader);
    EXPECT_EQ(kindOf(fifo), (mode_t)S_IFIFO);

    expectRefused(runWith({opt, link}), opt, link, "a symbolic link");
    EXPECT_EQ(kindOf(link), (mode_t)S_IFLNK);
    EXPECT_EQ(downReadFile(target), "{\"kept\": true}\n");

    expectRefused(runWith({opt, sock}), opt, sock, "a socket");
    EXPECT_EQ(kindOf(sock), (mode_t)S_IFSOCK);
  }
  close(sock_fd);
}

// A device node (the null device's numbers) on a private tmpfs: refused
// for both options, and still a device afterwards.
TEST(OutputFiles, DeviceNodeIsRefusedAndStaysADevice)
{
  if (!mntnsInside())
  {
    mntnsRerunSelf();
    return;
  }
  std::string dir = tempDir() + "/dev-e2e";
  ASSERT_TRUE(mntnsTmpfs(dir, 64));
  std::string node = dir + "/null";
  ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);

  for (const std::string opt : {"--trace", "--report"})
  {
    SCOPED_TRACE(opt);
    expectRefused(runWith({opt, node}), opt, node, "a device");
    EXPECT_EQ(kindOf(node), (mode_t)S_IFCHR);
  }
}

// A disk that fills up while the trace is written: the download itself
// succeeds, but the trace is not whole, so the run says so and fails, and
// the report (elsewhere) records that status.
TEST(OutputFiles, TraceOnAFullDiskFailsTheRun)
{
  if (!mntnsInside())
  {
    mntnsRerunSelf();
    return;
  }
  std::string dir = tempDir() + "/full-e2e";
  ASSERT_TRUE(mntnsTmpfs(dir, 16));
  std::string  trace  = dir + "/run.trace";
  std::string  report = tempDir() + "/full-e2e-report.json";
  image_spec_t spec;
  spec.length = 64 * 1024;  // every byte traced: far more than 16 KiB of lines
  down_run_t run;

  ASSERT_TRUE(downRun(&run, DEVSIM_UDP, spec, {}, false, {"--trace", trace, "--trace-all", "--report", report}));
  EXPECT_FALSE(run.tool.timed_out);
  EXPECT_EQ(run.tool.status, 1);
  EXPECT_EQ(run.tool.err, "--trace " + trace + ": not written whole: No space left on device\n");
  EXPECT_NE(run.tool.out.find("firm update: OK"), std::string::npos) << run.tool.out;
  EXPECT_EQ(downCheckFlash(run.flash, run.expect.image), "");
  json        doc;
  std::string why;
  ASSERT_TRUE(diagReadReport(report, &doc, &why)) << why;
  EXPECT_EQ(doc["status"], 1);
}

// A job whose result is its output (--version, --list-ports, --info,
// --scan, --boards --info) with standard output on a full disk: the result
// is lost, so the run says so on standard error and fails. (It used to end
// with status 0 and nothing on standard error.) The same run to a pipe
// passes, so what fails is the output alone.
struct result_case_t
{
  const char                                               *name;
  int                                                       link;  // -1: no board; else a devsim_link_t
  std::function<std::vector<std::string>(const devsim_t &)> args;
};

class ResultOutput : public ::testing::TestWithParam<result_case_t>
{
};

TEST_P(ResultOutput, LostOnAFullDiskFailsTheRun)
{
  const result_case_t &c  = GetParam();
  std::string          sh = procSystemProgram("sh");
  devsim_t             sim;
  ASSERT_FALSE(sh.empty());
  if (c.link >= 0)
  {
    ASSERT_TRUE(devsimStart(&sim, (devsim_link_t)c.link, downSimVersionArgs()));
  }
  // Each run its own arguments: a --boards run its own log folder.
  std::vector<std::string> tool = {loaderPath()};
  std::vector<std::string> full = {sh, "-c", "exec \"$0\" \"$@\" >/dev/full", loaderPath()};
  for (std::vector<std::string> *p_argv : {&tool, &full})
  {
    std::vector<std::string> args = c.args(sim);
    p_argv->insert(p_argv->end(), args.begin(), args.end());
  }
  proc_opts_t opts;
  opts.stdin_null       = true;
  proc_result_t to_pipe = procRun(tool, 20000, opts);
  proc_result_t to_full = procRun(full, 20000, opts);
  if (c.link >= 0)
  {
    devsimStop(&sim);
  }

  ASSERT_EQ(to_pipe.status, 0) << to_pipe.err;
  if (to_pipe.out.empty())
  {
    // No serial port on this machine: there is no result to lose.
    EXPECT_EQ(to_full.status, 0) << to_full.err;
    return;
  }
  EXPECT_FALSE(to_full.timed_out);
  EXPECT_EQ(to_full.status, 1) << to_full.err;
  EXPECT_NE(to_full.err.find("standard output: the result was not written whole: No space left on device\n"),
            std::string::npos)
    << to_full.err;
}

// clang-format off
const result_case_t result_cases[] = {
  {"Version", -1, [](const devsim_t &) { return std::vector<std::string>{"--version"}; }},
  {"ListPorts", -1, [](const devsim_t &) { return std::vector<std::string>{"--list-ports"}; }},
  {"Info", DEVSIM_PTY, [](const devsim_t &sim) { return std::vector<std::string>{"-p", sim.endpoint, "--info"}; }},
  {"InfoOverUdp", DEVSIM_UDP, [](const devsim_t &sim) {
     return std::vector<std::string>{"-m", "udp", "-p", sim.endpoint, "--info"}; }},
  {"Scan", DEVSIM_UDP, [](const devsim_t &sim) {
     return std::vector<std::string>{"--scan", "-p", sim.endpoint, "--wait", "300"}; }},
  {"LedgerCheck", -1, [](const devsim_t &) {
     return std::vector<std::string>{"--ledger-check", writeTempFile("result-ledger.jsonl", "")}; }},
  {"BoardsInfo", DEVSIM_PTY, [](const devsim_t &sim) {
     static int n = 0;
     return std::vector<std::string>{"--boards", sim.endpoint, "--info", "--log-dir",
                                     tempDir() + "/result-boards-" + std::to_string(n++)}; }},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Jobs, ResultOutput, ::testing::ValuesIn(result_cases),
                         [](const ::testing::TestParamInfo<result_case_t> &info) { return info.param.name; });

}  // namespace
