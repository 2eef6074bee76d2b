// Bad input from the user: images, paths, arguments, serial ports, baud
// rates and WAV headers that are wrong in every way a user can make them.
// Each gets a clear message and its exit status; nothing crashes or reads
// out of bounds (these run in the AddressSanitizer build too).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <functional>

#include "audio_e2e.h"
#include "download_e2e.h"
#include "pty_pair.h"

namespace {

// Placeholders in arguments: @SIM the simulator's endpoint, @DIR the test's
// temporary folder.
struct bad_case_t
{
  const char                      *name;
  bool                             audio;
  devsim_link_t                    link;
  std::function<std::string(void)> make_file;  // the -f path ("" for none)
  std::vector<std::string>         args;       // after the program name; "@FILE" is the path
  int                              status;
  std::string                      out_has;              // a text stdout must hold
  std::string                      err_has;              // a text stderr must hold
  bool                             on_terminal = false;  // standard input is the controlling terminal
};

std::string dir(void)
{
  return tempDir();
}

std::string goodImage(const std::string &name)
{
  image_spec_t spec;
  spec.length = 1200;  // with its version record
  return writeTempFile(name, imageMake(spec));
}

// A header that says what it likes over a short body of counting samples;
// BlockAlign and ByteRate follow the channels and bits unless block_align
// says otherwise.
std::string wavWith(const std::string &name, int16_t channels, uint32_t chunk, uint32_t data_size,
                    int16_t format, int16_t bits, size_t size, int32_t block_align = -1)
{
  if (block_align < 0)
  {
    block_align = channels * ((bits + 7) / 8);
  }
  std::string b   = audio_e2e::makeRawWav(channels, 8000, size);
  auto        put = [&b](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; i++)
    {
      b[at + i] = (char)(uint8_t)(v >> (8 * i));
    }
  };
  put(4, chunk, 4);
  put(20, (uint16_t)format, 2);
  put(28, (uint32_t)(8000 * block_align), 4);
  put(32, (uint16_t)block_align, 2);
  put(34, (uint16_t)bits, 2);
  put(40, data_size, 4);
  return writeTempFile(name, b);
}

// A FIFO nobody writes to: opening it for reading the usual way waits for
// a writer, and reading it waits for data, for ever.
std::string fifo(const std::string &name)
{
  std::string path = dir() + "/" + name;
  unlink(path.c_str());
  return mkfifo(path.c_str(), 0600) == 0 ? path : "";
}

std::string longName(size_t total_len)
{
  std::string base = dir() + "/";
  std::string path = base + std::string(total_len - base.size(), 'n');
  return path;
}

const std::vector<bad_case_t> &badCases(void)
{
  // clang-format off
  static const std::vector<bad_case_t> cases = {
    // Images.
    {"ImageMissing", false, DEVSIM_PTY, [] { return dir() + "/no-such-image.bin"; },
     {"-p", "@SIM", "-f", "@FILE"}, 1, "", "Unable to open"},
    {"ImageEmpty", false, DEVSIM_PTY, [] { return writeTempFile("empty.bin", ""); },
     {"-p", "@SIM", "-f", "@FILE"}, 1, "File not available\n", ""},
    {"ImageIsADirectory", false, DEVSIM_PTY, [] { return dir(); },
     {"-p", "@SIM", "-f", "@FILE"}, 1, "", "Unable to open"},
    // Root reads whatever the mode bits say, so the image sits below a
    // regular file: no user can open it.
    {"ImageUnreadable", false, DEVSIM_PTY,
     [] { return writeTempFile("plain.bin", "x") + "/image.bin"; },
     {"-p", "@SIM", "-f", "@FILE"}, 1, "", "Unable to open"},
    {"ImageOf2GiB", false, DEVSIM_PTY,
     [] {
       std::string p = dir() + "/sparse-2g.bin";
       int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
       if (fd >= 0)
       {
         (void)!ftruncate(fd, 2147483648LL);
         close(fd);
       }
       return p;
     },
     {"-p", "@SIM", "-f", "@FILE"}, 1, "", "2 GiB"},
    // Only regular files: a FIFO, or standard input that is a pipe, would
    // hold the tool where no interrupt reaches it.
    {"ImageIsAFifo", false, DEVSIM_PTY, [] { return fifo("fifo.bin"); },
     {"-p", "@SIM", "-f", "@FILE"}, 1, "", "not a regular file"},
    {"ImageIsStdinPipe", false, DEVSIM_UDP, [] { return std::string("/dev/stdin"); },
     {"-m", "udp", "-p", "@SIM", "-f", "@FILE"}, 1, "", "Unable to open /dev/stdin: not a regular file"},
    {"PathWithSpacesAndNonAscii", false, DEVSIM_PTY, [] { return goodImage("fw image ünïcödé 固件.bin"); },
     {"-p", "@SIM", "-f", "@FILE"}, 0, "[ Download End.. ]", ""},
    // Argument lengths: 127 characters are taken, 128 and more are refused
    // before anything is opened.
    {"Path127", false, DEVSIM_PTY, [] { return goodImage(longName(127).substr(dir().size() + 1)); },
     {"-p", "@SIM", "-f", "@FILE"}, 0, "[ Download End.. ]", ""},
    {"Path128", false, DEVSIM_PTY, [] { return goodImage(longName(128).substr(dir().size() + 1)); },
     {"-p", "@SIM", "-f", "@FILE"}, 2, "", "-f argument is 128 characters long"},
    {"Path4096", false, DEVSIM_PTY, [] { return std::string(4096, 'x'); },
     {"-p", "@SIM", "-f", "@FILE"}, 2, "", "-f argument is 4096 characters long"},
    {"Port4096", false, DEVSIM_PTY, [] { return goodImage("fw.bin"); },
     {"-p", std::string(4096, 'p'), "-f", "@FILE"}, 2, "", "-p argument is 4096 characters long"},
    // Serial ports.
    {"PortIsDevNull", false, DEVSIM_PTY, [] { return goodImage("fw.bin"); },
     {"-p", "/dev/null", "-f", "@FILE"}, 1, "bootInit() Fail\n", "/dev/null"},
    {"PortIsARegularFile", false, DEVSIM_PTY, [] { return goodImage("fw.bin"); },
     {"-p", "@FILE", "-f", "@FILE"}, 1, "bootInit() Fail\n", "fw.bin"},
    {"PortMissing", false, DEVSIM_PTY, [] { return goodImage("fw.bin"); },
     {"-p", "/dev/no-such-port", "-f", "@FILE"}, 1, "bootInit() Fail\n", "no-such-port"},
    // A rate that is no whole number above 0 is refused with the options.
    {"BaudZero", false, DEVSIM_PTY, [] { return goodImage("fw.bin"); },
     {"-p", "@SIM", "-b", "0", "-f", "@FILE"}, 2, "", "-b \"0\" not taken"},
    {"BaudFast", false, DEVSIM_PTY, [] { return goodImage("fw.bin"); },
     {"-p", "@SIM", "-b", "fast", "-f", "@FILE"}, 2, "", "-b \"fast\" not taken"},
    // The terminal the tool runs on is no device port: refused before
    // anything touches it.
    {"PortIsTheControllingTerminal", false, DEVSIM_PTY, [] { return goodImage("fw.bin"); },
     {"-p", "/dev/tty", "-f", "@FILE"}, 1, "bootInit() Fail\n", "/dev/tty: the terminal this tool runs on", true},
    {"PortIsTheTerminalOfStandardInput", false, DEVSIM_PTY, [] { return goodImage("fw.bin"); },
     {"-p", "/proc/self/fd/0", "-f", "@FILE"}, 1, "bootInit() Fail\n", "the terminal this tool runs on", true},
    {"AudioPortIsTheControllingTerminal", true, DEVSIM_PTY,
     [] { return writeTempFile("a.wav", audio_e2e::makeRawWav(2, 8000, 4000)); },
     {"-m", "audio", "-p", "/dev/tty", "-f", "@FILE"}, 1, "USB\ncmdOpen() fail /dev/tty\n", "the terminal this tool runs on",
     true},
    {"AudioPortIsDevNull", true, DEVSIM_PTY, [] { return writeTempFile("a.wav", audio_e2e::makeRawWav(2, 8000, 4000)); },
     {"-m", "audio", "-p", "/dev/null", "-f", "@FILE"}, 1, "cmdOpen() fail /dev/null\n", ""},
    {"WavIsAFifo", true, DEVSIM_PTY, [] { return fifo("fifo.wav"); },
     {"-m", "audio", "-p", "@SIM", "-f", "@FILE"}, 1, "malloc fail -1\n", "not a regular file"},
    // WAV headers that lie.
    {"WavSizesBeyondTheFile", true, DEVSIM_UDP,
     [] { return wavWith("liar.wav", 2, 0x7FFFFFF0u, 0xFFFFFF00u, 1, 16, 3000); },
     {"-m", "audio", "-p", "@SIM", "-f", "@FILE"}, 0, "File End\n", ""},
    {"Wav64Channels", true, DEVSIM_UDP, [] { return wavWith("ch64.wav", 64, 2992, 2956, 1, 16, 3000, 4); },
     {"-m", "audio", "-p", "@SIM", "-f", "@FILE"}, 1, "NumChannels   : 64\n",
     "ch64.wav: BlockAlign 4 does not match NumChannels 64 of 2-byte samples: not streamed\n"},
    {"WavBlockAlignLies", true, DEVSIM_PTY, [] { return wavWith("align.wav", 2, 5992, 5956, 1, 24, 6000, 4); },
     {"-m", "audio", "-p", "@SIM", "-f", "@FILE"}, 1, "BlockAlign    : 4\n",
     "align.wav: BlockAlign 4 does not match NumChannels 2 of 3-byte samples: not streamed\n"},
    {"WavNegativeChannels", true, DEVSIM_PTY, [] { return wavWith("chneg.wav", -2, 2992, 2956, 1, 16, 3000, 4); },
     {"-m", "audio", "-p", "@SIM", "-f", "@FILE"}, 1, "NumChannels   : -2\n", "NumChannels -2 is not a channel count"},
    // Not a WAV file at all: said so, whatever its bytes hold where the
    // header's fields would be; those are shown as device text is.
    {"WavIsAFirmwareImage", true, DEVSIM_UDP, [] { return goodImage("fw-as-wav.bin"); },
     {"-m", "audio", "-p", "@SIM", "-f", "@FILE"}, 1, "", "fw-as-wav.bin: not a WAV file"},
    {"WavFormatHoldsAnEscape", true, DEVSIM_PTY,
     [] {
       std::string b = audio_e2e::makeRawWav(2, 8000, 3000);
       b.replace(8, 4, "\x1B[2J");
       return writeTempFile("escape.wav", b);
     },
     {"-m", "audio", "-p", "@SIM", "-f", "@FILE"}, 1, "Format        : \\x1B[2J\n", "escape.wav: not a WAV file"},
    {"WavShorterThanItsHeader", true, DEVSIM_UDP, [] { return writeTempFile("short.wav", "RIFF\x10\0\0\0WAVE"); },
     {"-m", "audio", "-p", "@SIM", "-f", "@FILE"}, 1, "", "shorter than the 44-byte WAV header"},
    // Data the header calls 8-bit or float is converted to 16-bit samples
    // from the data chunk on (audio_format_test checks what is heard); a
    // compressed or impossible layout is refused before the announcement.
    {"Wav8Bit", true, DEVSIM_PTY, [] { return wavWith("u8.wav", 1, 5992, 5956, 1, 8, 6000); },
     {"-m", "audio", "-p", "@SIM", "-f", "@FILE"}, 0, "BitsPerSample : 8\n", ""},
    {"WavFloat", true, DEVSIM_UDP, [] { return wavWith("f32.wav", 2, 5992, 5956, 3, 32, 6000); },
     {"-m", "audio", "-p", "@SIM", "-f", "@FILE"}, 0, "AudioFormat   : 3\n", ""},
    {"WavFloatOf24Bits", true, DEVSIM_UDP, [] { return wavWith("f24.wav", 2, 5992, 5956, 3, 24, 6000); },
     {"-m", "audio", "-p", "@SIM", "-f", "@FILE"}, 1, "BitsPerSample : 24\n",
     "f24.wav: IEEE float samples of 24 bits: not streamed\n"},
    {"WavALaw", true, DEVSIM_PTY, [] { return wavWith("alaw.wav", 1, 5992, 5956, 6, 8, 6000); },
     {"-m", "audio", "-p", "@SIM", "-f", "@FILE"}, 1, "AudioFormat   : 6\n",
     "alaw.wav: format 0x0006 (A-law) is compressed: only PCM and IEEE float WAV files are streamed\n"},
  };
  // clang-format on
  return cases;
}

class BadInputTest : public ::testing::TestWithParam<bad_case_t>
{
};

void PrintTo(const bad_case_t &c, std::ostream *os)
{
  *os << c.name;
}

TEST_P(BadInputTest, ClearMessageAndStatus)
{
  const bad_case_t &c = GetParam();
  devsim_t          sim;

  ASSERT_TRUE(devsimStart(&sim, c.link, downSimVersionArgs()));
  std::string              file = c.make_file();
  std::vector<std::string> argv = {loaderPath()};
  for (std::string a : c.args)
  {
    if (a == "@FILE")
      a = file;
    if (a == "@SIM")
      a = sim.endpoint;
    argv.push_back(a);
  }
  if (c.link == DEVSIM_PTY && c.audio)
  {
    argv.insert(argv.end(), {"-b", "115200"});
  }

  proc_result_t  r;
  struct termios before = {}, after = {};
  if (c.on_terminal)
  {
    // The terminal is a fresh pseudo-terminal; its settings are read back
    // through the test's end once the tool has gone.
    proc_t      tool;
    proc_opts_t opts;
    opts.stdin_pty = true;
    ASSERT_TRUE(ttyFreshSettings(&before));
    ASSERT_TRUE(procStart(&tool, argv, opts));
    int master = dup(tool.in_fd);
    r          = procWait(&tool, 30000);
    EXPECT_EQ(tcgetattr(master, &after), 0);
    close(master);
    EXPECT_LT(r.elapsed_ms, 5000u) << "not refused at once";
    EXPECT_TRUE(ttySameSettings(before, after)) << "the terminal's settings changed";
  }
  else
  {
    r = procRun(argv, 30000);
  }
  std::string sim_err = devsimStop(&sim);

  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() < 7 ? 0 : r.out.size() - 7), "\n\nexit\n") << r.out;
  EXPECT_EQ(devsimCount(sim_err, "violations"), 0) << sim_err;
  if (c.status != 0 && r.out.find("bootInit() Fail") == std::string::npos)
  {
    // Refused before anything was sent: the device heard nothing.
    EXPECT_EQ(devsimCount(sim_err, "requests"), 0) << sim_err;
  }
  if (c.status != 0 && c.audio)
  {
    // Refused before the announcement.
    EXPECT_LE(devsimCount(sim_err, "cmd 0x0021"), 0) << sim_err;
  }
}

INSTANTIATE_TEST_SUITE_P(User, BadInputTest, ::testing::ValuesIn(badCases()),
                         [](const ::testing::TestParamInfo<bad_case_t> &info) { return info.param.name; });

// A port another program holds is reported busy, and left to its holder.
TEST(BadInputPort, BusyPortIsRefused)
{
  devsim_t sim;
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY));
  int fd = open(sim.endpoint.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

  proc_result_t r = procRun({loaderPath(), "-p", sim.endpoint, "-f", goodImage("fw.bin")}, 30000);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the holder lost its lock";
  close(fd);
  std::string sim_err = devsimStop(&sim);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("bootInit() Fail\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("busy"), std::string::npos) << r.err;
  EXPECT_EQ(devsimCount(sim_err, "requests"), 0) << sim_err;
}

// A pseudo-terminal named as the port gets back the settings it had: the
// tool's raw line at 19200 baud goes with the tool.
TEST(BadInputPort, PortGetsItsOwnSettingsBack)
{
  devsim_t sim;
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY, {"--flash-out", tempDir() + "/flash-settings.bin"}));
  int fd = open(sim.endpoint.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct termios before, after;
  ASSERT_EQ(tcgetattr(fd, &before), 0);
  before.c_lflag |= ICANON | ECHO | ISIG;
  before.c_iflag |= ICRNL;
  before.c_oflag |= OPOST | ONLCR;
  cfsetspeed(&before, B57600);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(fd, &before), 0);

  proc_result_t r = procRun({loaderPath(), "-p", sim.endpoint, "-f", goodImage("fw.bin")}, 30000);
  ASSERT_EQ(tcgetattr(fd, &after), 0);
  close(fd);
  devsimStop(&sim);

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("firm update: OK"), std::string::npos) << r.out;
  EXPECT_TRUE(ttySameSettings(before, after)) << "the port's settings changed";
  EXPECT_EQ(cfgetospeed(&after), (speed_t)B57600);
}

}  // namespace
