// Images as builds hand them out, through the real tool into the simulator.
// A small firmware (tests/fixtures/firmware) is linked by the cross
// toolchain; its ELF, Intel HEX and S-record forms must flash the very bytes
// of its raw binary. Files that are not firmware of this device are refused
// with one line, before the device hears anything.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "audio_run.h"
#include "diag_files.h"
#include "download_e2e.h"

namespace {

using json = nlohmann::json;

struct firmware_t
{
  std::string why;  // why there is none: the cross toolchain is missing
  std::string dir;
};

bool fxRun(const std::vector<std::string> &argv, std::string *p_why)
{
  proc_result_t r = procRun(argv, 60000);
  if (r.status != 0)
  {
    *p_why = argv[0] + " failed: " + r.err;
  }
  return r.status == 0;
}

// fw.elf, fwx.elf (a table further up the flash leaves a hole) and fwa.elf
// (linked by fwa.ld without fill patterns: a table aligned to 256 bytes
// after the version record leaves zero padding inside its segment), each
// with its .bin (gaps filled with 0xFF, as erased flash reads), .hex, .srec
// and a 64-bit copy; fw-other.elf has its data 64 KiB below the address its
// version record names. Built once per test process.
const firmware_t &firmware(void)
{
  static firmware_t fx = [] {
    firmware_t  f;
    std::string gcc          = procSystemProgram("arm-none-eabi-gcc");
    std::string objcopy      = procSystemProgram("arm-none-eabi-objcopy");
    std::string host_objcopy = procSystemProgram("objcopy");
    std::string src          = std::string(TEST_SOURCE_DIR) + "/fixtures/firmware";

    if (gcc.empty() || objcopy.empty() || host_objcopy.empty())
    {
      f.why = "no cross toolchain (arm-none-eabi-gcc, arm-none-eabi-objcopy, objcopy): tools/test-all installs "
              "gcc-arm-none-eabi and binutils-arm-none-eabi";
      return f;
    }
    f.dir = tempDir() + "/firmware";
    mkdir(f.dir.c_str(), 0700);
    for (const char *name : {"fw", "fwx", "fwa"})
    {
      std::string              elf = f.dir + "/" + name + ".elf";
      std::string              ld  = src + (std::string(name) == "fwa" ? "/fwa.ld" : "/fw.ld");
      std::vector<std::string> cc  = {gcc, "-mcpu=cortex-m4", "-mthumb", "-Os", "-nostdlib", "-ffreestanding",
                                      "-T", ld, "-o", elf, src + "/fw.c"};
      if (std::string(name) == "fwx")
      {
        cc.push_back("-DWITH_EXTRA");
      }
      if (std::string(name) == "fwa")
      {
        cc.push_back("-DWITH_ALIGNED");
      }
      if (!fxRun(cc, &f.why) ||
          !fxRun({objcopy, "-O", "binary", "--gap-fill", "0xFF", elf, f.dir + "/" + name + ".bin"}, &f.why) ||
          !fxRun({objcopy, "-O", "ihex", elf, f.dir + "/" + name + ".hex"}, &f.why) ||
          !fxRun({objcopy, "-O", "srec", elf, f.dir + "/" + name + ".srec"}, &f.why) ||
          !fxRun({host_objcopy, "-I", "elf32-little", "-O", "elf64-little", elf, f.dir + "/" + name + "-64.elf"},
                 &f.why))
      {
        return f;
      }
    }
    fxRun({objcopy, "--change-addresses", "-0x10000", f.dir + "/fw.elf", f.dir + "/fw-other.elf"}, &f.why);
    return f;
  }();
  return fx;
}

#define NEED_FIRMWARE()               \
  do                                  \
  {                                   \
    if (!firmware().why.empty())      \
    {                                 \
      GTEST_SKIP() << firmware().why; \
    }                                 \
  } while (0)

struct convert_case_t
{
  const char   *name;
  const char   *file;   // in the firmware folder
  const char   *bin;    // the raw binary it stands for
  const char   *title;  // the kind on standard error; nullptr for the raw binary
  devsim_link_t link;
};

const convert_case_t convert_cases[] = {
  {"Bin", "fw.bin", "fw.bin", nullptr, DEVSIM_PTY},
  {"Elf32", "fw.elf", "fw.bin", "ELF", DEVSIM_PTY},
  {"Elf64", "fw-64.elf", "fw.bin", "ELF", DEVSIM_PTY},
  {"Hex", "fw.hex", "fw.bin", "Intel HEX", DEVSIM_PTY},
  {"Srec", "fw.srec", "fw.bin", "Motorola S-record", DEVSIM_PTY},
  // A table 8 KiB up the flash: the gap before it is erased flash.
  {"ElfWithAHole", "fwx.elf", "fwx.bin", "ELF", DEVSIM_PTY},
  {"HexWithAHole", "fwx.hex", "fwx.bin", "Intel HEX", DEVSIM_PTY},
  {"SrecWithAHoleOverUdp", "fwx.srec", "fwx.bin", "Motorola S-record", DEVSIM_UDP},
  // The padding before an aligned section is no section's: erased flash in
  // every kind, as objcopy leaves it out of the HEX and S-record files.
  {"ElfWithAnAlignedSection", "fwa.elf", "fwa.bin", "ELF", DEVSIM_PTY},
  {"Elf64WithAnAlignedSection", "fwa-64.elf", "fwa.bin", "ELF", DEVSIM_PTY},
  {"HexWithAnAlignedSection", "fwa.hex", "fwa.bin", "Intel HEX", DEVSIM_PTY},
  {"SrecWithAnAlignedSectionOverUdp", "fwa.srec", "fwa.bin", "Motorola S-record", DEVSIM_UDP},
};

void PrintTo(const convert_case_t &c, std::ostream *os)
{
  *os << c.name;
}

class ImageConvert : public ::testing::TestWithParam<convert_case_t>
{
};

// The transcript, the flashed area and the report are those of the raw
// binary, but for the name of the file given.
TEST_P(ImageConvert, FlashesTheBytesOfItsBinary)
{
  const convert_case_t &c = GetParam();
  NEED_FIRMWARE();
  down_run_t  run;
  std::string report = tempDir() + "/" + c.name + ".json";
  json        rep;
  std::string why;

  run.expect.file         = firmware().dir + "/" + c.file;
  run.expect.image        = downReadFile(firmware().dir + "/" + c.bin);
  run.expect.spec.version = "V260101R1";
  run.expect.spec.name    = "fixture-firmware";
  ASSERT_TRUE(downRunFile(&run, c.link, {}, false, {"--report", report}));
  ASSERT_FALSE(run.tool.timed_out);
  EXPECT_EQ(run.tool.status, 0) << run.tool.out << run.tool.err;
  size_t block = c.link == DEVSIM_PTY ? 256 : 1024;
  EXPECT_EQ(downMaskTimes(run.tool.out), downGoodRun(run.expect, block, run.udp_line));
  EXPECT_EQ(downCheckFlash(run.flash, run.expect.image), "");

  uint32_t last      = 0x08010000 + (uint32_t)run.expect.image.size() - 1;
  char     note[256] = "";
  if (c.title != nullptr)
  {
    snprintf(note, sizeof(note), "%s: %s, 0x08010000 to 0x%08X: flashed as its flat image of %u bytes\n",
             run.expect.file.c_str(), c.title, last, (unsigned)run.expect.image.size());
  }
  EXPECT_EQ(run.tool.err, note);

  ASSERT_TRUE(diagReadReport(report, &rep, &why)) << why;
  EXPECT_EQ(rep["image"]["kind"], c.title == nullptr ? "raw" : strstr(c.file, ".elf") ? "elf"
                                                             : strstr(c.file, ".hex") ? "ihex"
                                                                                      : "srec");
  EXPECT_EQ(rep["image"]["size"], run.expect.image.size());
  EXPECT_EQ(rep["image"]["crc"], imageCrc(run.expect.image));
  EXPECT_EQ(rep["image"]["range"], c.title == nullptr ? json(nullptr) : json({{"first", 0x08010000}, {"last", last}}));
  EXPECT_EQ(rep["firmware_area"], "complete");
}

INSTANTIATE_TEST_SUITE_P(Kind, ImageConvert, ::testing::ValuesIn(convert_cases),
                         [](const ::testing::TestParamInfo<convert_case_t> &info) { return info.param.name; });

// One build, one image: a board flashed from the ELF file holds what its
// HEX and S-record files name, so --compare with either finds it identical
// and --skip-same with the HEX file writes nothing.
TEST(ImageOneBuild, FlashedFromTheElfIsTheHexAndTheSrec)
{
  NEED_FIRMWARE();
  const std::string dir   = firmware().dir;
  std::string       flash = tempDir() + "/one-build.flash";
  devsim_t          sim;
  proc_opts_t       opts;
  opts.stdin_null = true;
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY, {"-v", "--flash-out", flash}));
  auto run = [&](const std::vector<std::string> &args) {
    std::vector<std::string> argv = {loaderPath(), "-p", sim.endpoint};
    argv.insert(argv.end(), args.begin(), args.end());
    return procRun(argv, DOWN_RUN_TIMEOUT_MS, opts);
  };
  proc_result_t flashed = run({"-f", dir + "/fwa.elf"});
  proc_result_t hex     = run({"--compare", dir + "/fwa.hex"});
  proc_result_t srec    = run({"--compare", dir + "/fwa.srec"});
  proc_result_t skip    = run({"-f", dir + "/fwa.hex", "--skip-same"});
  std::string   sim_err = devsimStop(&sim);

  ASSERT_EQ(flashed.status, 0) << flashed.out << flashed.err;
  for (const proc_result_t *p_r : {&hex, &srec})
  {
    EXPECT_EQ(p_r->status, 0) << p_r->out << p_r->err;
    EXPECT_NE(p_r->out.find("compare    : identical\ntag        : matches\n"), std::string::npos) << p_r->out;
  }
  EXPECT_EQ(skip.status, 0) << skip.out << skip.err;
  EXPECT_NE(skip.out.find("firm same  : the board holds this image"), std::string::npos) << skip.out;
  EXPECT_EQ(downSimCount(sim_err, "cmd 0x0007"), 1) << "one erase: the first download's";
  EXPECT_EQ(downCheckFlash(flash, downReadFile(dir + "/fwa.bin")), "");
}

// A UF2 block: its two magic words, then anything.
std::string uf2Block(void)
{
  std::string b(512, '\0');
  b.replace(0, 8, std::string("UF2\nWQ]\x9E", 8));
  return b;
}

std::string noRecord(void)
{
  image_spec_t spec;
  spec.length  = 2000;
  spec.has_ver = false;
  return imageMake(spec);
}

// The fixture's HEX with the checksum of its third line off by one.
std::string hexBadChecksum(void)
{
  std::string hex = downReadFile(firmware().dir + "/fw.hex");
  size_t      end = 0;
  for (int line = 0; line < 3; line++)
  {
    end = hex.find('\n', end) + 1;
  }
  size_t at = end - 2;  // the checksum's last digit
  at -= hex[at] == '\r';
  hex[at] = hex[at] == '0' ? '1' : '0';
  return hex;
}

struct refuse_case_t
{
  const char                      *name;
  bool                             needs_firmware;
  std::function<std::string(void)> bytes;  // the file's content
  std::string                      file;   // its name
  std::vector<std::string>         args;   // before -p and -f
  std::string                      err;    // standard error holds this line
};

const std::vector<refuse_case_t> &refuseCases(void)
{
  // clang-format off
  static const std::vector<refuse_case_t> cases = {
    {"Wav", false, [] { return audio_e2e::makeRawWav(2, 8000, 4000); }, "tone.wav", {},
     "a WAV audio file, not firmware: stream it with -m audio, or give the firmware image"},
    // The typo of "-m audio" that once flashed the WAV file.
    {"WavWithAModeTypo", false, [] { return audio_e2e::makeRawWav(2, 8000, 4000); }, "tone.wav", {"-m", "adio"},
     "-m \"adio\" not taken; accepted: udp, audio, uart (or a word beginning with one of them): no job runs"},
    {"WavForced", false, [] { return audio_e2e::makeRawWav(2, 8000, 4000); }, "tone.wav", {"--force"},
     "a WAV audio file, not firmware"},
    {"Uf2", false, uf2Block, "fw.uf2", {}, "a UF2 file, made for a USB drive bootloader"},
    {"Gzip", false, [] { return std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10) + noRecord(); },
     "fw.bin.gz", {}, "gzip-compressed: unpack it (gunzip) and give the image inside"},
    {"Zip", false, [] { return std::string("PK\x03\x04\x14\x00", 6) + noRecord(); }, "fw.zip", {},
     "a zip archive: unpack it and give the image inside"},
    {"Xz", false, [] { return std::string("\xFD" "7zXZ\0", 6) + noRecord(); }, "fw.bin.xz", {},
     "xz-compressed: unpack it (unxz) and give the image inside"},
    {"RawWithoutRecord", false, noRecord, "other.bin", {},
     "no version record at offset 1024"},
    {"HexWithABadChecksum", true, hexBadChecksum, "bad.hex", {"--force"},
     "Intel HEX line 3: checksum"},
    {"ElfLinkedForAnotherAddress", true, [] { return downReadFile(firmware().dir + "/fw-other.elf"); },
     "other.elf", {},
     "ELF: its data starts at 0x08000000 but its version record's firm addr is 0x08010000"},
  };
  // clang-format on
  return cases;
}

void PrintTo(const refuse_case_t &c, std::ostream *os)
{
  *os << c.name;
}

class ImageRefused : public ::testing::TestWithParam<refuse_case_t>
{
};

// One line says what the file is and what to do; the transcript stops
// before the file's lines; the device hears nothing; status 1 (2 when the
// command line itself was refused).
TEST_P(ImageRefused, NothingSent)
{
  const refuse_case_t &c = GetParam();
  if (c.needs_firmware)
  {
    NEED_FIRMWARE();
  }
  std::string file = writeTempFile(c.file, c.bytes());
  devsim_t    sim;
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY));
  std::vector<std::string> argv = {loaderPath()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  argv.insert(argv.end(), {"-p", sim.endpoint, "-f", file});
  proc_result_t r       = procRun(argv, 20000);
  std::string   sim_err = devsimStop(&sim);

  // A word the options refuse is the command line's; a file is the job's.
  bool is_word = c.args == std::vector<std::string>{"-m", "adio"};
  EXPECT_EQ(r.status, is_word ? 2 : 1) << r.out;
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out.find("## File Open"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() < 7 ? 0 : r.out.size() - 7), "\n\nexit\n") << r.out;
  EXPECT_EQ(devsimCount(sim_err, "requests"), 0) << sim_err;
}

INSTANTIATE_TEST_SUITE_P(Kind, ImageRefused, ::testing::ValuesIn(refuseCases()),
                         [](const ::testing::TestParamInfo<refuse_case_t> &info) { return info.param.name; });

// --force flashes a raw file without its record as before: its version
// lines are empty; standard error and the report say it was forced.
TEST(ImageForce, RawWithoutRecordIsFlashedAsItStands)
{
  image_spec_t spec;
  down_run_t   run;
  std::string  report = tempDir() + "/forced.json";
  json         rep;
  std::string  why;

  spec.length  = 2000;
  spec.has_ver = false;
  ASSERT_TRUE(downRun(&run, DEVSIM_PTY, spec, {}, false, {"--report", report}));
  EXPECT_EQ(run.tool.status, 0) << run.tool.err;
  EXPECT_EQ(downMaskTimes(run.tool.out), downGoodRun(run.expect, 256));
  EXPECT_NE(run.tool.out.find("firm ver   : \nfirm name  : \n"), std::string::npos);
  EXPECT_EQ(downCheckFlash(run.flash, run.expect.image), "");
  EXPECT_EQ(run.tool.err, run.expect.file + ": no version record at offset 1024: flashed as it stands (--force)\n");
  ASSERT_TRUE(diagReadReport(report, &rep, &why)) << why;
  EXPECT_EQ(rep["image"]["kind"], "raw");
  EXPECT_EQ(rep["image"]["forced"], true);
}

// The same refusals hold for many boards: the parent refuses the file
// before any board is started.
TEST(ImageBoards, RefusedBeforeAnyBoardStarts)
{
  devsim_t sim;
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY));
  std::string   file    = writeTempFile("boards.wav", audio_e2e::makeRawWav(2, 8000, 4000));
  proc_result_t r       = procRun({loaderPath(), "-f", file, "--boards", sim.endpoint, "--log-dir", tempDir() + "/logs"},
                                  20000);
  std::string   sim_err = devsimStop(&sim);

  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("-f " + file + ": a WAV audio file, not firmware"), std::string::npos) << r.err;
  EXPECT_EQ(devsimCount(sim_err, "requests"), 0) << sim_err;
}

// A converted file for many boards: the parent measures its flat image
// once, and each board's run checks its own conversion against it.
TEST(ImageBoards, ConvertedImageFlashesEveryBoard)
{
  NEED_FIRMWARE();
  devsim_t    sims[2];
  std::string flash[2];
  std::string dir = tempDir() + "/boards-hex";
  std::string bin = downReadFile(firmware().dir + "/fwx.bin");

  for (int i = 0; i < 2; i++)
  {
    flash[i] = tempDir() + "/boards-hex-" + std::to_string(i) + ".flash";
    ASSERT_TRUE(devsimStart(&sims[i], DEVSIM_PTY, {"--flash-out", flash[i]}));
  }
  proc_result_t r = procRun({loaderPath(), "-f", firmware().dir + "/fwx.hex", "--boards",
                             sims[0].endpoint + "," + sims[1].endpoint, "--log-dir", dir},
                            60000);
  for (devsim_t &sim : sims)
  {
    devsimStop(&sim);
  }
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string &f : flash)
  {
    EXPECT_EQ(downCheckFlash(f, bin), "");
  }
  json        doc;
  std::string why;
  ASSERT_TRUE(diagReadReport(dir + "/boards.json", &doc, &why)) << why;
  EXPECT_EQ(doc["image_kind"], "ihex");
  EXPECT_EQ(doc["image_size"], bin.size());
  EXPECT_EQ(doc["image_crc"], imageCrc(bin));
}

}  // namespace
