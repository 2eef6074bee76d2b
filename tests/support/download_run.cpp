/*
 * Builds repeatable firmware images and the transcript and flash bytes expected after downloading
 * them. An image_spec_t becomes bytes through imageMake; those bytes, carried in a down_expect_t,
 * drive the header, checksum and progress lines that downGoodRun joins in transcript order. Times
 * in the expected pieces stand as '#', so real output has to go through downMaskTimes before it is
 * compared. The flash side derives the tag record from the same image and checks the area against
 * it.
 */
#include "download_run.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "le_bytes.h"
#include "util.h"

std::string imageMake(const image_spec_t &spec)
{
  std::string image(spec.length, '\0');
  uint32_t    x = spec.seed * 2654435761u + 12345u;

  for (size_t i = 0; i < image.size(); i++)
  {
    x        = x * 1103515245u + 12345u;
    // Unsigned arithmetic wraps, so a seed gives the same bytes on every run. Bits 16 to 23 are
    // used because the lowest bits of such a generator repeat after short periods.
    image[i] = (char)(x >> 16);
  }
  // The last field ends at 1092 + 4 = 1096, which is 1024 + 72; a shorter image is left without a
  // record.
  if (spec.has_ver && image.size() >= 1024 + 72)
  {
    image.replace(1024, 4, " REV");
    std::string ver = spec.version, name = spec.name;
    // Cut or zero-padded to exactly 32 bytes, so that replace keeps the image's length and the
    // offsets behind it.
    ver.resize(32, '\0');
    name.resize(32, '\0');
    image.replace(1028, 32, ver);
    image.replace(1060, 32, name);
    lePut(&image, 1092, spec.firm_addr, 4);
  }
  return image;
}

bool imageHasRecord(const image_spec_t &spec)
{
  // Repeats the condition in imageMake; the two have to change together.
  return spec.has_ver && spec.length >= 1024 + 72;
}

image_spec_t imageSpecWithRecord(void)
{
  image_spec_t spec;

  // 1200 leaves room for a record, which needs 1096 bytes; the default length of 1000 does not.
  spec.length = 1200;
  return spec;
}

uint16_t imageCrc(const std::string &image)
{
  uint16_t crc = 0;

  for (char c : image)
  {
    utilUpdateCrc(&crc, (uint8_t)c);
  }
  return crc;
}

// Tries the values of the last two bytes on top of the CRC of everything before them, so each
// candidate costs only two CRC steps. The image needs at least three bytes, as at must lie ahead
// of those two.
std::string imageSameCrc(const std::string &image, size_t at)
{
  std::string other = image;
  uint16_t    want  = imageCrc(image);
  uint16_t    head  = 0;

  other[at] = (char)(other[at] ^ 0x5A);
  for (size_t i = 0; i + 2 < other.size(); i++)
  {
    utilUpdateCrc(&head, (uint8_t)other[i]);
  }
  // A 16-bit counter would wrap after 0xFFFF and never end the loop.
  for (uint32_t v = 0; v <= 0xFFFF; v++)
  {
    uint16_t crc = head;
    utilUpdateCrc(&crc, (uint8_t)(v >> 8));
    utilUpdateCrc(&crc, (uint8_t)v);
    if (crc == want)
    {
      other[other.size() - 2] = (char)(v >> 8);
      other[other.size() - 1] = (char)v;
      break;
    }
  }
  return other;
}

std::vector<std::string> downSimVersionArgs(void)
{
  return {"--boot-version", "B2.1", "--boot-name", "sim-boot",
          "--firm-version", "F1.7", "--firm-name", "sim-firm"};
}

static std::string downFormat(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static std::string downFormat(const char *fmt, ...)
{
  char    buf[512];
  va_list ap;

  va_start(ap, fmt);
  // Text beyond 511 characters is cut.
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

std::string downFileHead(const down_expect_t &e)
{
  std::string  out  = "zorv-ovik-loader V231213R1\n\n";
  image_spec_t spec = e.spec;

  for (const std::string &line : e.echo)
  {
    out += line + "\n";
  }
  out += "\n[ Download Begin.. ]\n\n";
  out += "## File Open \n##\n";
  out += "file_name  : " + e.file + " \n";
  out += downFormat("file_len   : %d Bytes\n", (int)e.image.size());
  out += downFormat("file_crc   : 0x%04X\n", imageCrc(e.image));

  uint32_t firm_addr = 0;
  if (e.image.size() >= 1024 + 72)
  {
    // Read even when spec.has_ver is false: the address line then shows whatever bytes the image
    // has there, while the version and name lines stay blank. Below 1096 bytes the address is 0.
    memcpy(&firm_addr, e.image.data() + 1092, 4);
  }
  // A record needs 72 bytes from offset 1024.
  bool        has_ver = spec.has_ver && e.image.size() >= 1024 + 72;
  std::string version = spec.version_shown.empty() ? spec.version : spec.version_shown;
  std::string name    = spec.name_shown.empty() ? spec.name : spec.name_shown;
  out += "firm ver   : " + (has_ver ? version : std::string()) + "\n";
  out += "firm name  : " + (has_ver ? name : std::string()) + "\n";
  out += downFormat("firm addr  : 0x%X\n", firm_addr);
  return out;
}

std::string downHead(const down_expect_t &e)
{
  return downFileHead(e) + "\n## Read Info \n##\n";
}

std::string downInfoOk(bool firmware_mode, const std::string &udp_line)
{
  std::string out = firmware_mode ? "firmware mode\n" : "bootloader mode\n";

  if (!udp_line.empty())
  {
    out += udp_line + "\n";
  }
  return out;
}

std::string downBeginOk(void)
{
  return "\n## Begin \n##\nOK # ms\n\n";
}

// The names and versions repeat those in downSimVersionArgs; change both together.
std::string downVersionOk(void)
{
  return "## Read Version \n##\n"
         "boot   name: sim-boot\n"
         "firm   name: sim-firm\n"
         "boot   ver : B2.1\n"
         "firm   ver : F1.7\n"
         "OK # ms\n\n";
}

std::string downEraseOk(void)
{
  return "firm erase : OK, # ms\n";
}

std::string downWriteOk(size_t length, size_t block)
{
  std::string out;

  // Each pass adds one block, the last one only what is left: length 1000 with block 300 gives 30,
  // 60, 90 and 100 percent. A length of 0 skips the loop and its division; block must not be 0, or
  // done would never grow.
  for (size_t done = 0; done < length;)
  {
    done += (length - done < block) ? length - done : block;
    out += downFormat("firm write : %d%%\r", (int)(done * 100 / length));
  }
  return out + "firm write : OK, # ms\n" + "\n";
}

std::string downTagVerifyUpdateOk(void)
{
  return "tag  write : OK\n"
         "tag  verify: OK, #ms\n"
         "firm update: OK, #ms\n";
}

std::string downClosing(void)
{
  return "\n[ Wait, Reset Booting.. ]\n\n[ Download End.. ]";
}

std::string downExit(void)
{
  return "\n\nexit\n";
}

std::string downGoodRun(const down_expect_t &e, size_t block, const std::string &udp_line, bool firmware_mode)
{
  return downHead(e) + downInfoOk(firmware_mode, udp_line) + downBeginOk() + downVersionOk() +
         downEraseOk() + downWriteOk(e.image.size(), block) + downTagVerifyUpdateOk() +
         downClosing() + downExit();
}

std::string downMaskTimes(const std::string &out)
{
  std::string masked;
  size_t      i = 0;

  // Every time figure ends its line: "%d ms\n" or "%dms\n".
  while (i < out.size())
  {
    size_t end = i;
    while (end < out.size() && isdigit((unsigned char)out[end]))
    {
      end++;
    }
    // end may equal out.size() here; compare accepts that position and finds no match. "OK, 12ms"
    // before a newline becomes "OK, #ms", while the digits of a file length are copied as they
    // are.
    if (end > i && (out.compare(end, 4, " ms\n") == 0 || out.compare(end, 3, "ms\n") == 0))
    {
      masked += '#';
      i = end;
    }
    else if (end > i)
    {
      masked.append(out, i, end - i);
      i = end;
    }
    else
    {
      masked += out[i++];
    }
  }
  return masked;
}

// A file that cannot be opened reads as an empty string, which downCheckArea reports as too short.
std::string downReadFile(const std::string &path)
{
  std::ifstream      f(path, std::ios::binary);
  std::ostringstream ss;

  ss << f.rdbuf();
  return ss.str();
}

std::string downTagRecord(const std::string &image)
{
  std::string tag(20, '\0');

  tag.replace(0, 4, " GAT");
  lePut(&tag, 4, 1024, 4);
  lePut(&tag, 8, (uint32_t)image.size(), 4);
  lePut(&tag, 12, imageCrc(image), 4);
  lePut(&tag, 16, 0, 4);
  return tag;
}

std::string downFlashArea(const std::string &image)
{
  std::string area(1024, '\xFF');

  // 20 bytes replace 20, so the block stays 1024 long and the image starts right behind it.
  return area.replace(0, 20, downTagRecord(image)) + image;
}

std::string downCheckFlash(const std::string &flash_path, const std::string &image)
{
  return downCheckArea(downReadFile(flash_path), image);
}

std::string downCheckArea(const std::string &flash, const std::string &image)
{
  std::string tag = downTagRecord(image);

  // Comes first because the later compares rely on these bytes: compare throws when its start lies
  // beyond the end.
  if (flash.size() < 1024 + image.size())
  {
    return "flashed area of " + std::to_string(flash.size()) + " bytes is too short";
  }
  if (flash.compare(0, 20, tag) != 0)
  {
    return "tag record differs";
  }
  // npos is the largest size_t, so finding no such byte passes too; a first hit at 1024 or later
  // belongs to the image.
  if (flash.find_first_not_of('\xFF', 20) < 1024)
  {
    return "tag block beyond the record is not erased";
  }
  if (flash.compare(1024, image.size(), image) != 0)
  {
    return "image at 1024 differs";
  }
  if (flash.size() > 1024 + image.size() &&
      flash.find_first_not_of('\xFF', 1024 + image.size()) != std::string::npos)
  {
    return "bytes written after the image";
  }
  return "";
}

std::vector<unsigned> downWriteLengths(const std::string &sim_err)
{
  static const std::string key = "rx cmd 0x0008 len ";
  std::vector<unsigned>    lens;

  for (size_t pos = sim_err.find(key); pos != std::string::npos; pos = sim_err.find(key, pos + 1))
  {
    // strtoul stops at the first character that is not a digit, so the rest of the log line does
    // no harm.
    lens.push_back((unsigned)strtoul(sim_err.c_str() + pos + key.size(), nullptr, 10));
  }
  return lens;
}
