// The packet trace (--trace FILE) of the real tool against the simulator:
// every packet in order with its fields, the link's events where faults
// were put, standard output unchanged, and files that cannot be created
// refused before anything is sent.
#include <sys/stat.h>

#include "audio_e2e.h"
#include "diag_files.h"
#include "download_e2e.h"

namespace {

// Lines of the tool's main thread: the receiving thread's own events may
// sit a little out of time order among them.
bool isMainThreadLine(const trace_line_t &l)
{
  return l.kind != "--" || (l.text.compare(0, 9, "udp peer ") != 0 && l.text.compare(0, 12, "udp dropped ") != 0);
}

size_t findText(const std::vector<trace_line_t> &lines, const std::string &text, size_t from = 0)
{
  for (size_t i = from; i < lines.size(); i++)
  {
    if (lines[i].kind == "--" && lines[i].text.compare(0, text.size(), text) == 0)
    {
      return i;
    }
  }
  return lines.size();
}

// A download over each link with faults the tool absorbs: the first answer
// to begin has a bad checksum, the answer to read version comes again
// ahead of the erase's, the answer to the second block is lost. The run
// succeeds, and the trace shows it all.
class TraceDownload : public ::testing::TestWithParam<devsim_link_t>
{
};

TEST_P(TraceDownload, PacketsInOrderWithTheFaultsEvents)
{
  devsim_link_t link = GetParam();
  std::string   path = tempDir() + "/download.trace";
  image_spec_t  spec;
  down_run_t    run;

  spec.length = 2000;
  ASSERT_TRUE(downRun(&run, link, spec, {"--corrupt", "0x0D:1", "--duplicate", "0x01:1", "--drop-answer", "2:0x08"},
                      true, {"--trace", path}));
  ASSERT_FALSE(run.tool.timed_out);
  EXPECT_EQ(run.tool.status, 0) << run.tool.err;
  size_t block = link == DEVSIM_PTY ? 256 : 1024;
  EXPECT_EQ(downMaskTimes(run.tool.out), downGoodRun(run.expect, block, run.udp_line));

  std::vector<trace_line_t> lines = diagReadTrace(downReadFile(path));
  ASSERT_FALSE(lines.empty());
  double last = 0;
  for (const trace_line_t &l : lines)
  {
    ASSERT_FALSE(l.kind.empty()) << "not a trace line: " << l.line;
    if (isMainThreadLine(l))
    {
      EXPECT_GE(l.time, last) << l.line;
      last = l.time;
    }
  }

  // The requests in the order the download sends them, each with the
  // answer it got (or the event instead of it). A packet the link dropped
  // is followed by the event that says so.
  std::vector<trace_line_t> packets;
  std::vector<trace_line_t> dropped;
  for (size_t i = 0; i < lines.size(); i++)
  {
    const trace_line_t &l          = lines[i];
    bool                is_dropped = i + 1 < lines.size() && lines[i + 1].text.compare(0, 8, "dropped ") == 0;
    if (l.kind == "rx" && is_dropped)
    {
      dropped.push_back(l);
    }
    else if (l.kind == "tx" || l.kind == "rx")
    {
      packets.push_back(l);
    }
  }
  // The repeated answer to read version, while the erase's was awaited.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].cmd, 0x0001u);
  EXPECT_EQ(dropped[0].len, 216u);
  size_t drop_event = findText(lines, "dropped type=1 cmd=0x0001: not the answer to cmd=0x0007");
  ASSERT_LT(drop_event, lines.size());
  EXPECT_EQ(lines[drop_event + 1].kind, "rx");
  EXPECT_EQ(lines[drop_event + 1].cmd, 0x0007u) << "the erase's own answer follows";
  size_t                blocks  = (spec.length + block - 1) / block;
  std::vector<unsigned> want_tx = {0x0000, 0x000D, 0x000D, 0x0001, 0x0007};
  for (size_t b = 0; b < blocks; b++)
  {
    want_tx.push_back(0x0008);
    if (b == 1)
    {
      want_tx.push_back(0x0008);  // sent again after the lost answer
    }
  }
  want_tx.insert(want_tx.end(), {0x0008, 0x000A, 0x000E, 0x000B});
  std::vector<unsigned> got_tx;
  for (size_t i = 0; i < packets.size(); i++)
  {
    const trace_line_t &p = packets[i];
    if (p.kind == "tx")
    {
      EXPECT_EQ(p.type, 0u) << p.line;
      EXPECT_EQ(p.err, 0u) << p.line;
      got_tx.push_back(p.cmd);
    }
    else
    {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(packets[i - 1].kind, "tx") << "an answer without its request: " << p.line;
      EXPECT_EQ(p.type, 1u) << p.line;
      EXPECT_EQ(p.cmd, packets[i - 1].cmd) << p.line;
    }
  }
  EXPECT_EQ(got_tx, want_tx);

  // Fields and data of a few packets.
  EXPECT_EQ(packets[0].len, 0u);
  EXPECT_EQ(packets[1].len, 4u) << "the info answer: " << packets[1].line;
  EXPECT_EQ(packets[1].data, std::string(4, '\0'));
  const trace_line_t *p_first_block = nullptr;
  for (const trace_line_t &p : packets)
  {
    if (p.kind == "tx" && p.cmd == 0x0008)
    {
      p_first_block = &p;
      break;
    }
  }
  ASSERT_NE(p_first_block, nullptr);
  EXPECT_EQ(p_first_block->len, 8 + block);
  EXPECT_EQ(p_first_block->data, leText(1024, 4) + leText((uint32_t)block, 4) + run.expect.image.substr(0, 24));
  EXPECT_EQ(p_first_block->more, 8 + block - 32);

  // The rejected answer to begin, with its bytes, then the retry.
  size_t rejected = findText(lines, "rejected checksum");
  ASSERT_LT(rejected, lines.size());
  EXPECT_EQ(lines[rejected].text.find("bytes=02FD010D00"), lines[rejected].text.find("bytes=")) << lines[rejected].line;
  EXPECT_EQ(lines[rejected - 1].kind, "tx");
  EXPECT_EQ(lines[rejected - 1].cmd, 0x000Du);
  EXPECT_EQ(findText(lines, "retry begin attempt 2 of 3 after 0x0021"), rejected + 1);

  // The lost answer: a time-out after the request's 2000 ms, then the retry
  // of the same block.
  size_t timeout = findText(lines, "timeout cmd=0x0008 after 2000 ms");
  ASSERT_LT(timeout, lines.size());
  EXPECT_EQ(lines[timeout - 1].cmd, 0x0008u);
  EXPECT_GE(lines[timeout].time - lines[timeout - 1].time, 1.99);
  size_t retry = findText(lines, "retry write 0x" + std::string(block == 256 ? "00000500" : "00000800") +
                                   " attempt 2 of 3 after 0x0022");
  EXPECT_EQ(retry, timeout + 1);
  ASSERT_LT(retry + 1, lines.size());
  EXPECT_EQ(lines[retry + 1].data, lines[timeout - 1].data) << "the same block again";

  if (link == DEVSIM_UDP)
  {
    // The echo "-p ADDR:PORT" names the simulator.
    EXPECT_LT(findText(lines, "udp peer " + run.expect.echo[1].substr(3)), lines.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Link, TraceDownload, ::testing::Values(DEVSIM_PTY, DEVSIM_UDP),
                         [](const ::testing::TestParamInfo<devsim_link_t> &info) {
                           return std::string(info.param == DEVSIM_PTY ? "Serial" : "Udp");
                         });

// --trace - writes to standard error; standard output is byte for byte the
// same as without it (times masked, as two runs differ in them).
TEST(TraceToStderr, StandardOutputIsUnchanged)
{
  image_spec_t spec;
  down_run_t   plain, traced;

  spec.length = 1200;  // its version record: nothing on standard error

  ASSERT_TRUE(downRun(&plain, DEVSIM_PTY, spec, {}));
  ASSERT_TRUE(downRun(&traced, DEVSIM_PTY, spec, {}, true, {"--trace", "-"}));
  EXPECT_EQ(plain.tool.status, 0);
  EXPECT_EQ(traced.tool.status, 0);
  EXPECT_EQ(plain.tool.err, "");
  std::string a = plain.tool.out, b = traced.tool.out;
  a.replace(a.find(plain.expect.echo[0]), plain.expect.echo[0].size(), "-p <pty>");
  b.replace(b.find(traced.expect.echo[0]), traced.expect.echo[0].size(), "-p <pty>");
  a.replace(a.find(plain.expect.file), plain.expect.file.size(), "<file>");
  b.replace(b.find(traced.expect.file), traced.expect.file.size(), "<file>");
  a.replace(a.find(plain.expect.file), plain.expect.file.size(), "<file>");
  b.replace(b.find(traced.expect.file), traced.expect.file.size(), "<file>");
  EXPECT_EQ(downMaskTimes(b), downMaskTimes(a));

  std::vector<trace_line_t> lines = diagReadTrace(traced.tool.err);
  size_t                    tx    = 0;
  for (const trace_line_t &l : lines)
  {
    EXPECT_FALSE(l.kind.empty()) << "standard error holds more than the trace: " << l.line;
    tx += l.kind == "tx";
  }
  // read info, begin, version, erase, 5 blocks, tag, verify, end, update
  EXPECT_EQ(tx, 13u);
}

// A stream over UDP: the announcement, the room requests with their
// answers, the blocks sent without an answer.
TEST(TraceAudio, StreamOverUdp)
{
  std::string path = tempDir() + "/audio.trace";
  std::string wav  = writeTempFile("trace-audio.wav", audio_e2e::makeRawWav(2, 8000, 1024 + 4000));
  devsim_t    sim;

  ASSERT_TRUE(devsimStart(&sim, DEVSIM_UDP, {"--audio-room-fixed", "1000"}));
  std::vector<std::string> argv = audio_e2e::toolArgs(DEVSIM_UDP, sim.endpoint, wav);
  argv.insert(argv.end(), {"--trace", path});
  proc_opts_t opts;
  opts.stdin_null = true;
  proc_result_t r = procRun(argv, 20000, opts);
  devsimStop(&sim);
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  std::vector<std::string> seq;
  unsigned                 blocks = 0;
  for (const trace_line_t &l : diagReadTrace(downReadFile(path)))
  {
    ASSERT_FALSE(l.kind.empty()) << l.line;
    if (l.kind != "--")
    {
      char text[32];
      snprintf(text, sizeof(text), "%s %04X", l.kind.c_str(), l.cmd);
      seq.push_back(text);
      if (l.cmd == 0x0025)
      {
        // 1000 slots a cycle: 350 frames, then 150.
        EXPECT_EQ(l.len, 4u + 4 * (blocks++ % 2 == 0 ? 350u : 150u)) << l.line;
      }
      if (l.kind == "rx" && l.cmd == 0x0023)
      {
        EXPECT_EQ(l.data, leText(1000, 4)) << "the room reported";
      }
    }
  }
  std::vector<std::string> want = {"tx 0021", "rx 0021", "tx 0023", "rx 0023", "tx 0025", "tx 0025",
                                   "tx 0023", "rx 0023", "tx 0025", "tx 0025", "tx 0023", "rx 0023",
                                   "tx 0022", "rx 0022"};
  EXPECT_EQ(seq, want);
}

// A trace or report file that cannot be created: one line on standard
// error, status 1, the transcript of a refused option, and not one request
// reaches the device.
TEST(TraceFiles, UncreatableFileStopsTheRunBeforeTheLink)
{
  std::string dir = tempDir() + "/a-folder";
  mkdir(dir.c_str(), 0700);
  std::string missing = tempDir() + "/no-such-folder/x";
  struct
  {
    const char              *what;
    std::vector<std::string> args;
    std::string              path;
  } cases[] = {
    {"trace in a missing folder", {"--trace", missing}, missing},
    {"trace that is a folder", {"--trace", dir}, dir},
    {"report in a missing folder", {"--report", missing}, missing},
    {"report that is a folder", {"--report", dir}, dir},
  };
  std::string file = writeTempFile("fw-refused.bin", imageMake(imageSpecWithRecord()));

  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    for (devsim_link_t link : {DEVSIM_PTY, DEVSIM_UDP})
    {
      devsim_t sim;
      ASSERT_TRUE(devsimStart(&sim, link));
      std::vector<std::string> argv = {loaderPath()};
      std::string              echo;
      if (link == DEVSIM_UDP)
      {
        argv.insert(argv.end(), {"-m", "udp"});
        echo = "-m udp\n";
      }
      argv.insert(argv.end(), {"-p", sim.endpoint, "-f", file});
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      proc_result_t r       = procRun(argv, 10000);
      std::string   sim_err = devsimStop(&sim);

      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "zorv-ovik-loader V231213R1\n\n" + echo + "-p " + sim.endpoint + "\n-f " + file + "\n" +
                         downExit());
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_NE(r.err.find(c.path), std::string::npos) << r.err;
      EXPECT_EQ(devsimCount(sim_err, "requests"), 0) << sim_err;
    }
  }
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

}  // namespace
