/*
 * Runs the trace into temporary files and reads the result back, as parsed lines or as raw bytes.
 * The trace calls take no handle: traceOpen switches on one shared trace, tracePacket and
 * traceEvent add lines to it, and traceClose flushes it and reports failure. So a test has to
 * close its trace before it reads the lines back.
 */
#include <gtest/gtest.h>

#include <errno.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "bsp.h"
#include "diag_files.h"
#include "proc.h"
#include "trace.h"

namespace {

// Binary mode keeps the bytes as they were written. A file that cannot be opened gives an empty
// string too, just like an empty file.
std::string readAll(const std::string &path)
{
  std::ifstream     f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The values run 1, 8, 15 and so on modulo 256 and repeat only after 256 bytes, so a lost or
// shifted byte shows up in a comparison.
std::string bytesOf(size_t n)
{
  std::string b;
  for (size_t i = 0; i < n; i++)
  {
    b += (char)(uint8_t)(i * 7 + 1);
  }
  return b;
}

// Writes through the trace and returns its lines once it is closed.
std::vector<trace_line_t> traceOf(const std::string &name, bool is_all, const std::function<void()> &fn)
{
  std::string path = tempDir() + "/" + name;
  FILE       *fp   = fopen(path.c_str(), "wb");
  // EXPECT, since the ASSERT macros return without a value and cannot be used in a function that
  // returns one.
  EXPECT_NE(fp, nullptr) << path;
  traceOpen(fp, is_all);
  fn();
  // Has to come before the read below: until then lines may still sit in the buffer.
  EXPECT_TRUE(traceClose());
  return diagReadTrace(readAll(path));
}

TEST(Trace, PacketLinesShowTheHeaderAndTheFirst32DataBytes)
{
  // clang-format off
  struct
  {
    size_t   len;
    bool     is_all;
    // The smaller of len and 32, or len itself with is_all; more is the rest, such as 264 - 32 =
    // 232.
    size_t   shown;
    unsigned more;
  } cases[] = {{0, false, 0, 0}, {1, false, 1, 0}, {32, false, 32, 0}, {33, false, 32, 1},
               {264, false, 32, 232}, {2048, false, 32, 2016}, {2048, true, 2048, 0}};
  // clang-format on

  for (const auto &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.len) + (c.is_all ? " all" : ""));
    std::string               data  = bytesOf(c.len);
    std::vector<trace_line_t> lines = traceOf("packet.trace", c.is_all, [&] {
      tracePacket(TRACE_TX, 0, 0x0008, 0x0000, (const uint8_t *)data.data(), (uint32_t)c.len);
      tracePacket(TRACE_RX, 1, 0xABCD, 0x0123, (const uint8_t *)data.data(), (uint32_t)c.len);
    });

    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].kind, "tx") << lines[0].line;
    EXPECT_EQ(lines[1].kind, "rx") << lines[1].line;
    EXPECT_EQ(lines[1].type, 1u);
    EXPECT_EQ(lines[1].cmd, 0xABCDu);
    EXPECT_EQ(lines[1].err, 0x0123u);
    for (const trace_line_t &l : lines)
    {
      EXPECT_EQ(l.len, c.len);
      EXPECT_EQ(l.data, data.substr(0, c.shown));
      EXPECT_EQ(l.more, c.more);
    }
    // The exact layout: fixed fields, upper-case hex without spaces, " +N".
    std::string want = "tx type=0 cmd=0x0008 err=0x0000 len=" + std::to_string(c.len);
    // A packet without data ends at its len field, with no empty data field behind it.
    if (c.len > 0)
    {
      want += " data=";
      for (size_t i = 0; i < c.shown; i++)
      {
        char hex[3];
        // Without the cast a byte such as 0x86 could be a negative char, print as FFFFFF86 and be
        // cut to FF by the three-byte buffer.
        snprintf(hex, sizeof(hex), "%02X", (uint8_t)data[i]);
        want += hex;
      }
    }
    if (c.more > 0)
    {
      want += " +" + std::to_string(c.more);
    }
    // The time differs from run to run, so only its form is checked; everything after the first
    // space must match exactly.
    size_t space = lines[0].line.find(' ');
    EXPECT_TRUE(std::regex_match(lines[0].line.substr(0, space), std::regex(R"(\d+\.\d{6})"))) << lines[0].line;
    EXPECT_EQ(lines[0].line.substr(space + 1), want);
  }
}

TEST(Trace, EventLinesCarryTheirTextAndBytes)
{
  const uint8_t             bad[] = {0x02, 0xFD, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x55};
  std::vector<trace_line_t> lines = traceOf("event.trace", false, [&] {
    traceEvent("timeout cmd=0x%04X after %u ms", 8u, 2000u);
    traceEventBytes(bad, sizeof(bad), "rejected checksum");
  });

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, "--");
  EXPECT_EQ(lines[0].text, "timeout cmd=0x0008 after 2000 ms");
  EXPECT_EQ(lines[1].text, "rejected checksum bytes=02FD0108000000000055");
}

TEST(Trace, TimesAreSecondsSinceTheStartAndNeverGoBack)
{
  double                    start = (double)bspRunNanos() / 1e9;
  std::vector<trace_line_t> lines = traceOf("time.trace", false, [] {
    for (int i = 0; i < 50; i++)
    {
      traceEvent("n %d", i);
    }
  });
  double                    end   = (double)bspRunNanos() / 1e9;

  ASSERT_EQ(lines.size(), 50u);
  // Lines carry six decimals, so a printed time can differ from the clock by up to a microsecond.
  EXPECT_GE(lines.front().time, start - 1e-6);
  EXPECT_LE(lines.back().time, end + 1e-6);
  for (size_t i = 1; i < lines.size(); i++)
  {
    EXPECT_GE(lines[i].time, lines[i - 1].time);
  }
}

// The file goes through a buffer: a few lines are not written one by one,
// and closing writes them all.
TEST(Trace, FileIsBufferedAndCloseWritesEverything)
{
  std::string path = tempDir() + "/buffered.trace";

  FILE *fp = fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  traceOpen(fp, false);
  for (int i = 0; i < 20; i++)
  {
    traceEvent("line %d", i);
  }
  // Holds only while the twenty short lines, a few hundred bytes, fit in the buffer.
  EXPECT_EQ(readAll(path), "") << "lines were written one by one";
  traceClose();
  EXPECT_EQ(diagReadTrace(readAll(path)).size(), 20u);
}

TEST(Trace, OffWritesNothing)
{
  std::string path = tempDir() + "/off.trace";

  FILE *fp = fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  traceOpen(fp, false);
  EXPECT_TRUE(traceIsOn());
  traceClose();
  EXPECT_FALSE(traceIsOn());
  traceEvent("after close");
  // With the trace off, packets, events and a second close must all leave the file empty.
  tracePacket(TRACE_TX, 0, 1, 0, nullptr, 0);
  traceClose();
  EXPECT_EQ(readAll(path), "");
}

// A trace that cannot be written whole says so when it closes: the lines
// that failed and the flush at the end both count, and the first error is
// the one told.
TEST(Trace, WriteErrorIsToldAtClose)
{
  // A single line stays in the buffer and fails only in the flush at close; 5000 lines come to
  // roughly 100 KB, so writes can fail well before that.
  for (int lines : {1, 5000})
  {
    SCOPED_TRACE(lines);
    FILE *fp = fopen("/dev/full", "wb");
    if (fp == nullptr)
    {
      GTEST_SKIP() << "no /dev/full here: a device whose every write fails";
    }
    traceOpen(fp, false);
    for (int i = 0; i < lines; i++)
    {
      traceEvent("line %d", i);
    }
    // Cleared after the lines were traced, so the ENOSPC below must be set by traceClose, even
    // when the failing write came earlier.
    errno = 0;
    EXPECT_FALSE(traceClose());
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(traceClose()) << "a closed trace has nothing left to fail";
  }
}

// Lines of several threads never mix: each is whole and each is there.
TEST(Trace, ThreadsWriteWholeLines)
{
  const int                 threads = 4, per_thread = 2000;
  std::string               data  = bytesOf(100);
  // is_all is needed here: the 100 data bytes would otherwise be cut to 32 and not match below.
  std::vector<trace_line_t> lines = traceOf("threads.trace", true, [&] {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
    {
      pool.emplace_back([&, t] {
        for (int i = 0; i < per_thread; i++)
        {
          if (i % 2 == 0)
          {
            // The type field carries the thread's number, which lets the check below credit each
            // packet line to its thread.
            tracePacket(TRACE_RX, (uint8_t)t, (uint16_t)i, 0, (const uint8_t *)data.data(), (uint32_t)data.size());
          }
          else
          {
            traceEvent("thread %d line %d", t, i);
          }
        }
      });
    }
    for (std::thread &th : pool)
    {
      // All threads must end before this function returns, because traceOf closes the trace right
      // after it.
      th.join();
    }
  });

  // 4 * 2000 = 8000 lines. This total also covers the event lines, which the count per thread
  // leaves out.
  ASSERT_EQ(lines.size(), (size_t)(threads * per_thread));
  std::vector<int> seen(threads, 0);
  for (const trace_line_t &l : lines)
  {
    ASSERT_FALSE(l.kind.empty()) << "a broken line: " << l.line;
    if (l.kind == "rx")
    {
      ASSERT_EQ(l.data, data);
      // Keeps a damaged type from indexing past the end of seen.
      ASSERT_LT(l.type, (unsigned)threads);
      seen[l.type]++;
    }
  }
  for (int t = 0; t < threads; t++)
  {
    // Even values of i send packets, so each thread owes 1000 of them.
    EXPECT_EQ(seen[t], per_thread / 2);
  }
}

}  // namespace
