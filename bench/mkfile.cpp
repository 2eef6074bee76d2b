// Makes the benchmark's input files.
//
//   bench_mkfile image PATH BYTES
//       pseudo-random image with a valid version record at offset 1024
//   bench_mkfile flash PATH IMAGE
//       the firmware area of a board flashed with IMAGE: its tag record,
//       erased bytes up to 1024, the image (for the simulator's --flash-in)
//   bench_mkfile hex|elf IMAGE PATH ADDR
//       that raw image as a build hands it out: Intel HEX (16-byte records,
//       as objcopy writes them) or a linked 32-bit ELF program (one
//       loadable segment), placed at ADDR
//   bench_mkfile wav PATH BYTES RATE CHANNELS [16|24]
//       16-bit PCM WAV: 44-byte header, zero padding to 1024, then a tone;
//       24-bit: the tone follows the 44-byte header

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "def.h"
#include "util.h"

// Builds benchmark inputs that depend only on the arguments and source files, so repeated runs
// work on the same bytes. The first word on the command line picks a maker, which writes its
// output and reports a failed write or close as false; main turns that into exit status 1. The hex
// and elf kinds share one path: the raw image is read whole into memory, then encoded as text
// records or placed behind a header. WAV and ELF headers are filled at fixed byte offsets in a
// zeroed buffer, so fields not set stay 0.
static bool mkfileImage(const char *path, long bytes)
{
  std::vector<uint8_t> buf(1 << 16);
  // The fixed seed makes the image repeatable. It must not be 0: the xorshift steps below would
  // then yield zeros for ever.
  uint32_t             x  = 0x12345678;
  FILE                *fp = fopen(path, "wb");

  if (fp == nullptr)
  {
    return false;
  }
  for (long done = 0; done < bytes;)
  {
    size_t n = (size_t)(bytes - done < (long)buf.size() ? bytes - done : (long)buf.size());
    for (size_t i = 0; i < n; i++)
    {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      buf[i] = (uint8_t)x;
    }
    // The record replaces random bytes in the first block only. An image too short to hold it
    // whole is still written, without one.
    if (done == 0 && n >= FIRM_VER_OFFSET + sizeof(firm_ver_t))
    {
      firm_ver_t ver   = {};
      ver.magic_number = VERSION_MAGIC_NUMBER;
      snprintf(ver.version_str, sizeof(ver.version_str), "V000000R0");
      snprintf(ver.name_str, sizeof(ver.name_str), "bench");
      ver.firm_addr = 0x08010000;
      memcpy(&buf[FIRM_VER_OFFSET], &ver, sizeof(ver));
    }
    if (fwrite(buf.data(), 1, n, fp) != n)
    {
      fclose(fp);
      return false;
    }
    done += (long)n;
  }
  // Buffered bytes may reach the disk only at fclose, so its result counts as a write result.
  return fclose(fp) == 0;
}

static bool mkfileFlash(const char *path, const char *image_path)
{
  FILE                *in = fopen(image_path, "rb");
  std::vector<uint8_t> image;
  // The filler is exactly BOOT_SIZE_TAG long, so the image appended after it lands at the offset
  // stored in the tag's fw_addr.
  std::vector<uint8_t> area(BOOT_SIZE_TAG, 0xFF);
  firm_tag_t           tag = {};
  uint8_t              buf[1 << 16];
  size_t               n;

  if (in == nullptr)
  {
    return false;
  }
  while ((n = fread(buf, 1, sizeof(buf), in)) > 0)
  {
    image.insert(image.end(), buf, buf + n);
  }
  fclose(in);
  tag.magic_number = TAG_MAGIC_NUMBER;
  tag.fw_addr      = BOOT_SIZE_TAG;
  tag.fw_size      = (uint32_t)image.size();
  // The sum starts at 0 and covers the image alone, neither tag nor filler, just as the floor
  // client computes it for its own tag.
  uint16_t crc     = 0;
  for (uint8_t b : image)
  {
    utilUpdateCrc(&crc, b);
  }
  tag.fw_crc = crc;
  memcpy(area.data(), &tag, sizeof(tag));
  area.insert(area.end(), image.begin(), image.end());
  FILE *fp = fopen(path, "wb");
  if (fp == nullptr)
  {
    return false;
  }
  bool ok = fwrite(area.data(), 1, area.size(), fp) == area.size();
  // fclose comes first in the condition so that the file is closed even after a short write.
  return fclose(fp) == 0 && ok;
}

// Stores the value in the host's byte order, so the little-endian WAV and ELF fields rely on a
// little-endian host. memcpy allows any alignment of p.
static void mkfilePut32(uint8_t *p, uint32_t v)
{
  memcpy(p, &v, 4);
}

static void mkfilePut16(uint8_t *p, uint16_t v)
{
  memcpy(p, &v, 2);
}

// Keeps the low three bytes, lowest first, whatever the host's order; -2 becomes FE FF FF, still a
// valid negative 24-bit sample.
static void mkfilePut24(uint8_t *p, int32_t v)
{
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
}

static bool mkfileWav(const char *path, long bytes, uint32_t rate, uint16_t channels, uint16_t bits)
{
  uint16_t             sample_len = bits / 8;
  std::vector<uint8_t> head(bits == 24 ? 44 : 1024, 0);
  // The tone fills what the head leaves: for 10000 bytes that is 8976 at 16 bits and 9956 at 24
  // bits.
  uint32_t             data_len = bytes > (long)head.size() ? (uint32_t)(bytes - (long)head.size()) : 0;
  FILE                *fp       = fopen(path, "wb");

  if (fp == nullptr || bytes < 1024 || (bits != 16 && bits != 24))
  {
    if (fp != nullptr)
    {
      fclose(fp);
    }
    return false;
  }
  memcpy(&head[0], "RIFF", 4);
  // The RIFF size leaves out its own eight bytes of tag and length.
  mkfilePut32(&head[4], (uint32_t)bytes - 8);
  memcpy(&head[8], "WAVE", 4);
  memcpy(&head[12], "fmt ", 4);
  mkfilePut32(&head[16], 16);
  mkfilePut16(&head[20], 1);
  mkfilePut16(&head[22], channels);
  mkfilePut32(&head[24], rate);
  mkfilePut32(&head[28], rate * channels * sample_len);
  mkfilePut16(&head[32], (uint16_t)(channels * sample_len));
  mkfilePut16(&head[34], bits);
  memcpy(&head[36], "data", 4);
  mkfilePut32(&head[40], data_len);
  bool ok = fwrite(head.data(), 1, head.size(), fp) == head.size();

  // 98304 bytes divide evenly by both 2 and 3, so no sample straddles two buffers.
  std::vector<uint8_t> samples(3 << 15);
  uint64_t             k = 0;
  for (uint32_t done = 0; ok && done < data_len;)
  {
    uint32_t n_bytes = data_len - done < samples.size() ? data_len - done : (uint32_t)samples.size();
    for (size_t i = 0; i < n_bytes; i += sample_len, k++)
    {
      // k counts samples over all channels and runs on across buffers, so the tone has no break.
      // Dividing by channels gives the frame: in stereo, k = 6 and k = 7 are both frame 3 and get
      // the same value.
      double  v = sin((double)(k / channels) * 2.0 * M_PI * 440.0 / (double)rate);
      uint8_t sample[3];
      if (bits == 16)
      {
        // The step through int16_t matters: converting a negative double straight to an unsigned
        // type is undefined.
        mkfilePut16(sample, (uint16_t)(int16_t)(8000.0 * v));
      }
      else
      {
        // The factor 256 keeps the tone as loud, relative to full scale, as the 16-bit one.
        mkfilePut24(sample, (int32_t)(8000.0 * 256.0 * v));
      }
      // A length that is no multiple of the sample size ends in a cut sample: with 100 bytes at 24
      // bits, the last step starts at 99 and copies one byte.
      memcpy(&samples[i], sample, n_bytes - i < sample_len ? n_bytes - i : sample_len);
    }
    ok = fwrite(samples.data(), 1, n_bytes, fp) == n_bytes;
    done += n_bytes;
  }
  return fclose(fp) == 0 && ok;
}

static bool mkfileRead(const char *path, std::vector<uint8_t> *p_bytes)
{
  FILE   *fp = fopen(path, "rb");
  uint8_t buf[1 << 16];
  size_t  n;

  if (fp == nullptr)
  {
    return false;
  }
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
  {
    p_bytes->insert(p_bytes->end(), buf, buf + n);
  }
  fclose(fp);
  return true;
}

// Appends one record, running the header and then the data through the same sum and digit loop.
// The count field is one byte, so n must not exceed 255; with n of 0, p_data is not read and may
// be null.
static void mkfileHexRecord(std::string *p_out, uint8_t type, uint16_t offset, const uint8_t *p_data, size_t n)
{
  static const char digits[] = "0123456789ABCDEF";
  uint8_t           head[4]  = {(uint8_t)n, (uint8_t)(offset >> 8), (uint8_t)offset, type};
  uint8_t           sum      = 0;

  p_out->push_back(':');
  for (int part = 0; part < 2; part++)
  {
    const uint8_t *p = part == 0 ? head : p_data;
    for (size_t i = 0; i < (part == 0 ? 4 : n); i++)
    {
      sum = (uint8_t)(sum + p[i]);
      p_out->push_back(digits[p[i] >> 4]);
      p_out->push_back(digits[p[i] & 15]);
    }
  }
  // The two's complement makes all bytes of a record add up to 0 modulo 256. The end record sums
  // to 1, so it closes with FF.
  sum = (uint8_t)(0x100 - sum);
  p_out->push_back(digits[sum >> 4]);
  p_out->push_back(digits[sum & 15]);
  p_out->append("\r\n");
}

static bool mkfileHex(const std::vector<uint8_t> &image, uint32_t addr, FILE *fp)
{
  std::string out;

  for (size_t at = 0; at < image.size(); at += 16)
  {
    uint32_t a = addr + (uint32_t)at;
    // Data records carry only the low 16 address bits, so the upper half is announced at the start
    // and on entering each new 64 KiB. From 0x08010000 that happens first with 08 01, then at
    // 0x08020000 with 08 02.
    if (at == 0 || (a & 0xFFFF) < 16)
    {
      uint8_t upper[2] = {(uint8_t)(a >> 24), (uint8_t)(a >> 16)};
      mkfileHexRecord(&out, 4, 0, upper, 2);
    }
    mkfileHexRecord(&out, 0, (uint16_t)a, &image[at], image.size() - at < 16 ? image.size() - at : 16);
    // Text is handed over about every 1 MiB to bound memory; the rest leaves with the end record.
    if (out.size() > (1u << 20))
    {
      if (fwrite(out.data(), 1, out.size(), fp) != out.size())
      {
        return false;
      }
      out.clear();
    }
  }
  mkfileHexRecord(&out, 1, 0, nullptr, 0);
  return fwrite(out.data(), 1, out.size(), fp) == out.size();
}

static bool mkfileElf(const std::vector<uint8_t> &image, uint32_t addr, FILE *fp)
{
  const uint32_t       ehsize = 52, phentsize = 32, offset = 4096;
  std::vector<uint8_t> head(offset, 0);

  memcpy(&head[0], "\177ELF\x01\x01\x01", 7);
  mkfilePut16(&head[16], 2);   // a linked program
  mkfilePut16(&head[18], 40);  // ARM
  mkfilePut32(&head[20], 1);
  mkfilePut32(&head[24], addr);
  // The program header table directly follows the ELF header, so its offset equals the header's
  // size.
  mkfilePut32(&head[28], ehsize);
  mkfilePut16(&head[40], ehsize);
  mkfilePut16(&head[42], phentsize);
  mkfilePut16(&head[44], 1);
  mkfilePut32(&head[ehsize + 0], 1);  // PT_LOAD
  mkfilePut32(&head[ehsize + 4], offset);
  mkfilePut32(&head[ehsize + 8], addr);
  mkfilePut32(&head[ehsize + 12], addr);
  mkfilePut32(&head[ehsize + 16], (uint32_t)image.size());
  // Memory size equals file size: the segment has no zero-filled tail.
  mkfilePut32(&head[ehsize + 20], (uint32_t)image.size());
  mkfilePut32(&head[ehsize + 24], 5);
  // The alignment is 4096, and ELF wants address and file offset to agree modulo it, so ADDR
  // should be a multiple of 4096.
  mkfilePut32(&head[ehsize + 28], offset);
  return fwrite(head.data(), 1, head.size(), fp) == head.size() &&
         fwrite(image.data(), 1, image.size(), fp) == image.size();
}

static bool mkfileConvert(const char *kind, const char *src, const char *path, uint32_t addr)
{
  std::vector<uint8_t> image;
  FILE                *fp;
  bool                 ok;

  // The source is read before the output is opened, so an unreadable source leaves an existing
  // output untouched.
  if (!mkfileRead(src, &image) || (fp = fopen(path, "wb")) == nullptr)
  {
    return false;
  }
  ok = strcmp(kind, "hex") == 0 ? mkfileHex(image, addr, fp) : mkfileElf(image, addr, fp);
  return fclose(fp) == 0 && ok;
}

int main(int argc, char **argv)
{
  bool ok = false;

  if (argc == 4 && strcmp(argv[1], "image") == 0)
  {
    ok = mkfileImage(argv[2], atol(argv[3]));
  }
  else if (argc == 4 && strcmp(argv[1], "flash") == 0)
  {
    ok = mkfileFlash(argv[2], argv[3]);
  }
  else if ((argc == 6 || argc == 7) && strcmp(argv[1], "wav") == 0)
  {
    ok = mkfileWav(argv[2], atol(argv[3]), (uint32_t)atol(argv[4]), (uint16_t)atoi(argv[5]),
                   argc == 7 ? (uint16_t)atoi(argv[6]) : 16);
  }
  else if (argc == 5 && (strcmp(argv[1], "hex") == 0 || strcmp(argv[1], "elf") == 0))
  {
    // Base 0 lets ADDR be given in decimal, in hexadecimal after 0x or in octal after a leading 0.
    ok = mkfileConvert(argv[1], argv[2], argv[3], (uint32_t)strtoul(argv[4], nullptr, 0));
  }
  else
  {
    fprintf(stderr, "usage: bench_mkfile image PATH BYTES | flash PATH IMAGE | wav PATH BYTES RATE CHANNELS [16|24] | "
                    "hex|elf IMAGE PATH ADDR\n");
    return 2;
  }
  if (!ok)
  {
    // Only hex and elf have five arguments here, and they name the output after the source.
    fprintf(stderr, "bench_mkfile: cannot write %s\n", argv[argc == 5 ? 3 : 2]);
    return 1;
  }
  return 0;
}
