#ifndef TESTS_SUPPORT_DOWNLOAD_RUN_H_
#define TESTS_SUPPORT_DOWNLOAD_RUN_H_

#include <stdint.h>

#include <string>
#include <vector>

// Firmware images, expected transcripts and flashed-area checks for the
// tests that run the real tool against the simulator.

struct image_spec_t
{
  size_t      length    = 1000;
  bool        has_ver   = true;  // a valid version record at offset 1024
  std::string version   = "V231213R1";
  std::string name      = "test-firmware";
  uint32_t    firm_addr = 0x08010000;
  uint32_t    seed      = 1;
  // The texts as the transcript shows them (escaped), when they differ.
  std::string version_shown;
  std::string name_shown;
};

std::string  imageMake(const image_spec_t &spec);
// Whether the image holds its version record: the tool flashes one without
// it only when given --force.
bool         imageHasRecord(const image_spec_t &spec);
// A small image with its version record, for runs whose image is no matter.
image_spec_t imageSpecWithRecord(void);
uint16_t     imageCrc(const std::string &image);
// Another image of the same size and CRC-16: the byte at offset at changed
// (at below the last two), and the last two bytes set so that the CRC-16
// comes out as the image's (two bytes can make any CRC-16).
std::string  imageSameCrc(const std::string &image, size_t at);

// Simulator version options matching the transcript's version lines.
std::vector<std::string> downSimVersionArgs(void);

// The transcript pieces of a run: the header up to and including the
// "## Read Info " heading, the steps of a good run, the closing and exit.
struct down_expect_t
{
  std::vector<std::string> echo;  // option echo lines, in command-line order
  std::string              file;
  std::string              image;
  image_spec_t             spec;
};

std::string downFileHead(const down_expect_t &e);  // up to "firm addr"
std::string downHead(const down_expect_t &e);
std::string downInfoOk(bool firmware_mode = false, const std::string &udp_line = "");
std::string downBeginOk(void);
std::string downVersionOk(void);
std::string downEraseOk(void);
// Progress lines of the write loop for an image and block length, the
// closing "OK" line and the newline after the loop.
std::string downWriteOk(size_t length, size_t block);
std::string downTagVerifyUpdateOk(void);
std::string downClosing(void);
std::string downExit(void);

// The whole stdout of a good run.
std::string downGoodRun(const down_expect_t &e, size_t block, const std::string &udp_line = "",
                        bool firmware_mode = false);

// Replaces the figures of "%d ms"/"%dms" times with '#'.
std::string downMaskTimes(const std::string &out);

// Empty when the area holds the tag record at 0, erased bytes up to 1024,
// the image from 1024 and nothing written after it;
// the reason otherwise.
std::string downCheckFlash(const std::string &flash_path, const std::string &image);
// The same for the area's bytes.
std::string downCheckArea(const std::string &flash, const std::string &image);

// The 20-byte tag record a download writes for image, and the area of a
// board flashed with it: the tag block (erased beyond the record), then the
// image from 1024.
std::string downTagRecord(const std::string &image);
std::string downFlashArea(const std::string &image);

std::string downReadFile(const std::string &path);

// Lengths of the simulator's received FW_WRITE requests (-v log), in order.
std::vector<unsigned> downWriteLengths(const std::string &sim_err);

#endif
