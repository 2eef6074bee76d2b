// The device simulator through the real link, over a pseudo-terminal and
// over UDP loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "audio_def.h"
#include "boot.h"
#include "cmd.h"
#include "devsim.h"
#include "le_bytes.h"
#include "mem_link.h"
#include "test_clock.h"
#include "wire_packet.h"
#include "util.h"

typedef std::vector<uint8_t> bytes_t;

// ---- the in-memory link over a pty path or to a UDP peer ---------------------

typedef struct
{
  // A value of -1 means no port is open; testPortClose relies on it to skip the close.
  int                fd     = -1;
  // Picks recv and sendto over read and write in the two hooks below.
  bool               is_udp = false;
  // The simulator's address, filled in for UDP alone; a pty needs no destination.
  struct sockaddr_in peer   = {};
} test_port_t;

// The hooks given to the in-memory link carry no context argument, so the open port is held here.
// That allows one port at a time.
static test_port_t tport;

// Waits up to wait_ms for input, then appends the result of a single read to the link's queue. A
// time-out or a poll error leaves the queue as it was, and the caller has to ask again for the
// rest of a long answer.
static void testPortPull(std::deque<uint8_t> *p_rx, int wait_ms)
{
  uint8_t       buf[4096];
  struct pollfd pfd = {tport.fd, POLLIN, 0};

  if (poll(&pfd, 1, wait_ms) <= 0)
  {
    return;
  }
  // A failed read gives -1, so the loop below does not run and the failure looks like silence on
  // the line. For UDP one call takes one datagram.
  ssize_t n = tport.is_udp ? recv(tport.fd, buf, sizeof(buf), MSG_DONTWAIT) : read(tport.fd, buf, sizeof(buf));
  for (ssize_t i = 0; i < n; i++)
  {
    p_rx->push_back(buf[i]);
  }
}

// Returns the number of bytes the system took, which may be short on a pty, and turns an error
// into 0 because the return type is unsigned.
static uint32_t testPortSend(const uint8_t *p_data, uint32_t length)
{
  ssize_t n = tport.is_udp ? sendto(tport.fd, p_data, length, 0, (struct sockaddr *)&tport.peer, sizeof(tport.peer))
                           : write(tport.fd, p_data, length);
  return n < 0 ? 0 : (uint32_t)n;
}

// Connects tport to a started simulator. The first line forgets an earlier descriptor without
// closing it, so testPortClose has to come before a second open.
static bool testPortOpen(const devsim_t &sim, devsim_link_t link)
{
  tport = test_port_t{};
  if (link == DEVSIM_PTY)
  {
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal, O_NONBLOCK keeps a
    // read from hanging when no byte is there, and O_CLOEXEC keeps programs started later from
    // holding the line open.
    tport.fd = open(sim.endpoint.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (tport.fd < 0)
    {
      return false;
    }
    struct termios tio;
    tcgetattr(tport.fd, &tio);
    // Packets are binary. Without raw mode the terminal layer would hold input back until a line
    // end, echo it, translate carriage returns and act on control bytes.
    cfmakeraw(&tio);
    tcsetattr(tport.fd, TCSANOW, &tio);
    return true;
  }
  tport.is_udp            = true;
  tport.fd                = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in self = {};
  self.sin_family         = AF_INET;
  self.sin_addr.s_addr    = htonl(INADDR_LOOPBACK);
  // The port number in self is 0, so the system picks a free one and test runs side by side do not
  // collide.
  if (bind(tport.fd, (struct sockaddr *)&self, sizeof(self)) != 0)
  {
    return false;
  }
  tport.peer.sin_family = AF_INET;
  tport.peer.sin_port   = htons((uint16_t)sim.port);
  return inet_pton(AF_INET, sim.addr.c_str(), &tport.peer.sin_addr) == 1;
}

// Resetting tport to fd -1 makes a second call do nothing, which matters because tests close the
// port themselves and stop() then closes it again.
static void testPortClose(void)
{
  if (tport.fd >= 0)
  {
    close(tport.fd);
  }
  tport = test_port_t{};
}

// ---- fixture: one simulator and one link to it -------------------------------

typedef struct
{
  // Either the code the board answered with or one the link set itself, such as ERR_CMD_RX_TIMEOUT
  // when nothing came.
  uint16_t err;
  bytes_t  data;
  // Time from just before the send until the call returned, so it covers the request, the wait and
  // the answer.
  unsigned ms;
} answer_t;

// Lays the words out as consecutive 4-byte little-endian fields, the form of the request arguments
// here: u32le({0, 8192}) gives 00 00 00 00 00 20 00 00.
static bytes_t u32le(std::initializer_list<uint32_t> words)
{
  bytes_t out;
  for (uint32_t w : words)
  {
    leAppend(&out, w, 4);
  }
  return out;
}

// The first argument is taken by value and extended, so the caller's vector stays unchanged.
static bytes_t join(bytes_t a, const bytes_t &b)
{
  for (uint8_t x : b)
  {
    a.push_back(x);
  }
  return a;
}

// Serves as the test name's suffix and as part of temporary file names, so the pty and UDP runs of
// one test do not overwrite each other's files. Test names allow letters, digits and underscores.
static const char *linkName(devsim_link_t link)
{
  return link == DEVSIM_PTY ? "pty" : "udp";
}

// A test calls start(), talks through request() or packetsAfter(), then calls stop() and reads the
// summary. Tests that loop over cases run this cycle once a case; the previous simulator and port
// must be gone before start() is called again.
class DevsimTest : public ::testing::TestWithParam<devsim_link_t>
{
 protected:
  devsim_t    sim;
  cmd_t       cmd{};
  // What the simulator wrote on standard error, kept by stop() so that the counters can be checked
  // after the process is gone.
  std::string summary;

  // Must return void, because the ASSERT macros leave the enclosing function with a bare return.
  void start(const std::vector<std::string> &args)
  {
    ASSERT_TRUE(devsimStart(&sim, GetParam(), args)) << "devsim did not start";
    ASSERT_TRUE(testPortOpen(sim, GetParam())) << "cannot open " << sim.endpoint;
    // The hooks are set after the reset and before cmdOpen, so whatever the link sends or reads
    // from its opening on goes through tport.
    memLinkReset();
    memLink()->pull = testPortPull;
    memLink()->send = testPortSend;
    cmdInit(&cmd, memLinkDriver());
    ASSERT_TRUE(cmdOpen(&cmd));
  }

  // Sends one command and waits up to timeout milliseconds for its answer. Failures are not
  // asserted here: the error code is handed back, since many tests expect a refusal or a time-out.
  answer_t request(uint16_t code, const bytes_t &data = {}, uint32_t timeout = 1000)
  {
    // The copy gives the call below a writable buffer, which the const parameter cannot.
    bytes_t  req = data;
    unsigned t0  = nowMs();
    cmdSendCmdRxResp(&cmd, code, req.data(), (uint32_t)req.size(), timeout);
    answer_t a;
    a.ms  = nowMs() - t0;
    a.err = cmd.packet.err_code;
    // With an error code from ERR_CMD_MAX_LENGTH up, data stays empty instead of showing whatever
    // the packet buffer happens to hold.
    if (a.err == OK || a.err < ERR_CMD_MAX_LENGTH)
    {
      a.data.assign(cmd.packet.data, cmd.packet.data + cmd.packet.length);
    }
    return a;
  }

  // The packets the simulator sends after one request, as "type:cmd" in
  // order, read until the line has been quiet for quiet_ms.
  std::string packetsAfter(uint16_t code, unsigned quiet_ms = 300)
  {
    std::string seen;
    cmdSendCmd(&cmd, code, nullptr, 0);
    // The quiet time starts anew with each packet, so the loop ends quiet_ms after the last one.
    // Bytes that form no packet do not extend it, and a request without an answer gives an empty
    // string after quiet_ms.
    for (unsigned last = nowMs(); nowMs() - last < quiet_ms;)
    {
      if (cmdReceivePacket(&cmd))
      {
        // Both numbers are decimal: an answer (type 1) to BOOT_CMD_VERSION reads "1:1", and a log
        // packet ahead of it makes "3:1 1:1".
        seen += (seen.empty() ? "" : " ") + std::to_string(cmd.packet.type) + ":" + std::to_string(cmd.packet.cmd);
        last = nowMs();
      }
    }
    return seen;
  }

  // Stops the simulator (if still running) and keeps its summary.
  std::string stop()
  {
    testPortClose();
    // With no process left, the summary of the earlier stop is returned again, so TearDown may
    // follow a test's own stop().
    if (sim.proc.pid > 0)
    {
      summary = devsimStop(&sim);
    }
    return summary;
  }

  // Runs after a failed ASSERT too, so a test that breaks off does not leave its simulator
  // running.
  void TearDown() override { stop(); }
};

INSTANTIATE_TEST_SUITE_P(Links, DevsimTest, ::testing::Values(DEVSIM_PTY, DEVSIM_UDP),
                         [](const ::testing::TestParamInfo<devsim_link_t> &info) { return linkName(info.param); });

// ---- bootloader ----------------------------------------------------------------

static std::string cstr(const bytes_t &d, size_t at, size_t len)
{
  // Cuts a fixed-width text field at its first NUL; a field filled to the end has none and is kept
  // whole. The iterators are not checked, so d must hold at least at + len bytes.
  std::string s(d.begin() + (long)at, d.begin() + (long)(at + len));
  return s.substr(0, s.find('\0'));
}

// Feeds the bytes one by one from a start value of 0, so the result can be put in a tag as the
// image's CRC. An empty input gives 0.
static uint16_t crc16(const bytes_t &d)
{
  uint16_t crc = 0;
  for (uint8_t b : d)
  {
    utilUpdateCrc(&crc, b);
  }
  return crc;
}

// The steps run in table order against one flash area, so later rows depend on what earlier ones
// wrote. The checks after the loop pick answers by row number (0, 1, 2 and 14), so a row added
// above the read back shifts them.
TEST_P(DevsimTest, BootloaderCommandsAndNorRules)
{
  std::string flash_out = tempDir() + "/flash-" + linkName(GetParam()) + ".bin";
  start({"--mode", "0", "--flash-size", "65536", "--boot-version", "B9", "--boot-name", "BOOTX",
         "--firm-version", "F7", "--firm-name", "FIRMX", "--flash-out", flash_out});

  // The begin request is 68 bytes: a file name field of 64 bytes padded with zeros, then the size
  // as a word at offset 64.
  bytes_t begin(68, 0);
  memcpy(begin.data(), "image.bin", 9);
  bytes_t begin_size = u32le({4096});
  std::copy(begin_size.begin(), begin_size.end(), begin.begin() + 64);
  // The table uses these bytes for the NOR rule that a write can clear bits but not set them.
  // Writing 0x10 over 0x12 clears one bit and passes; writing 0xF1 over 0xF0 at address 1028 would
  // have to set bit 0 and is refused.
  bytes_t block = {0x12, 0x34, 0x56, 0x78, 0xF0, 0x0F};

  // The range rows sit just past the 65536-byte area: 65000 + 1000 is 66000, and 65534 + 4 is
  // 65538. The wrapping erase has 0xFFFFFFF0 + 0x20, which is 0x10 in 32 bits, so a check on the
  // wrapped sum alone would let it through.
  struct
  {
    const char *name;
    uint16_t    code;
    bytes_t     data;
    uint16_t    err;
    int         length;  // expected reply length, -1: any
  } steps[] = {
    {"info", BOOT_CMD_INFO, {}, OK, 4},
    {"version", BOOT_CMD_VERSION, {}, OK, 216},
    {"firmware version", BOOT_CMD_FW_VER, {}, OK, 72},
    {"begin", BOOT_CMD_FW_BEGIN, begin, OK, 0},
    {"begin of the wrong size", BOOT_CMD_FW_BEGIN, bytes_t(10, 0), ERR_BOOT_BUF_OVF, 0},
    {"erase inside the area", BOOT_CMD_FW_ERASE, u32le({0, 8192}), OK, 0},
    {"erase past the end", BOOT_CMD_FW_ERASE, u32le({65000, 1000}), ERR_BOOT_WRONG_RANGE, 0},
    {"erase whose end wraps", BOOT_CMD_FW_ERASE, u32le({0xFFFFFFF0u, 0x20}), ERR_BOOT_WRONG_RANGE, 0},
    {"write", BOOT_CMD_FW_WRITE, join(u32le({1024, 6}), block), OK, 0},
    {"same bytes again", BOOT_CMD_FW_WRITE, join(u32le({1024, 6}), block), OK, 0},
    {"clearing more bits", BOOT_CMD_FW_WRITE, join(u32le({1024, 1}), {0x10}), OK, 0},
    {"setting a bit needs an erase", BOOT_CMD_FW_WRITE, join(u32le({1028, 1}), {0xF1}), ERR_BOOT_FLASH_WRITE, 0},
    {"write past the end", BOOT_CMD_FW_WRITE, join(u32le({65534, 4}), {1, 2, 3, 4}), ERR_BOOT_WRONG_RANGE, 0},
    {"write whose count disagrees", BOOT_CMD_FW_WRITE, join(u32le({0, 9}), {1, 2}), ERR_BOOT_BUF_OVF, 0},
    {"read back", BOOT_CMD_FW_READ, u32le({1024, 8}), OK, 8},
    {"read past the end", BOOT_CMD_FW_READ, u32le({65530, 8}), ERR_BOOT_WRONG_RANGE, 0},
    {"verify without a tag", BOOT_CMD_FW_VERIFY, {}, ERR_BOOT_INVALID_FW, 0},
    {"update without a valid image", BOOT_CMD_FW_UPDATE, {}, ERR_BOOT_INVALID_FW, 0},
    {"jump without a valid image", BOOT_CMD_FW_JUMP, {}, ERR_BOOT_JUMP_TO_FW, 0},
    {"end", BOOT_CMD_FW_END, {}, OK, 0},
    {"unassigned code 2", 0x0002, {}, ERR_BOOT_WRONG_CMD, 0},
    {"flash erase is not served", BOOT_CMD_FLASH_ERASE, {}, ERR_BOOT_WRONG_CMD, 0},
    {"unknown code", 0x0155, {}, ERR_BOOT_WRONG_CMD, 0},
  };
  std::vector<answer_t> got;
  for (auto &s : steps)
  {
    SCOPED_TRACE(s.name);
    answer_t a = request(s.code, s.data);
    EXPECT_EQ(a.err, s.err);
    if (s.length >= 0)
    {
      EXPECT_EQ(a.data.size(), (size_t)s.length);
    }
    got.push_back(a);
  }
  EXPECT_EQ(leGet32(got[0].data, 0), 0u);
  const bytes_t &ver = got[1].data;
  ASSERT_EQ(ver.size(), 216u);
  // The answer is three records of 72 bytes. Each starts with the magic number, followed by a
  // 32-byte version at offset 4 and a 32-byte name at offset 36.
  for (size_t at : {0, 72, 144})
  {
    EXPECT_EQ(leGet32(ver, at), (uint32_t)VERSION_MAGIC_NUMBER);
  }
  EXPECT_EQ(cstr(ver, 4, 32), "B9");
  EXPECT_EQ(cstr(ver, 36, 32), "BOOTX");
  EXPECT_EQ(cstr(ver, 72 + 4, 32), "F7");
  EXPECT_EQ(cstr(ver, 72 + 36, 32), "FIRMX");
  // The firmware version command returns the middle one of the three records, byte for byte.
  EXPECT_EQ(got[2].data, bytes_t(ver.begin() + 72, ver.begin() + 144));
  // The first byte is 0x12 with a bit cleared, 0xF0 survived the refused write, and the last two
  // bytes were never written, so they are still erased.
  EXPECT_EQ(got[14].data, (bytes_t{0x10, 0x34, 0x56, 0x78, 0xF0, 0x0F, 0xFF, 0xFF}));

  // The simulator writes its flash file as it ends, so it is stopped before the file is read.
  stop();
  EXPECT_EQ(sim.status, 0);
  // Refused requests count as well, so the total equals the number of table rows.
  EXPECT_EQ(devsimCount(summary, "requests"), (long)(sizeof(steps) / sizeof(steps[0])));
  EXPECT_EQ(devsimCount(summary, "cmd 0x0008"), 6);
  std::ifstream f(flash_out, std::ios::binary);
  bytes_t       flash((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(flash.size(), 65536u);
  EXPECT_EQ(bytes_t(flash.begin() + 1024, flash.begin() + 1032), got[14].data);
  // The write whose count disagreed was aimed at address 0; nothing of it may have reached the
  // flash.
  EXPECT_EQ(flash[0], 0xFF);
}

TEST_P(DevsimTest, VerifyJudgesTagAndCrc)
{
  start({"--flash-size", "16384"});
  bytes_t image(3000);
  for (size_t i = 0; i < image.size(); i++)
  {
    // Neighbouring bytes differ, so a CRC taken over one byte too few does not match by way of a
    // constant fill.
    image[i] = (uint8_t)(i * 31 + 7);
  }
  uint16_t crc = crc16(image);

  struct
  {
    const char *name;
    // The first four words of the 20-byte tag at address 0; the fifth is written as 0. In the case
    // of the image past the area, 1024 + 16384 is 17408, beyond the 16384 bytes of flash.
    uint32_t    magic, addr, size, fw_crc;
    uint16_t    err;
  } cases[] = {
    {"good tag", TAG_MAGIC_NUMBER, 1024, 3000, crc, OK},
    {"only the low 16 bits count", TAG_MAGIC_NUMBER, 1024, 3000, 0xABCD0000u | crc, OK},
    {"crc off by one", TAG_MAGIC_NUMBER, 1024, 3000, (uint16_t)(crc + 1), ERR_BOOT_FW_CRC},
    {"size one short", TAG_MAGIC_NUMBER, 1024, 2999, crc, ERR_BOOT_FW_CRC},
    {"wrong magic", 0x12345678, 1024, 3000, crc, ERR_BOOT_INVALID_FW},
    {"image past the area", TAG_MAGIC_NUMBER, 1024, 16384, crc, ERR_BOOT_INVALID_FW},
    {"erased tag", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, ERR_BOOT_INVALID_FW},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    // Each case starts from an erased tag and image, because the tag of the case before could not
    // be overwritten without setting bits.
    ASSERT_EQ(request(BOOT_CMD_FW_ERASE, u32le({0, 1024 + 3000}), 5000).err, OK);
    // The image goes out in blocks of 1024, 1024 and 952 bytes, to addresses 1024, 2048 and 3072.
    for (size_t at = 0; at < image.size(); at += 1024)
    {
      size_t  n = std::min<size_t>(1024, image.size() - at);
      bytes_t part(image.begin() + (long)at, image.begin() + (long)(at + n));
      ASSERT_EQ(request(BOOT_CMD_FW_WRITE, join(u32le({(uint32_t)(1024 + at), (uint32_t)n}), part)).err, OK);
    }
    // For the erased tag nothing is written: the erase above has already left all its bytes at
    // 0xFF.
    if (c.magic != 0xFFFFFFFF)
    {
      bytes_t tag = u32le({c.magic, c.addr, c.size, c.fw_crc, 0});
      ASSERT_EQ(request(BOOT_CMD_FW_WRITE, join(u32le({0, 20}), tag)).err, OK);
    }
    EXPECT_EQ(request(BOOT_CMD_FW_VERIFY).err, c.err);
    // Update must reach the same verdict as verify for every tag, so no image that fails the check
    // can be accepted by the other command.
    EXPECT_EQ(request(BOOT_CMD_FW_UPDATE).err, c.err);
  }
}

TEST_P(DevsimTest, ReportsTheInstalledImagesVersionRecord)
{
  start({"--flash-size", "8192", "--firm-version", "OLD"});
  bytes_t image(2048, 0);
  // Builds a 72-byte version record in the layout that the first test reads back: magic number,
  // version at 4, name at 36.
  bytes_t rec = u32le({VERSION_MAGIC_NUMBER});
  rec.resize(72, 0);
  memcpy(&rec[4], "V2", 2);
  memcpy(&rec[36], "NEWFW", 5);
  std::copy(rec.begin(), rec.end(), image.begin() + FIRM_VER_OFFSET);

  ASSERT_EQ(request(BOOT_CMD_FW_ERASE, u32le({0, 1024 + 2048})).err, OK);
  for (uint32_t at = 0; at < 2048; at += 1024)
  {
    bytes_t part(image.begin() + at, image.begin() + at + 1024);
    ASSERT_EQ(request(BOOT_CMD_FW_WRITE, join(u32le({1024 + at, 1024}), part)).err, OK);
  }
  EXPECT_EQ(cstr(request(BOOT_CMD_FW_VER).data, 4, 32), "OLD");  // no tag yet
  // The tag is what makes the image count as installed. Its CRC covers all 2048 bytes, the version
  // record among them.
  ASSERT_EQ(request(BOOT_CMD_FW_WRITE, join(u32le({0, 20}), u32le({TAG_MAGIC_NUMBER, 1024, 2048, crc16(image), 0}))).err, OK);
  answer_t a = request(BOOT_CMD_FW_VER);
  // With a valid tag in place the version comes from the record inside the image, no longer from
  // the --firm-version option.
  EXPECT_EQ(cstr(a.data, 4, 32), "V2");
  EXPECT_EQ(cstr(a.data, 36, 32), "NEWFW");
  // The same command is refused with ERR_BOOT_JUMP_TO_FW when no valid image is there, as the
  // first test shows.
  EXPECT_EQ(request(BOOT_CMD_FW_JUMP).err, OK);
}

// ---- audio firmware ----------------------------------------------------------

static bytes_t audioBegin(uint32_t rate)
{
  // Zeroed first, so the rest of the name field after the copied text is filled with NULs.
  audio_begin_t b{};
  b.hw_type = 1;
  memcpy(b.file_name, "tone.wav", 8);
  b.sample_rate = rate;
  b.file_size   = 100000;
  bytes_t out(sizeof(b));
  // The struct goes out just as it lies in memory, so its field order and padding are part of the
  // request format.
  memcpy(out.data(), &b, sizeof(b));
  return out;
}

// A block: position word, then frames whose samples count up from first.
static bytes_t audioBlock(uint32_t position, uint32_t frames, int16_t first)
{
  // A frame is two 16-bit samples, one for each channel: 250 frames make 500 samples and a block
  // of 4 + 1000 bytes.
  bytes_t out = u32le({position});
  for (uint32_t i = 0; i < frames * 2; i++)
  {
    leAppend(&out, (uint16_t)(first + (int16_t)i), 2);
  }
  return out;
}

// A file that cannot be opened gives an empty string, which then fails the caller's comparison.
static std::string readFile(const std::string &path)
{
  std::ifstream     f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST_P(DevsimTest, AudioRoomDrainsAtTheAnnouncedRate)
{
  // Room is counted in slots of one 16-bit sample, so a frame takes two.
  start({"--audio-room", "4096"});
  // 4000 frames/s: 8 slots per ms leave the FIFO.
  ASSERT_EQ(request(AUDIO_CMD_BEGIN, audioBegin(4000), 100).err, OK);
  answer_t r = request(AUDIO_CMD_READY, {}, 100);
  ASSERT_EQ(r.err, OK);
  ASSERT_EQ(r.data.size(), 4u);
  EXPECT_EQ(leGet32(r.data, 0), 4096u);

  // Fill it nearly full with blocks within the reported room.
  for (int i = 0; i < 8; i++)
  {
    // Eight blocks of 500 slots fill 4000 of the 4096. The position word grows by the 1000 sample
    // bytes of a block: 2024, 3024 and so on up to 9024.
    ASSERT_EQ(request(AUDIO_CMD_WRITE, audioBlock(1024 + 1000 * (i + 1), 250, 0), 50).err, OK);
  }
  uint32_t full = leGet32(request(AUDIO_CMD_READY, {}, 100).data, 0);
  // The room is 96 plus what has drained. The bound of 1096 leaves 1000 slots, or 125 ms at 8
  // slots per ms, for sending the blocks.
  EXPECT_LT(full, 4096u - 3000u);  // 4000 slots went in, far fewer drained

  usleep(150 * 1000);
  uint32_t later = leGet32(request(AUDIO_CMD_READY, {}, 100).data, 0);
  // Half the expected drain is enough to pass, so an inexact clock does not fail the test.
  EXPECT_GE(later, full + 600);  // about 1200 slots drain in 150 ms
  EXPECT_LE(later, 4096u);

  // Stop feeding: the FIFO runs dry, which counts one underrun.
  usleep(700 * 1000);
  // 4000 slots last 500 ms and more than 850 ms have gone by, so the whole room is free again and
  // stays capped at 4096.
  EXPECT_EQ(leGet32(request(AUDIO_CMD_READY, {}, 100).data, 0), 4096u);
  EXPECT_EQ(request(AUDIO_CMD_END, {}, 100).err, OK);
  stop();
  // The FIFO stays dry for some hundred milliseconds, yet running dry counts once, not once per
  // request or tick.
  EXPECT_EQ(devsimCount(summary, "underruns"), 1);
  EXPECT_EQ(devsimCount(summary, "violations"), 0);
  EXPECT_EQ(devsimCount(summary, "cmd 0x0024"), 8);
  EXPECT_EQ(devsimCount(summary, "cmd 0x0023"), 4);
}

// A sound DMA hands room back half its buffer at a time: nothing until the
// first half has played, then 2048 slots at once.
TEST_P(DevsimTest, AudioRoomComesBackInSteps)
{
  start({"--audio-room", "4096", "--drain-steps", "half"});
  // 4000 frames/s: 8 slots per ms play, a half of 2048 slots in 256 ms.
  ASSERT_EQ(request(AUDIO_CMD_BEGIN, audioBegin(4000), 100).err, OK);
  EXPECT_EQ(leGet32(request(AUDIO_CMD_READY, {}, 100).data, 0), 4096u);
  for (int i = 0; i < 8; i++)
  {
    ASSERT_EQ(request(AUDIO_CMD_WRITE, audioBlock(1024 + 1000 * (i + 1), 250, 0), 50).err, OK);
  }
  // 4096 - 4000 leaves 96. The value can be exact here because slots already played are not given
  // back before a half is complete.
  EXPECT_EQ(leGet32(request(AUDIO_CMD_READY, {}, 100).data, 0), 96u);
  usleep(100 * 1000);
  EXPECT_EQ(leGet32(request(AUDIO_CMD_READY, {}, 100).data, 0), 96u);  // played, not yet handed back
  // Past the first half, and past the end of what was sent: the second
  // half never completes, and the FIFO has run dry once.
  usleep(500 * 1000);
  // The second half would end at slot 4096 and only 4000 were sent, so 2048 slots came back and no
  // more.
  EXPECT_EQ(leGet32(request(AUDIO_CMD_READY, {}, 100).data, 0), 96u + 2048u);
  EXPECT_EQ(request(AUDIO_CMD_END, {}, 100).err, OK);
  stop();
  EXPECT_EQ(devsimCount(summary, "underruns"), 1);
  EXPECT_EQ(devsimCount(summary, "violations"), 0);
}

TEST_P(DevsimTest, AudioFixedRoomViolationsAndRecording)
{
  std::string wav = tempDir() + "/rec-" + linkName(GetParam()) + ".wav";
  std::string log = tempDir() + "/rec-" + linkName(GetParam()) + ".log";
  // With a fixed room the READY answer stays at 1000 whatever was written, so the tool's side must
  // keep count. The record log gets a line for each request it covers, in order of arrival.
  start({"--audio-room-fixed", "1000", "--record", wav, "--record-log", log});

  ASSERT_EQ(request(AUDIO_CMD_BEGIN, audioBegin(1000), 100).err, OK);
  // Idle after the announcement is no underrun: nothing was under way. The
  // slow rate keeps the FIFO from running dry between the blocks below.
  usleep(100 * 1000);
  EXPECT_EQ(leGet32(request(AUDIO_CMD_READY, {}, 100).data, 0), 1000u);
  EXPECT_EQ(request(AUDIO_CMD_WRITE, audioBlock(2024, 250, 0), 50).err, OK);
  // This block brings the total since READY to 1000 slots, exactly the room reported, which is
  // still allowed.
  EXPECT_EQ(request(AUDIO_CMD_WRITE, audioBlock(3024, 250, 500), 50).err, OK);
  EXPECT_EQ(request(AUDIO_CMD_WRITE, audioBlock(3028, 1, 1000), 50).err, OK);  // beyond the room: violation

  // Asking again opens a new allowance: the 200 slots sent next are no violation, though 1002 went
  // in before.
  EXPECT_EQ(leGet32(request(AUDIO_CMD_READY, {}, 100).data, 0), 1000u);
  // Unanswered blocks: the next answer is READY's own.
  bytes_t nr = audioBlock(4028, 100, 1002);
  ASSERT_TRUE(cmdSendCmd(&cmd, AUDIO_CMD_WRITE_NO_RESP, nr.data(), (uint32_t)nr.size()));
  answer_t r = request(AUDIO_CMD_READY, {}, 100);
  EXPECT_EQ(r.err, OK);
  EXPECT_EQ(r.data.size(), 4u);
  // Three bytes are refused, and neither the log nor the recording below shows a trace of them.
  EXPECT_EQ(request(AUDIO_CMD_WRITE, bytes_t{1, 2, 3}, 50).err, ERR_BOOT_BUF_OVF);  // no whole position word
  EXPECT_EQ(request(AUDIO_CMD_END, {}, 100).err, OK);
  stop();

  EXPECT_EQ(devsimCount(summary, "violations"), 1);
  EXPECT_EQ(devsimCount(summary, "underruns"), 0);
  EXPECT_EQ(devsimCount(summary, "cmd 0x0025"), 1);
  // BEGIN logs the file size and the rate, READY the room it reported, and the two write commands
  // the position and the number of frames.
  EXPECT_EQ(readFile(log), "0x0021 100000 1000\n0x0023 1000\n0x0024 2024 250\n0x0024 3024 250\n0x0024 3028 1\n"
                           "0x0023 1000\n0x0025 4028 100\n0x0023 1000\n");

  std::string    w      = readFile(wav);
  // The block beyond the room is recorded too: 601 frames of 4 bytes make 2404, and the 44-byte
  // header brings the file to 2448.
  const uint32_t frames = 250 + 250 + 1 + 100;
  ASSERT_EQ(w.size(), 44u + frames * 4);
  bytes_t hdr(w.begin(), w.begin() + 44);
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
  // Offsets of the standard 44-byte WAV header: channels at 22, sample rate at 24, bits per sample
  // at 34 and the length of the sample data at 40.
  EXPECT_EQ(leGet32(hdr, 24), 1000u);
  EXPECT_EQ(hdr[22], 2);
  EXPECT_EQ(hdr[34], 16);
  EXPECT_EQ(leGet32(hdr, 40), frames * 4);
  // Samples count up 0..1001 across the blocks, then 1002.. of the last one.
  for (uint32_t i = 0; i < frames * 2; i++)
  {
    // The blocks started at samples 0, 500, 1000 and 1002, so in an unbroken recording the value
    // equals the index. A lost, repeated or swapped block shows at its first wrong sample.
    int16_t s;
    memcpy(&s, &w[44 + i * 2], 2);
    ASSERT_EQ(s, (int16_t)i) << "sample " << i;
  }
}

// ---- misbehaviour on purpose ---------------------------------------------------

typedef struct
{
  uint16_t code;
  // Kept short, mostly 100 or 150 ms, where a time-out is expected, because the test waits it out
  // in full.
  uint32_t timeout;
  // The code request() should give back: the board's own, or the link's for an answer that was
  // lost or damaged.
  uint16_t err;
} fault_step_t;

typedef struct
{
  const char               *name;
  std::vector<std::string>  args;
  // Run in order against one simulator, since the schedules count requests. With "--drop-every
  // 2:0" the VERSION request in between does not move the count of INFO requests.
  std::vector<fault_step_t> steps;
  int                       exit_status;  // -1: runs until stopped; -2: same, request count not fixed
} fault_case_t;

// Each case starts a simulator with one fault option and checks what the link makes of it, then
// how the process ended. A case also holds steps the fault must leave alone, to show that it hits
// the chosen request.
TEST_P(DevsimTest, FaultSchedules)
{
  const uint16_t INFO = BOOT_CMD_INFO, VER = BOOT_CMD_VERSION, VERIFY = BOOT_CMD_FW_VERIFY;
  const uint16_t TO = ERR_CMD_RX_TIMEOUT;
  // clang-format off
  const std::vector<fault_case_t> cases = {
    {"fail the first two", {"--fail", "0x0A:0x11:2"}, {{VERIFY, 500, 0x11}, {VERIFY, 500, 0x11}, {VERIFY, 500, ERR_BOOT_INVALID_FW}}, -1},
    {"fail always", {"--fail", "0:0x0B"}, {{INFO, 500, 0x0B}, {INFO, 500, 0x0B}, {INFO, 500, 0x0B}, {VER, 500, OK}}, -1},
    {"fail any command once", {"--fail", "*:0x05:1"}, {{VER, 500, 0x05}, {INFO, 500, OK}}, -1},
    {"drop the second answer", {"--drop-answer", "2"}, {{INFO, 500, OK}, {INFO, 150, TO}, {INFO, 500, OK}}, -1},
    {"drop every second answer to INFO", {"--drop-every", "2:0"},
     {{INFO, 500, OK}, {INFO, 150, TO}, {VER, 500, OK}, {INFO, 500, OK}, {INFO, 150, TO}}, -1},
    {"drop the first request", {"--drop-request", "1"}, {{INFO, 150, TO}, {INFO, 500, OK}}, -1},
    {"corrupt the first answer", {"--corrupt", "0:1"}, {{INFO, 500, ERR_CMD_CHECKSUM}, {INFO, 500, OK}}, -1},
    {"corrupt always", {"--corrupt", "1"}, {{VER, 500, ERR_CMD_CHECKSUM}, {VER, 500, ERR_CMD_CHECKSUM}, {INFO, 500, OK}}, -1},
    {"over-long announcement", {"--overlong", "1:1"}, {{VER, 500, ERR_CMD_MAX_LENGTH}, {VER, 500, OK}}, -1},
    // The late answer to INFO ends the wait for VER (the link takes the
    // first packet); VER itself may still be queued when the test stops.
    {"answer later than the time-out", {"--delay-ms", "300:0"}, {{INFO, 100, TO}, {VER, 1500, OK}}, -2},
    // Only the second INFO is held: the first and the third come at once.
    {"answer late once", {"--delay-ms", "300:0@2:1"}, {{INFO, 150, OK}, {INFO, 100, TO}, {VER, 1000, 0}, {INFO, 150, OK}}, -2},
    {"gap inside an answer below 100 ms", {"--split-gap-ms", "20"}, {{INFO, 1000, OK}, {VER, 1000, OK}}, -1},
    {"gap inside an answer above 100 ms", {"--split-gap-ms", "180:0"}, {{INFO, 600, TO}, {VER, 1000, OK}}, -1},
    {"a refused unanswered block stays unanswered", {"--fail", "0x25:0x0E"},
     {{AUDIO_CMD_WRITE_NO_RESP, 150, TO}, {INFO, 500, OK}}, -1},
    {"silent after two", {"--silent-after", "2"}, {{INFO, 500, OK}, {VER, 500, OK}, {INFO, 150, TO}}, -1},
    {"exit after two", {"--exit-after", "2"}, {{INFO, 500, OK}, {VER, 500, OK}}, 0},
    {"request cap", {"--max-requests", "2"}, {{INFO, 500, OK}, {INFO, 500, OK}, {INFO, 150, TO}}, 3},
  };
  // clang-format on

  for (const fault_case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    start(c.args);
    for (size_t i = 0; i < c.steps.size(); i++)
    {
      EXPECT_EQ(request(c.steps[i].code, {}, c.steps[i].timeout).err, c.steps[i].err) << "step " << i;
    }
    testPortClose();
    // A simulator meant to end on its own is waited for and not signalled, so a missing exit shows
    // up here. The others are stopped and must then report status 0.
    std::string err = c.exit_status < 0 ? devsimStop(&sim) : devsimWait(&sim, 3000);
    EXPECT_EQ(sim.status, c.exit_status < 0 ? 0 : c.exit_status) << err;
    // The capped run is left out as well: its third step is sent after the cap of two was reached.
    if (c.exit_status == -1 || c.exit_status == 0)
    {
      EXPECT_EQ(devsimCount(err, "requests"), (long)c.steps.size()) << err;
    }
  }
}

// Packets out of turn: each arrives in the same write as the answer it goes
// ahead of, so a tool meets it while waiting for that answer.
TEST_P(DevsimTest, StrayPacketsAndAnswersThatDoNotEcho)
{
  // clang-format off
  struct
  {
    const char              *name;
    std::vector<std::string> args;
    // Each entry pairs with the one at the same index in packets, so both lists must have the same
    // length.
    std::vector<uint16_t>    requests;
    std::vector<std::string> packets;  // after each request
  } cases[] = {
    {"a held answer comes ahead of the next one", {"--hold-answer", "0:1"},
     {BOOT_CMD_INFO, BOOT_CMD_VERSION, BOOT_CMD_INFO}, {"", "1:0 1:1", "1:0"}},
    {"a duplicate comes again ahead of the next one", {"--duplicate", "1:1"},
     {BOOT_CMD_VERSION, BOOT_CMD_INFO, BOOT_CMD_VERSION}, {"1:1", "1:1 1:0", "1:1"}},
    {"log packets from the second request on", {"--log-packets", "*@2"},
     {BOOT_CMD_INFO, BOOT_CMD_VERSION, BOOT_CMD_INFO}, {"1:0", "3:1 1:1", "3:0 1:0"}},
    {"answers carry code 0", {"--answer-cmd", "0"}, {BOOT_CMD_VERSION, BOOT_CMD_FW_VERIFY}, {"1:0", "1:0"}},
    {"answers are events", {"--answer-type", "2"}, {BOOT_CMD_VERSION}, {"2:1"}},
    {"one answer of another type", {"--retype-answer", "1@2:2:1"},
     {BOOT_CMD_VERSION, BOOT_CMD_VERSION, BOOT_CMD_VERSION}, {"1:1", "2:1", "1:1"}},
  };
  // clang-format on
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    start(c.args);
    for (size_t i = 0; i < c.requests.size(); i++)
    {
      // A held answer shows as an empty string for its own request and as "1:0 1:1" for the next.
      // Both the order and the number of packets are compared.
      EXPECT_EQ(packetsAfter(c.requests[i]), c.packets[i]) << "request " << i;
    }
    stop();
    EXPECT_EQ(sim.status, 0) << summary;
  }
}

// After the first request the line fills with bytes that never start a
// packet, and nothing is answered any more.
TEST_P(DevsimTest, NoiseAfterKRequests)
{
  start({"--noise-after", "1"});
  // Noise is already arriving during this wait. It must not be taken for a packet, so the answer
  // to INFO remains the only entry.
  EXPECT_EQ(packetsAfter(BOOT_CMD_INFO, 1000), "1:0");
  bytes_t req = {};
  cmdSendCmd(&cmd, BOOT_CMD_VERSION, req.data(), 0);
  // From here the bytes are looked at raw: the test pulls into the link's own queue and does not
  // run the packet receiver, which would consume them.
  std::deque<uint8_t> &rx         = memLink()->rx;
  size_t               got        = 0;
  bool                 start_byte = false;
  for (unsigned t0 = nowMs(); nowMs() - t0 < 300;)
  {
    testPortPull(&rx, 10);
    // The queue is emptied at the end of each round, so no byte is counted twice.
    got += rx.size();
    for (uint8_t b : rx)
    {
      start_byte = start_byte || b == CMD_STX0;
    }
    rx.clear();
  }
  EXPECT_GT(got, 20000u) << "noise kept coming";
  EXPECT_FALSE(start_byte);
  stop();
  // The second request was received and counted, though no answer to it was sent.
  EXPECT_EQ(devsimCount(summary, "requests"), 2) << summary;
  EXPECT_EQ(devsimCount(summary, "answers"), 1) << summary;
}

// To the sender both faults look the same, a time-out on the write. Reading the flash afterwards
// tells whether the write was carried out.
TEST_P(DevsimTest, LostRequestAndLostAnswerDiffer)
{
  bytes_t data = {0x00, 0x11, 0x22, 0x33};
  struct
  {
    const char *fault;
    // The data starts with 0x00, so a completed write differs from the 0xFF of an erased byte.
    uint8_t     first_byte;  // what the area holds afterwards
  } cases[] = {
    {"--drop-request", 0xFF},  // never carried out
    {"--drop-answer", 0x00},   // carried out, answer lost
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.fault);
    // The fault is tied to the first request with code 0x08, the write, so the read that follows
    // is answered normally.
    start({"--flash-size", "4096", c.fault, "1:0x08"});
    EXPECT_EQ(request(BOOT_CMD_FW_WRITE, join(u32le({16, 4}), data), 150).err, ERR_CMD_RX_TIMEOUT);
    answer_t r = request(BOOT_CMD_FW_READ, u32le({16, 4}));
    ASSERT_EQ(r.err, OK);
    EXPECT_EQ(r.data[0], c.first_byte);
    stop();
  }
}

TEST_P(DevsimTest, SlowBoardAndPacedLine)
{
  struct
  {
    std::vector<std::string> args;
    uint16_t                 code;
    bytes_t                  data;
    // A lower bound alone, set just below the computed time: a busy machine may take longer, but a
    // paced line must not be faster.
    unsigned                 at_least_ms;
  } cases[] = {
    {{"--answer-delay-ms", "60"}, BOOT_CMD_INFO, {}, 50},
    // The whole exchange is on the line: a 10-byte request and a 226-byte
    // answer at 960 bytes/s take 246 ms.
    {{"--pace-baud", "9600"}, BOOT_CMD_VERSION, {}, 245},
    // A 1018-byte request and a 10-byte answer at 1920 bytes/s: 535 ms.
    {{"--pace-baud", "19200"}, BOOT_CMD_FW_WRITE, join(u32le({0, 1000}), bytes_t(1000, 0x5A)), 534},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    start(c.args);
    // The generous time-out keeps the slow answers from ending as ERR_CMD_RX_TIMEOUT.
    answer_t a = request(c.code, c.data, 3000);
    EXPECT_EQ(a.err, OK);
    EXPECT_GE(a.ms, c.at_least_ms);
    stop();
  }
}

TEST_P(DevsimTest, SurvivesMalformedRequests)
{
  start({"-v"});
  // Sent raw through the port, because the link would build only well-formed packets. A valid INFO
  // request ends in 0x01, where the second entry has 0x55.
  const bytes_t junk[] = {
    {0xFF, 0x00, 0x13, 0x02, 0x44},
    {0x02, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x55},        // bad checksum
    {0x02, 0xFD, 0x00, 0x08, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x02},  // length 65535
    {0x02, 0xFD, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFD},        // a ping, not a command
  };
  for (const bytes_t &j : junk)
  {
    bytes_t b = j;
    ASSERT_EQ(testPortSend(b.data(), (uint32_t)b.size()), b.size());
    usleep(120 * 1000);  // past the gap that drops a partial packet
  }
  if (GetParam() == DEVSIM_UDP)
  {
    // A datagram holds one packet: a truncated one does not eat the next.
    bytes_t cut = {0x02, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(testPortSend(cut.data(), (uint32_t)cut.size()), cut.size());
    // Sent at once, without the pause used above, so the answer shows that the nine bytes of the
    // cut packet were dropped with their datagram.
    EXPECT_EQ(request(BOOT_CMD_VERSION).err, OK);
  }
  // Short requests for commands with a layout.
  EXPECT_EQ(request(BOOT_CMD_FW_ERASE, {1, 2}).err, ERR_BOOT_BUF_OVF);
  EXPECT_EQ(request(BOOT_CMD_FW_WRITE, {1}).err, ERR_BOOT_BUF_OVF);
  // Refused for its size with ERR_BOOT_BUF_OVF, not with the range error.
  EXPECT_EQ(request(BOOT_CMD_FW_READ, u32le({0, 4096})).err, ERR_BOOT_BUF_OVF);
  EXPECT_EQ(request(AUDIO_CMD_BEGIN, {1, 2, 3}).err, ERR_BOOT_BUF_OVF);
  EXPECT_EQ(request(BOOT_CMD_INFO).err, OK);
  stop();
  EXPECT_EQ(sim.status, 0);
  // The same on both links: the cut datagram sent over UDP does not add to it.
  EXPECT_EQ(devsimCount(summary, "bad packets"), 2);
  // The five requests below the junk, and over UDP the VERSION request after the cut datagram. The
  // malformed packets and the ping are not counted.
  EXPECT_EQ(devsimCount(summary, "requests"), GetParam() == DEVSIM_UDP ? 6 : 5);
  EXPECT_NE(summary.find("rx cmd 0x0000 len 0"), std::string::npos);
  EXPECT_NE(summary.find("tx cmd 0x0000 err 0x0000 len 4"), std::string::npos);
}

// ---- transport specifics ---------------------------------------------------------

TEST_P(DevsimTest, PortCanBeClosedAndOpenedAgain)
{
  if (GetParam() != DEVSIM_PTY)
  {
    GTEST_SKIP() << "reopening concerns the serial line";
  }
  start({});
  for (int round = 0; round < 3; round++)
  {
    EXPECT_EQ(request(BOOT_CMD_INFO).err, OK) << "round " << round;
    testPortClose();
    // Leaves the line closed for a moment, so the simulator has to live through a time with nobody
    // at the other end.
    usleep(30 * 1000);
    // The link itself stays open across the rounds: its hooks look up tport at each call, so they
    // pick up the new descriptor.
    ASSERT_TRUE(testPortOpen(sim, GetParam()));
  }
  stop();
  EXPECT_EQ(sim.status, 0);
  EXPECT_EQ(devsimCount(summary, "requests"), 3);
}

TEST_P(DevsimTest, UdpAnswersInSmallDatagramsToEachSender)
{
  if (GetParam() != DEVSIM_UDP)
  {
    GTEST_SKIP() << "datagrams concern UDP";
  }
  start({"--flash-size", "4096"});
  // A second client: each one must get its own answers.
  int                other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in self  = {};
  self.sin_family          = AF_INET;
  self.sin_addr.s_addr     = htonl(INADDR_LOOPBACK);
  // Bound to a port of its own, which is the one thing that sets this client apart from the
  // fixture's socket.
  ASSERT_EQ(bind(other, (struct sockaddr *)&self, sizeof(self)), 0);

  for (int fd : {other, tport.fd})
  {
    // The request goes out from this socket.
    bytes_t wire = wirePacket(PKT_TYPE_CMD, BOOT_CMD_FW_READ, 0, u32le({0, 2048}));
    ASSERT_EQ(sendto(fd, wire.data(), wire.size(), 0, (struct sockaddr *)&tport.peer, sizeof(tport.peer)),
              (ssize_t)wire.size());

    bytes_t all;
    size_t  biggest = 0;
    // 2048 data bytes plus 9 bytes in front and a checksum behind make 2058.
    while (all.size() < 2058)
    {
      struct pollfd pfd = {fd, POLLIN, 0};
      // A time-out here means that part of the answer was lost or went to the other client.
      ASSERT_GT(poll(&pfd, 1, 2000), 0) << "answer incomplete after " << all.size() << " bytes";
      uint8_t buf[4096];
      ssize_t got = recv(fd, buf, sizeof(buf), 0);
      ASSERT_GT(got, 0);
      biggest = std::max(biggest, (size_t)got);
      all.insert(all.end(), buf, buf + got);
    }
    EXPECT_EQ(all.size(), 2058u);
    // At 512 bytes or fewer, the answer needs at least five datagrams, since four carry no more
    // than 2048.
    EXPECT_LE(biggest, 512u);
    EXPECT_EQ(all[3], BOOT_CMD_FW_READ);
    // The data starts at offset 9, and the area has not been written, so it reads as erased.
    EXPECT_EQ(all[9], 0xFF);
    uint8_t total = 0;
    for (uint8_t b : all)
      total += b;
    // The checksum byte is chosen so that the whole packet, start bytes included, adds up to 0
    // modulo 256.
    EXPECT_EQ(total, 0);
  }
  close(other);
}

// ---- ending ----------------------------------------------------------------------

TEST_P(DevsimTest, SignalsEndItCleanlyWithItsFiles)
{
  for (int sig : {SIGINT, SIGTERM})
  {
    SCOPED_TRACE(sig);
    std::string out = tempDir() + "/sig-" + std::to_string(sig) + "-" + linkName(GetParam()) + ".bin";
    start({"--flash-size", "1024", "--flash-out", out});
    // Needs no erase first, because the area starts out blank.
    ASSERT_EQ(request(BOOT_CMD_FW_WRITE, join(u32le({3, 2}), {0x42, 0x24})).err, OK);
    testPortClose();
    // The signal is sent directly and not through devsimStop, so that both SIGINT and SIGTERM are
    // put to the test.
    procSignal(&sim.proc, sig);
    std::string err = devsimWait(&sim, 3000);
    EXPECT_EQ(sim.status, 0);
    EXPECT_EQ(devsimCount(err, "requests"), 1);
    std::string flash = readFile(out);
    ASSERT_EQ(flash.size(), 1024u);
    // Shows bytes 2 to 5: the two written ones with an untouched neighbour on either side.
    EXPECT_EQ(flash.substr(2, 4), std::string("\xFF\x42\x24\xFF", 4));
  }
}

// The roles are reversed here: the test makes the pty and keeps the master, and the simulator is
// given the slave's name as if it were a serial port.
TEST(DevsimTty, EndsWhenTheLineGoesAway)
{
  int  master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  // Leaves the simulator as the one holder of the slave side once it has opened it by name.
  close(slave);
  fcntl(master, F_SETFD, FD_CLOEXEC);  // the child must not keep the line up

  proc_t      p;
  proc_opts_t opts;
  opts.stdin_null = true;
  ASSERT_TRUE(procStart(&p, {devsimPath(), "--tty", name, "--baud", "19200"}, opts));
  std::string first;
  ASSERT_TRUE(procReadLine(&p, &first, 5000));
  EXPECT_EQ(first, name);

  // The simulator is on the slave side here: a request from the master end.
  const uint8_t info[] = {0x02, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  ASSERT_EQ(write(master, info, sizeof(info)), (ssize_t)sizeof(info));
  uint8_t buf[64];
  size_t  got = 0;
  // The answer to INFO is 10 bytes of framing and a 4-byte word, and it may arrive in several
  // reads.
  while (got < 14)
  {
    struct pollfd pfd = {master, POLLIN, 0};
    ASSERT_GT(poll(&pfd, 1, 2000), 0);
    ssize_t n = read(master, buf + got, sizeof(buf) - got);
    ASSERT_GT(n, 0);
    got += (size_t)n;
  }
  EXPECT_EQ(buf[2], PKT_TYPE_RESP);
  // The low byte of the length field, matching the four data bytes.
  EXPECT_EQ(buf[7], 4);

  close(master);  // hang-up of the line it was given: end of input
  proc_result_t r = procWait(&p, 3000);
  // The simulator must end by itself with status 0: a line that goes away counts as a normal end,
  // and its summary is still written.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(devsimCount(r.err, "requests"), 1);
}

TEST(DevsimOptions, HelpAndBadOptions)
{
  proc_result_t help = procRun({devsimPath(), "--help"}, 3000);
  EXPECT_EQ(help.status, 0);
  for (const char *opt : {"--pty", "--udp", "--fail", "--drop-every", "--corrupt", "--overlong", "--split-gap-ms",
                          "--silent-after", "--exit-after", "--max-requests", "--pace-baud", "--record-log", "--drain-steps",
                          "--hold-answer", "--duplicate", "--log-packets", "--answer-type", "--answer-cmd",
                          "--noise-after", "--max-block"})
  {
    EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
  }
  // clang-format off
  const std::vector<std::vector<std::string>> bad = {
    {"--fail", "8"}, {"--fail", "8:x"}, {"--drop-every", "0"}, {"--corrupt", "0x10000"},
    {"--udp", "127.0.0.1"}, {"--udp", "nowhere:1"}, {"--pty", "--udp", "127.0.0.1:0"}, {"--mode", "abc"}, {"--bogus"},
    {"--duplicate", "x"}, {"--log-packets", "1:2:3"}, {"--answer-type", "256"}, {"--answer-cmd", "0x10000"},
    {"--noise-after", "-"}, {"--drain-steps", "1/2"}, {"--retype-answer", "1"}, {"--retype-answer", "1:256"},
    {"--max-block", "0"}, {"--max-block", "256:loud"}, {"--max-block", "x"},
  };
  // clang-format on
  for (const auto &args : bad)
  {
    std::vector<std::string> argv = {devsimPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_result_t r = procRun(argv, 3000);
    EXPECT_EQ(r.status, 1) << args[0];
    // The simulator's first line on standard output is its endpoint, so a refused command line
    // must print nothing there that a caller could take for one.
    EXPECT_TRUE(r.out.empty()) << args[0];
  }
}
