// The interpreter driven for real: serial channel 1 on a pseudo-terminal,
// key bytes written to the master side, the echo read back from it.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <stddef.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "test_clock.h"
#include "uart.h"

namespace {

// Keys as a terminal sends them (ESC [ code) and as the console does (0x00 code).
const std::string LEFT   = "\x1b[K";
const std::string RIGHT  = "\x1b[M";
const std::string UP     = "\x1b[H";
const std::string DOWN   = "\x1b[P";
// HOME and END have a trailing "~" that the interpreter must swallow, or it would land in the line
// as a character.
const std::string HOME   = "\x1b[1~";
const std::string END    = "\x1b[4~";
// The explicit length is needed because a plain C string would end at the leading zero byte.
const std::string C_LEFT = std::string("\0K", 2);
const std::string C_DOWN = std::string("\0P", 2);
// Built from two pieces because "\01~" in one literal would read the 1 as part of an octal escape.
const std::string C_HOME = std::string(1, '\0') + "1~";
const std::string BACK   = "\b";
// In this interpreter 0x7F removes the character at the cursor, and 0x08 the one before it.
const std::string DEL    = "\x7f";
const std::string ENTER  = "\r";

// Closes each ENTER. A line with a word in it sends "\r\n" and the command's output first, while
// an empty or blank line sends only this.
const std::string PROMPT = "\n\rcli# ";

// Builds a terminal sequence with a count: esc(3, 'D') is ESC [3D, three columns left. 'C' moves
// right and 'P' deletes characters at the cursor.
std::string esc(int n, char c)
{
  return "\x1B[" + std::to_string(n) + c;
}

// Echo of a character typed inside the line: insert mode on, the character, insert mode off, so
// the terminal itself shifts the rest. At the end of the line the echo is the bare character.
std::string insertEcho(char c)
{
  return std::string("\x1B[4h") + c + "\x1B[4l";
}

// Steps back, blanks the character and steps back again, then deletes one cell so the rest of the
// line closes up.
const std::string BACK_ECHO = "\b \b\x1B[1P";
const std::string DEL_ECHO  = "\x1B[1P";

// Readable form of control bytes for failure messages.
std::string show(const std::string &s)
{
  std::string out;
  // Room for a backslash, an x, two digits and the terminator.
  char        hex[8];

  // Unsigned, so that a byte such as 0xC3 prints as \xC3 and not as a sign-extended number.
  for (unsigned char c : s)
  {
    // The backslash is escaped too, so that a typed one cannot be mistaken for the start of an
    // escape.
    if (c >= 0x20 && c < 0x7F && c != '\\')
    {
      out += (char)c;
    }
    else
    {
      snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// Handlers the tests register.
void testEcho(cli_args_t *args)
{
  for (int i = 0; i < args->argc; i++)
  {
    // The brackets make argument borders visible: "a b" prints <a><b>, and the command's own name
    // is not among the arguments.
    cliPrintf("<%s>", args->argv[i]);
  }
}

// Reads arguments 0 to 3 with one accessor each, then asks each accessor for index 9, which no
// test supplies, to show what a missing argument yields.
void testAccessors(cli_args_t *args)
{
  char *str = args->getStr(2);

  cliPrintf("%d %.3f %s %d | %d %.3f %s %d", (int)args->getData(0), (double)args->getFloat(1),
            str ? str : "(null)", args->isStr(3, "Yes") ? 1 : 0, (int)args->getData(9),
            (double)args->getFloat(9), args->getStr(9) ? "str" : "(null)",
            args->isStr(9, "") ? 1 : 0);
}

// The table outlives cliInit, so the tests' commands go in once per process.
void registerTestCommands(void)
{
  // The fixture runs this for every test, but a second round would add the same names to a table
  // that still holds them.
  static bool done = false;

  if (done)
  {
    return;
  }
  done = true;
  cliAdd("md", cliMemoryDump);
  cliAdd("cmd", cliCmd);
  cliAdd("echo", testEcho);
  cliAdd("acc", testAccessors);
  // Longer than the 15 characters a name can keep, so it is stored as LONGCOMMANDNAME.
  cliAdd("longcommandname_extra", testEcho);
}

// HELP comes first because cliInit adds it; the others follow in the order of
// registerTestCommands. A change there must be made here too.
const std::string HELP_LIST =
  "\r\n"
  "---------- cmd list ---------\r\n"
  "HELP\r\nMD\r\nCMD\r\nECHO\r\nACC\r\nLONGCOMMANDNAME\r\n"
  "-----------------------------\r\n";

// Memory below 4 GiB, so that its address is one the dump can be given.
uint8_t *mapLow(size_t len)
{
  // Stays under the sanitizer's shadow, which starts at 0x7FFF8000.
  for (uintptr_t hint = 0x10000000; hint < 0x70000000; hint += 0x01000000)
  {
    // MAP_FIXED_NOREPLACE fails on an occupied range, where plain MAP_FIXED would silently replace
    // what is mapped there.
    void *p = mmap((void *)hint, len, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED)
    {
      continue;
    }
    // A kernel that does not know the flag takes the address as a mere hint and may map elsewhere;
    // such a mapping is released and the next address tried.
    if ((uintptr_t)p == hint)
    {
      return (uint8_t *)p;
    }
    munmap(p, len);
  }
  return nullptr;
}

// Prints the low 32 bits in the form the dump uses for its addresses.
std::string hex32(uintptr_t v)
{
  char buf[16];
  snprintf(buf, sizeof(buf), "0x%08X", (unsigned)v);
  return buf;
}

// Gives each test a fresh pseudo-terminal. The test acts as the terminal on master_fd, while the
// interpreter opens the slave by name as its serial port.
class CliTest : public ::testing::Test
{
 protected:
  int  master_fd       = -1;
  // Held open beside the interpreter's own descriptor, to count unread input and to keep the slave
  // side alive when the interpreter closes its port.
  int  slave_fd        = -1;
  char slave_name[256] = {};

  void SetUp() override
  {
    ASSERT_EQ(openpty(&master_fd, &slave_fd, slave_name, nullptr, nullptr), 0) << strerror(errno);
    // Keeps the descriptors out of programs started by exec, such as the child of a threadsafe
    // death test.
    fcntl(master_fd, F_SETFD, FD_CLOEXEC);
    fcntl(slave_fd, F_SETFD, FD_CLOEXEC);
    // The name must be set before cliOpen, which opens the port by it.
    uartSetPortName(_DEF_UART2, slave_name);
    cliInit();
    registerTestCommands();
    ASSERT_TRUE(cliOpen(_DEF_UART2, 115200));
  }

  void TearDown() override
  {
    // The log and the port are closed first, while the pseudo-terminal behind them still exists.
    cliLogClose();
    uartClose(_DEF_UART2);
    close(master_fd);
    close(slave_fd);
  }

  int pendingInput(void)
  {
    // Stays 0 if the ioctl fails. The count covers bytes that reached the slave and that nobody
    // has read, whichever descriptor would read them.
    int n = 0;
    ioctl(slave_fd, FIONREAD, &n);
    return n;
  }

  // Writes the keys, then steps the interpreter until every one is handled.
  void type(const std::string &keys)
  {
    size_t   done     = 0;
    unsigned deadline = nowMs() + 3000;

    while (done < keys.size())
    {
      // A write may take only part of the keys, so the loop goes on from where it stopped.
      ssize_t n = write(master_fd, keys.data() + done, keys.size() - done);
      ASSERT_GT(n, 0) << strerror(errno);
      done += (size_t)n;
    }
    // The line discipline hands the bytes over asynchronously.
    while (pendingInput() < (int)keys.size() && nowMs() < deadline)
    {
      usleep(200);
    }
    while (pendingInput() > 0 && nowMs() < deadline)
    {
      // A command runs inside cliMain, so this step can last as long as its handler does.
      cliMain();
    }
    // A driver that reads ahead holds at most what was written.
    for (size_t i = 0; i < keys.size(); i++)
    {
      cliMain();
    }
    // An assertion in a helper leaves only the helper; the calling test goes on and reports its
    // own mismatch too.
    ASSERT_EQ(pendingInput(), 0) << "keys not consumed";
  }

  // Reads what the interpreter wrote: at least want bytes (waiting up to
  // 3 s), then whatever else arrives within a short quiet time.
  std::string output(size_t want)
  {
    std::string out;
    unsigned    deadline = nowMs() + 3000;
    char        buf[512];

    for (;;)
    {
      // Short of want, the wait is what remains of the 3 s; after that, 30 ms of quiet ends the
      // read. Surplus bytes are thus collected and show up as a mismatch, and output(0) can prove
      // that nothing was sent.
      int           timeout = out.size() < want ? (int)(deadline - nowMs()) : 30;
      struct pollfd pfd     = {master_fd, POLLIN, 0};

      // The test for zero or less comes before poll because a negative time-out would make poll
      // wait for ever. Past the deadline the unsigned difference turns negative in the cast.
      if (timeout <= 0 || poll(&pfd, 1, timeout) <= 0)
      {
        break;
      }
      ssize_t n = read(master_fd, buf, sizeof(buf));
      if (n <= 0)
      {
        break;
      }
      out.append(buf, (size_t)n);
      // Ends the read even when bytes keep coming without a pause.
      if (nowMs() >= deadline)
      {
        break;
      }
    }
    return out;
  }

  // Types keys and checks the bytes that come back, byte for byte.
  void expectEcho(const std::string &keys, const std::string &expected, const std::string &what)
  {
    type(keys);
    // The expected length is the number of bytes waited for, so a passing check costs only the
    // short quiet time.
    EXPECT_EQ(show(output(expected.size())), show(expected)) << what << ": keys " << show(keys);
  }
};

// ---------------------------------------------------------------- editing

struct edit_case_t
{
  const char *name;
  std::string keys;  // typed after "echo "
  std::string echo;  // what comes back for them
  std::string args;  // what the echo command prints for the line
};

TEST_F(CliTest, EditingKeysEchoAndChangeTheLine)
{
  // In the BACK case LEFT puts the cursor between b and c, BACK removes b, and z goes in before c:
  // <azc>. In the HOME cases the line is "echo ab", 7 characters, so HOME moves 7 columns left and
  // END 7 right.
  const std::vector<edit_case_t> cases = {
    {"plain text", "abc", "abc", "<abc>"},
    {"insert in the middle; cursor stays after the insert",
     "ab" + LEFT + "x" + "y", "ab" + esc(1, 'D') + insertEcho('x') + insertEcho('y'), "<axyb>"},
    {"BACK in the middle; cursor after a",
     "abc" + LEFT + BACK + "z", "abc" + esc(1, 'D') + BACK_ECHO + insertEcho('z'), "<azc>"},
    {"DEL in the middle; cursor stays, now at the end",
     "abc" + LEFT + DEL + "z", "abc" + esc(1, 'D') + DEL_ECHO + "z", "<abz>"},
    {"BACK at the end removes the last character", "abc" + BACK + BACK + "d",
     "abc" + BACK_ECHO + BACK_ECHO + "d", "<ad>"},
    {"DEL at the end does nothing", "ab" + DEL + "c", "abc", "<abc>"},
    {"RIGHT at the end does nothing", "ab" + RIGHT + "c", "abc", "<abc>"},
    {"LEFT then RIGHT", "ab" + LEFT + RIGHT + "c", "ab" + esc(1, 'D') + esc(1, 'C') + "c", "<abc>"},
    {"console form of LEFT", "ab" + C_LEFT + "x", "ab" + esc(1, 'D') + insertEcho('x'), "<axb>"},
    {"ESC [ D is no key: D is swallowed", "ab\x1b[Dc", "abc", "<abc>"},
    {"HOME and END, their trailing byte swallowed",
     "ab" + HOME + END + "c", "ab" + esc(7, 'D') + esc(7, 'C') + "c", "<abc>"},
    {"console form of HOME swallows one byte too",
     "ab" + C_HOME + END + "c", "ab" + esc(7, 'D') + esc(7, 'C') + "c", "<abc>"},
    {"ENTER inside a sequence runs nothing", "ab\x1b\rKx", "ab" + esc(1, 'D') + insertEcho('x'), "<axb>"},
    {"unknown code ends the sequence", "ab\x1b[Zc", "abc", "<abc>"},
    {"control and high bytes are characters", "a\x01\xC3\xA9", "a\x01\xC3\xA9", "<a\x01\xC3\xA9>"},
    {"tab separates arguments", "a\tb", "a\tb", "<a><b>"},
  };

  for (const edit_case_t &c : cases)
  {
    expectEcho("echo " + c.keys, "echo " + c.echo, c.name);
    // Running the line shows what the buffer holds; the echo alone would not reveal a line that
    // differs from the screen.
    expectEcho(ENTER, "\r\n" + c.args + PROMPT, c.name);
  }
}

TEST_F(CliTest, KeysThatDoNotFitPrintNothing)
{
  // HOME leaves the cursor at the start, where BACK and LEFT do nothing.
  expectEcho("ab" + HOME, "ab" + esc(2, 'D'), "HOME");
  // Nothing is expected, so the check waits out the quiet time and fails on a stray byte.
  expectEcho(BACK + LEFT + C_LEFT + HOME, "", "BACK, LEFT and HOME at the start");
  expectEcho(END + DEL + RIGHT + END, esc(2, 'C'), "END once, then DEL, RIGHT, END at the end");
}

TEST_F(CliTest, LineHoldsSixtyTwoCharacters)
{
  std::string body(57, 'x');  // "echo " and 57 characters fill the line

  expectEcho("echo " + body + "yz", "echo " + body, "the 63rd character and more are dropped");
  // LEFT works but q is dropped, which leaves the cursor before the last x for the next step.
  expectEcho(LEFT + "q", esc(1, 'D'), "no insert into a full line");
  expectEcho(BACK + "w", BACK_ECHO + insertEcho('w'), "room again after BACK");
  // Follows the edit: BACK took one of the 57 x, leaving 56. The w then went in after 55 of them,
  // with the last x behind it.
  body.erase(55, 1);
  expectEcho(ENTER, "\r\n<" + body.substr(0, 55) + "w" + body.substr(55) + ">" + PROMPT, "line run");
}

// ---------------------------------------------------------------- running

TEST_F(CliTest, LinesRunTheirCommand)
{
  // Command names match in either case, while arguments keep theirs. "longcommandnam", one letter
  // short, finds nothing, so the lookup takes whole names and not beginnings.
  const struct
  {
    std::string line;
    std::string out;  // after the echo of the line itself
  } cases[] = {
    {"help", "\r\n" + HELP_LIST + PROMPT},
    {"HeLp", "\r\n" + HELP_LIST + PROMPT},
    {"  echo   0x10  ", "\r\n<0x10>" + PROMPT},
    {"ECHO AbC dEf", "\r\n<AbC><dEf>" + PROMPT},
    {"nosuchcommand x", "\r\n" + PROMPT},
    {"", PROMPT},
    {"  \t ", PROMPT},
    // A first word of 16 characters or more is cut to 15 before the lookup.
    {"LongCommandNameIsCut z", "\r\n<z>" + PROMPT},
    {"longcommandnam z", "\r\n" + PROMPT},
    {"echo a b c d e f g h i j k l m n o p q r s t u v w x y z 1 2",
     "\r\n<a><b><c><d><e><f><g><h><i><j><k><l><m><n><o><p><q><r><s><t><u><v><w><x><y><z><1><2>" + PROMPT},
  };

  for (const auto &c : cases)
  {
    expectEcho(c.line + ENTER, c.line + c.out, c.line);
  }
}

TEST_F(CliTest, AccessorsReadTheArguments)
{
  // Numbers follow C notation: 010 is octal 8, "12abc" stops at 12, and 0xFFFFFFFF comes out as
  // -1. isStr heeds case, so "yes" is not "Yes". A missing argument yields 0, 0.000 or null, and
  // does not equal the empty string.
  const struct
  {
    std::string args;
    std::string out;
  } cases[] = {
    {"0x10 1.5 word Yes", "16 1.500 word 1 | 0 0.000 (null) 0"},
    {"010 -2.25 x yes", "8 -2.250 x 0 | 0 0.000 (null) 0"},
    {"12abc 3e1", "12 30.000 (null) 0 | 0 0.000 (null) 0"},
    {"0xFFFFFFFF", "-1 0.000 (null) 0 | 0 0.000 (null) 0"},
    {"", "0 0.000 (null) 0 | 0 0.000 (null) 0"},
  };

  for (const auto &c : cases)
  {
    std::string line = "acc " + c.args;
    expectEcho(line + ENTER, line + "\r\n" + c.out + PROMPT, line);
  }
}

// ---------------------------------------------------------------- history

TEST_F(CliTest, HistoryKeepsTheLastEightLines)
{
  // Ten lines into eight places: c0 and c1 are pushed out, and c2 is the oldest left.
  for (int i = 0; i < 10; i++)
  {
    std::string line = "c" + std::to_string(i);
    expectEcho(line + ENTER, line + "\r\n" + PROMPT, line);
  }

  // Newest first, down to the oldest kept, then around to the newest again.
  expectEcho(UP, "c9", "first UP");
  for (int i = 8; i >= 2; i--)
  {
    // Each recall wipes the two characters shown, moving 2 left and deleting 2, before it prints
    // the older line.
    expectEcho(UP, esc(2, 'D') + esc(2, 'P') + "c" + std::to_string(i), "UP");
  }
  expectEcho(UP, esc(2, 'D') + esc(2, 'P') + "c9", "UP wraps to the newest");
  expectEcho(DOWN, esc(2, 'D') + esc(2, 'P') + "c2", "DOWN wraps to the oldest");
  expectEcho(DOWN, esc(2, 'D') + esc(2, 'P') + "c3", "DOWN");
  expectEcho(ENTER, "\r\n" + PROMPT, "recalled line runs");
  // No erase comes first because the line was empty after ENTER.
  expectEcho(UP, "c3", "the recalled line entered again is the newest");
}

// Recall has to work from the cursor and the line length separately, and it must copy the stored
// line, not edit it in place.
TEST_F(CliTest, RecallErasesTheShownLineAndKeepsHistoryIntact)
{
  expectEcho("echo one" + ENTER, "echo one\r\n<one>" + PROMPT, "one");
  expectEcho("echo two" + ENTER, "echo two\r\n<two>" + PROMPT, "two");

  // The erase goes back by the cursor and deletes the whole count.
  expectEcho("abc" + LEFT + LEFT + UP, "abc" + esc(1, 'D') + esc(1, 'D') + esc(1, 'D') + esc(3, 'P') + "echo two",
             "UP over a typed line");
  expectEcho(BACK + BACK + BACK, BACK_ECHO + BACK_ECHO + BACK_ECHO, "edit the recalled line");
  // Three of the eight characters of "echo two" were removed, so five are left to erase.
  expectEcho(UP, esc(5, 'D') + esc(5, 'P') + "echo one", "UP");
  expectEcho(DOWN, esc(8, 'D') + esc(8, 'P') + "echo two", "the history slot was not edited");
  expectEcho(ENTER, "\r\n<two>" + PROMPT, "run");
  // ENTER puts the history position back past the newest line, so DOWN goes round to the oldest
  // and UP would start at the newest.
  expectEcho(DOWN, "echo one", "DOWN after ENTER wraps to the oldest");
}

TEST_F(CliTest, EmptyHistoryAndEmptyLines)
{
  expectEcho("ab" + UP + C_DOWN + DOWN + "c", "abc", "UP and DOWN with no history");
  // Four BACKs for three characters: the last one prints nothing. ENTER on the emptied line then
  // gives the prompt alone.
  expectEcho(BACK + BACK + BACK + BACK + ENTER, BACK_ECHO + BACK_ECHO + BACK_ECHO + PROMPT, "empty line");
  expectEcho(UP + DOWN, "", "an empty line is not stored");
  expectEcho(" " + ENTER, " " + PROMPT, "a blank line runs nothing");
  expectEcho(UP, " ", "but is stored");
}

// ---------------------------------------------------------------- memory dump

TEST_F(CliTest, MemoryDumpRows)
{
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  uint8_t     *mem  = mapLow(page);
  if (mem == nullptr)
  {
    GTEST_SKIP() << "no free page below 0x70000000 to map";
  }
  // Picked for the character column: 0x7F, 0x1F, 0x80 and 0x00 lie outside the printable range and
  // show as dots, while 0x7E and the space show as themselves.
  const uint8_t bytes[24] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L',
                             0x7F, 0x1F, 0x80, ' ', 0x00, 0x01, 0x02, 0x03, 0xFF, 0xFE, 0x7E, 0x20};
  memcpy(mem, bytes, sizeof(bytes));
  const uintptr_t a = (uintptr_t)mem;

  // Words are read low byte first, so 'A' 'B' 'C' 'D' appears as 0x44434241, while the character
  // column keeps memory order.
  const std::string row0      = " " + hex32(a) + ":  0x44434241 0x48474645 0x4C4B4A49 0x20801F7F  |ABCDEFGHIJKL... |\n   ";
  const std::string row1      = " " + hex32(a + 16) + ":  0x03020100 0x207EFEFF 0x00000000 0x00000000  |......~ ........|\n   ";
  // A new anonymous mapping is filled with zeros, so the memory behind the 24 copied bytes is
  // known as well.
  const std::string zero_row2 = " " + hex32(a + 32) + ":  0x00000000 0x00000000 0x00000000 0x00000000  |................|\n   ";
  const std::string zero_row3 = " " + hex32(a + 48) + ":  0x00000000 0x00000000 0x00000000 0x00000000  |................|\n   ";
  // A short last row has no character column and no line end.
  const std::string six = "\n   " + row0 + " " + hex32(a + 16) + ":  0x03020100 0x207EFEFF";

  // The size counts 32-bit words, four to a row: 6 gives one full row and two words, and no size
  // gives 16 words in four rows. 0, 0x80000000 and -1 print just the opening line break and
  // indent.
  const struct
  {
    std::string args;
    std::string out;
  } dumps[] = {
    {"", ">> md addr [size] \n"},
    {hex32(a) + " 6", six},
    {std::to_string(a) + " 0x6", six},
    {hex32(a) + " 8", "\n   " + row0 + row1},
    {hex32(a), "\n   " + row0 + row1 + zero_row2 + zero_row3},
    {hex32(a) + " 1", "\n    " + hex32(a) + ":  0x44434241"},
    // Unaligned addresses are read as given.
    {hex32(a + 1) + " 1", "\n    " + hex32(a + 1) + ":  0x45444342"},
    {hex32(a) + " 0", "\n   "},
    {hex32(a) + " 0x80000000", "\n   "},
    {hex32(a) + " -1", "\n   "},
  };

  for (const auto &d : dumps)
  {
    std::string line = "md " + d.args;
    expectEcho(line + ENTER, line + "\r\n" + d.out + PROMPT, line);
  }

  // Frees the address, so that a later mapLow can take it again.
  munmap(mem, page);
}

TEST_F(CliTest, MemoryDumpStopsAtUnreadableAddress)
{
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  uint8_t     *mem  = mapLow(2 * page);
  if (mem == nullptr)
  {
    GTEST_SKIP() << "no free pages below 0x70000000 to map";
  }
  memset(mem, 'a', 2 * page);
  // With the second page closed to reads, edge is the first address the dump cannot read, right
  // behind readable bytes.
  ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
  const uintptr_t edge = (uintptr_t)mem + page;

  // From edge - 8 two words print before the message. From edge - 2 two bytes could be read and
  // two could not, so the word is refused at its own start address.
  const struct
  {
    std::string args;
    std::string out;
  } dumps[] = {
    {"0", "\n   \nmd: 0x00000000 is not readable\n"},
    // Addresses are 32-bit: the upper bits of a longer number are dropped.
    {"0x100000000", "\n   \nmd: 0x00000000 is not readable\n"},
    {hex32(edge - 8) + " 6",
     "\n    " + hex32(edge - 8) + ":  0x61616161 0x61616161\nmd: " + hex32(edge) + " is not readable\n"},
    // A word that straddles the edge is not half read.
    {hex32(edge - 2) + " 1", "\n   \nmd: " + hex32(edge - 2) + " is not readable\n"},
  };

  for (const auto &d : dumps)
  {
    std::string line = "md " + d.args;
    expectEcho(line + ENTER, line + "\r\n" + d.out + PROMPT, line);
  }
  munmap(mem, 2 * page);
}

// Containers often forbid process_vm_readv; the safe read must still work.
int safeReadUnderFilter(uint8_t *mem, size_t page)
{
  // Loads the system call number. On process_vm_readv it falls through to the return that fails
  // the call with EPERM; on another call it skips one instruction and allows it.
  struct sock_filter code[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {(unsigned short)(sizeof(code) / sizeof(code[0])), code};
  uint32_t          word = 0;

  // An unprivileged process may install a filter only after giving up new privileges, so the order
  // matters. Code 10 tells the parent to skip the test.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
  {
    return 10;
  }
  struct iovec io = {&word, sizeof(word)};
  // Confirms that the filter works before the reads are judged; otherwise the checks below could
  // pass through the very call that should be blocked.
  if (process_vm_readv(getpid(), &io, 1, &io, 1, 0) != -1 || errno != EPERM)
  {
    return 11;
  }
  // The bytes "abcd" read low byte first are 0x64636261, so this checks the content as well as the
  // result.
  if (!cliPortReadMem((uintptr_t)mem, &word, sizeof(word)) || word != 0x64636261)
  {
    return 12;
  }
  // The word begins two bytes before the closed page and must be refused as a whole.
  if (cliPortReadMem((uintptr_t)(mem + page - 2), &word, sizeof(word)))
  {
    return 13;
  }
  if (cliPortReadMem(0, &word, sizeof(word)))
  {
    return 14;
  }
  return 0;
}

TEST(CliStandalone, SafeReadWithoutProcessVmReadv)
{
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  // This address need not lie below 4 GiB, because cliPortReadMem takes a full pointer-sized
  // address.
  uint8_t     *mem  = (uint8_t *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  memcpy(mem, "abcd", 4);
  ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);

  // The filter stays with the process that installs it: a child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
  {
    // A hung read ends the child by signal after 5 s, which the parent reports; otherwise waitpid
    // would block.
    alarm(5);
    // _exit leaves without running the exit handlers and buffer flushes inherited from the test
    // program.
    _exit(safeReadUnderFilter(mem, page));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 10)
  {
    GTEST_SKIP() << "seccomp filters are not available here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check " << WEXITSTATUS(status) << " (see safeReadUnderFilter)";
  munmap(mem, 2 * page);
}

// ---------------------------------------------------------------- cmd

TEST_F(CliTest, CmdWithoutShowPrintsUsage)
{
  // "show" must be the single argument and in lower case, although the command name itself may be
  // in either case.
  for (const std::string line : {"cmd", "cmd SHOW", "cmd show x", "cmd foo"})
  {
    expectEcho(line + ENTER, line + "\r\n" + "cmd show\n" + PROMPT, line);
  }
}

TEST_F(CliTest, CmdShowLeavesTheKeyForTheNextStep)
{
  // The key already waits when the handler starts: it must not be lost.
  expectEcho("cmd show" + ENTER + "help" + ENTER, "cmd show\r\n" + PROMPT + "help\r\n" + HELP_LIST + PROMPT,
             "key waiting");
}

TEST_F(CliTest, CmdShowWaitsForAKey)
{
  std::atomic<bool> returned{false};
  // Acts as the user while the main thread is stuck inside the handler. The 300 ms pause lets the
  // handler start waiting, so an early return is caught by the flag.
  std::thread       keyer([&] {
    usleep(300 * 1000);
    EXPECT_FALSE(returned.load()) << "show returned before any key";
    ASSERT_EQ(write(master_fd, "x", 1), 1);
    // Ends a hung wait so the failure shows instead of a time-out.
    for (int i = 0; i < 500 && !returned.load(); i++)
    {
      usleep(10 * 1000);
    }
    if (!returned.load())
    {
      ADD_FAILURE() << "show did not return after the key";
      // The abort request cannot be withdrawn, so it is raised only after the test has already
      // failed.
      bspRequestAbort();
    }
  });

  type("cmd show" + ENTER);  // returns once the handler has returned
  // Set before the join; otherwise keyer would wait out its 5 s and report a failure.
  returned = true;
  keyer.join();
  // The x that ended the wait is still read afterwards as an ordinary key, hence its echo behind
  // the prompt.
  const std::string expected = "cmd show\r\n" + PROMPT + "x";
  EXPECT_EQ(show(output(expected.size())), show(expected));
}

// Opens the interpreter on a fresh pseudo-terminal; returns its master side.
int openOnFreshPty(void)
{
  int  master_fd, slave_fd;
  char name[256];

  if (openpty(&master_fd, &slave_fd, name, nullptr, nullptr) != 0)
  {
    // Runs in death test children, where codes 2 and 3 differ from the expected 0 and so fail the
    // parent's check.
    _exit(2);
  }
  uartSetPortName(_DEF_UART2, name);
  if (!cliOpen(_DEF_UART2, 115200))
  {
    _exit(3);
  }
  return master_fd;
}

void showUntilInterrupt(void)
{
  cliInit();
  openOnFreshPty();
  // Raises the request from another thread, since this one is held inside cliCmd.
  std::thread stopper([] {
    usleep(200 * 1000);
    bspRequestAbort();
  });
  // If the request does not end the wait, the alarm kills the child, which the parent sees as a
  // failure.
  alarm(5);
  char       a0[] = "cmd", a1[] = "show";
  char      *argv[] = {a0, a1};
  cli_args_t args   = {};
  // cliArgs drops the first entry, so the handler receives "show" as its argument 0.
  cliArgs(&args, 2, argv);
  cliCmd(&args);
  stopper.join();
  _exit(0);
}

TEST(CliStandalone, CmdShowEndsOnInterruptRequest)
{
  // The interrupt flag is sticky: a fresh child process raises it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(showUntilInterrupt(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- table

void fillTable(void)
{
  cliInit();
  cliInit();  // again: HELP is not registered twice

  int added = 0;
  // The cap of 40 ends the loop even if cliAdd never refuses. The name is built in a temporary
  // that is gone after the call, so the table must keep its own copy.
  while (added < 40 && cliAdd(("name" + std::to_string(added) + "_of_twenty_chars").c_str(), testEcho))
  {
    added++;
  }
  int        master_fd = openOnFreshPty();
  cli_args_t args      = {};
  cliShowList(&args);

  std::string expected = "\r\n---------- cmd list ---------\r\nHELP\r\n";
  for (int i = 0; i < 15; i++)
  {
    // A cut name keeps its first 15 characters: NAME0_OF_TWENTY for 0, but NAME10_OF_TWENT for 10.
    expected += ("NAME" + std::to_string(i) + "_OF_TWENTY_CHARS").substr(0, 15) + "\r\n";
  }
  expected += "-----------------------------\r\n";

  std::string got;
  char        buf[1024];
  // The list may arrive in several pieces; 2 s without data ends the wait and leaves the
  // comparison to fail.
  while (got.size() < expected.size())
  {
    struct pollfd pfd = {master_fd, POLLIN, 0};
    if (poll(&pfd, 1, 2000) <= 0)
    {
      break;
    }
    ssize_t n = read(master_fd, buf, sizeof(buf));
    if (n <= 0)
    {
      break;
    }
    got.append(buf, (size_t)n);
  }
  // 15 and not 16, because HELP already holds one place of the table.
  if (added != 15 || got != expected)
  {
    fprintf(stderr, "added %d\n%s\n", added, show(got).c_str());
    _exit(1);
  }
  _exit(0);
}

TEST(CliStandalone, TableHoldsSixteenCommandsAndNamesOfFifteen)
{
  // Filling the table changes it for the rest of the process: a fresh child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fillTable(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- output

TEST_F(CliTest, PrintfCutsAt256Characters)
{
  cliPrintf("%s", std::string(300, 'x').c_str());
  EXPECT_EQ(output(256), std::string(256, 'x'));
  // A zero byte from %c must reach the terminal, so the output goes by the formatted length and
  // not by the first zero.
  cliPrintf("a%cb", 0);
  EXPECT_EQ(show(output(3)), show(std::string("a\0b", 3)));
}

TEST_F(CliTest, LogShowsTheEditorStateAfterEveryByte)
{
  // The log goes to the interpreter's own channel here, so each state block follows the echo of
  // its byte in one stream.
  ASSERT_TRUE(cliOpenLog(_DEF_UART2, 115200));
  // Builds one state block. slots carries the history lines and is empty until a line has been
  // entered.
  auto state = [](int cursor, int count, const std::string &buf, int i, int last, int c,
                  const std::string &slots) {
    return "Cursor  : " + std::to_string(cursor) + "\nCount   : " + std::to_string(count) +
           "\nbuf_len : 63\nbuf     : " + buf + "\nline_i  : " + std::to_string(i) +
           "\nline_lt : " + std::to_string(last) + "\nline_c  : " + std::to_string(c) + "\n" + slots + "\n";
  };

  expectEcho("a", "a" + state(1, 1, "a", 0, 0, 0, ""), "a");
  // LEFT is three bytes, ESC, [ and K, and each one logs a state. The first two change nothing, so
  // the state with cursor 2 appears three times counting the one for b; only K moves it to 1.
  expectEcho("b" + LEFT,
             "b" + state(2, 2, "ab", 0, 0, 0, "") + state(2, 2, "ab", 0, 0, 0, "") + state(2, 2, "ab", 0, 0, 0, "") +
               esc(1, 'D') + state(1, 2, "ab", 0, 0, 0, ""),
             "b, LEFT");
  // "ab" is no command and prints nothing, but it is stored: the line counters go to 1 and the
  // history slot 0 appears.
  expectEcho(ENTER, "\r\n" + PROMPT + state(0, 0, "", 0, 1, 1, "buf 0   : ab\n"), "ENTER");

  cliLogClose();
  expectEcho("z", "z", "no log after close");
}

TEST_F(CliTest, NothingHappensWhileClosed)
{
  // The port opened by SetUp is still there; only the interpreter's own state says closed, and
  // cliMain must leave the key alone.
  cliInit();  // leaves the interpreter closed
  EXPECT_FALSE(cliMain());
  ASSERT_EQ(write(master_fd, "a", 1), 1);
  for (int i = 0; i < 10; i++)
  {
    EXPECT_FALSE(cliMain());
  }
  EXPECT_EQ(show(output(0)), "");

  char missing[] = "/nonexistent/tty";
  uartSetPortName(_DEF_UART2, missing);
  EXPECT_FALSE(cliOpen(_DEF_UART2, 115200));
  // A failed open must not leave the interpreter marked as open.
  EXPECT_FALSE(cliMain());
}

TEST(CliStandalone, ArgsFromAProgramList)
{
  char       a0[] = "prog", a1[] = "x", a2[] = "y";
  char      *argv[] = {a0, a1, a2, nullptr};
  cli_args_t args   = {};

  cliArgs(&args, 3, argv);
  EXPECT_EQ(args.argc, 2);
  // The arguments are a view into the caller's array, one past the program name, so that array
  // must outlive args.
  EXPECT_EQ(args.argv, argv + 1);
  EXPECT_NE(args.getData, nullptr);
  EXPECT_NE(args.isStr, nullptr);

  // No arguments: the caller's array is marked empty.
  char *slots[2] = {a1, a2};
  args.argv      = slots;
  cliArgs(&args, 0, argv);
  EXPECT_EQ(args.argc, 0);
  EXPECT_EQ(slots[0], nullptr);
  // Only the first slot is overwritten; the rest of the caller's array stays as it was.
  EXPECT_EQ(slots[1], a2);

  // No array to mark: nothing is written through the null pointer.
  cli_args_t bare = {};
  cliArgs(&bare, 0, nullptr);
  EXPECT_EQ(bare.argc, 0);
  EXPECT_EQ(bare.argv, nullptr);
  // A negative count and a count without an array both come out as no arguments, so a handler
  // looping up to argc never touches the null pointer.
  cliArgs(&bare, -1, nullptr);
  EXPECT_EQ(bare.argc, 0);
  cliArgs(&bare, 2, nullptr);
  EXPECT_EQ(bare.argc, 0);
}

}  // namespace
