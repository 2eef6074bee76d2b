/*
 * Runs the ez logging calls with standard output captured and compares the exact text: which level
 * bits let a line through, how its tag is put in front, where a long message is cut, and whether
 * lines from several threads stay whole. The level is shared by the whole process, so the fixture
 * puts the default back after each test, and a test may change it freely.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "ez_log.h"

namespace {

class EzLogTest : public ::testing::Test
{
 protected:
  void TearDown() override { ez::logLevel(ez::EZ_LOG_DEFAULT); }
};

struct log_case_t
{
  uint32_t    level;
  const char *writer;
  std::string expected;
};

// Returns what the named writer prints for one fixed message. A name outside the four prints
// nothing, which looks the same as a suppressed line.
std::string writeWith(const char *writer)
{
  return captureStdout([&] {
    std::string w = writer;
    if (w == "log")
      ez::log("word %d\n", 7);
    else if (w == "info")
      ez::logInfo("word %d\n", 7);
    else if (w == "error")
      ez::logError("word %d\n", 7);
    else if (w == "debug")
      ez::logDebug("word %d\n", 7);
  });
}

TEST_F(EzLogTest, EachWriterTestsItsOwnBitAndWritesTagSpaceMessage)
{
  // "log" ignores the level, so it prints even under EZ_LOG_NONE. Its tag is empty, but the space
  // after the tag remains, hence the leading blank.
  const log_case_t cases[] = {
    {ez::EZ_LOG_DEFAULT, "debug", ""},
    {ez::EZ_LOG_DEFAULT, "error", "[EZ::ERROR] word 7\n"},
    {ez::EZ_LOG_DEFAULT, "info", "[EZ::INFO] word 7\n"},
    {ez::EZ_LOG_DEFAULT, "log", " word 7\n"},
    {ez::EZ_LOG_ALL, "debug", "[EZ::DEBUG] word 7\n"},
    {ez::EZ_LOG_NONE, "log", " word 7\n"},
    {ez::EZ_LOG_NONE, "error", ""},
    {ez::EZ_LOG_NONE, "info", ""},
    {ez::EZ_LOG_DEBUG, "debug", "[EZ::DEBUG] word 7\n"},
    {ez::EZ_LOG_DEBUG, "error", ""},
    {ez::EZ_LOG_WARN, "info", ""},
    {ez::EZ_LOG_ERROR, "error", "[EZ::ERROR] word 7\n"},
  };

  for (const auto &c : cases)
  {
    ez::logLevel(c.level);
    EXPECT_EQ(writeWith(c.writer), c.expected) << "level " << c.level << " writer " << c.writer;
  }
}

TEST_F(EzLogTest, InitialLevelHidesDebugOnly)
{
  // Nothing has changed the level in this process yet.
  EXPECT_EQ(writeWith("debug"), "");
  EXPECT_EQ(writeWith("error"), "[EZ::ERROR] word 7\n");
}

TEST_F(EzLogTest, LongMessageIsCutTo1023Characters)
{
  std::string long_text(3000, 'x');
  long_text += "\n";

  std::string out = captureStdout([&] { ez::logError("%s", long_text.c_str()); });

  // The limit covers the message without its tag. The newline was character 3001, so it is cut off
  // too and the output ends without one.
  EXPECT_EQ(out, "[EZ::ERROR] " + std::string(1023, 'x'));

  // 1022 characters plus the newline make exactly 1023, so here the newline survives.
  std::string exact(1022, 'y');
  out = captureStdout([&] { ez::log("%s\n", exact.c_str()); });
  EXPECT_EQ(out, " " + exact + "\n");
}

TEST_F(EzLogTest, ErrCodeNamesOnlyTheInitFailure)
{
  ez_err_t ret = EZ_OK;

  std::string out = captureStdout([&] { ret = ez::logErrCode(EZ_ERR_SOCKET_BIND); });
  EXPECT_EQ(ret, EZ_ERR_SOCKET_BIND);
  EXPECT_EQ((int)ret, 6);
  EXPECT_EQ(out, "");

  out = captureStdout([&] { ret = ez::logErrCode(EZ_ERR_SOCKET_INIT); });
  EXPECT_EQ((int)ret, 2);
  EXPECT_EQ(out, "[EZ::ERROR] EZ_ERR_SOCKET_INIT\n");

  // The level silences only the text; the code still comes back unchanged, so a caller can return
  // the result of logErrCode directly.
  ez::logLevel(ez::EZ_LOG_NONE);
  out = captureStdout([&] { ret = ez::logErrCode(EZ_ERR_SOCKET_INIT); });
  EXPECT_EQ((int)ret, 2);
  EXPECT_EQ(out, "");
}

TEST_F(EzLogTest, TraceLineNamesRepositoryPathFunctionLineAndCode)
{
  int line = 0;

  std::string out = captureStdout([&] {
    // The macro must stay on the line right after this one, or the expected number is off. It
    // expands inside a lambda, which is why the function name reads operator().
    line = __LINE__ + 1;
    EZ_LOG_TRACE_ERROR(-13);
  });

  std::ostringstream expected;
  expected << "[EZ::ERROR] tests/unit/ez_log_test.cpp,operator()()," << line << ",-13\n";
  EXPECT_EQ(out, expected.str());
}

// Lines written from several threads at once come out whole.
TEST_F(EzLogTest, LinesOfConcurrentWritersDoNotMix)
{
  const int threads = 4;
  const int lines   = 300;

  // The workers are joined inside the capture, so every line is written before the output is
  // collected.
  std::string out = captureStdout([&] {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
    {
      workers.emplace_back([t] {
        std::string body(100, (char)('a' + t));
        for (int i = 0; i < lines; i++)
        {
          ez::logError("%d %s\n", t, body.c_str());
        }
      });
    }
    for (auto &w : workers)
    {
      w.join();
    }
  });

  std::istringstream in(out);
  std::string        text;
  int                count[threads] = {};
  while (std::getline(in, text))
  {
    // The tag and its space take 12 characters, so index 12 holds the thread number. This reads
    // one digit, which limits the test to ten threads.
    int t = text.size() > 12 ? text[12] - '0' : -1;
    ASSERT_TRUE(t >= 0 && t < threads) << text;
    ASSERT_EQ(text, "[EZ::ERROR] " + std::to_string(t) + " " + std::string(100, (char)('a' + t)));
    count[t]++;
  }
  for (int t = 0; t < threads; t++)
  {
    EXPECT_EQ(count[t], lines);
  }
}

}
