// What an -f file is, and the flat image of a build's ELF, Intel HEX or
// S-record file, over files made here byte by byte.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image_load.h"
#include "le_bytes.h"

namespace {

typedef std::vector<uint8_t> bytes_t;

// The address the test images are built for. The expected messages and the start record in hexOf
// spell it out in digits, so a change here has to be made there as well.
const uint32_t kBase = 0x08010000;

// Takes a std::string so that bytes of zero survive, but the caller must then give the length: a
// plain literal ends at its first zero.
bytes_t toBytes(const std::string &s)
{
  return bytes_t(s.begin(), s.end());
}

// A firmware image: a pattern with the version record at 1024 naming
// firm_addr; bytes [hole_at, hole_at + hole_len) are erased (0xFF).
bytes_t firmware(size_t length, uint32_t firm_addr, size_t hole_at = 0, size_t hole_len = 0)
{
  // length must be at least 1096, because the record starts at 1024 and its address field ends
  // there.
  bytes_t b(length);
  for (size_t i = 0; i < length; i++)
  {
    // i * 7 alone would repeat every 256 bytes. The term i / 251 shifts each stretch, so byte 0 is
    // 0 and byte 256 is 1, and a block placed at the wrong offset is noticed.
    b[i] = (uint8_t)(i * 7 + i / 251);
  }
  // The pieces add up to 4 + 4 + 28 + 7 + 25 = 68 bytes, so the text ends exactly at 1092, where
  // the address is written next. Changing one length means changing its padding.
  std::string ver = std::string(" REV") + std::string("V1.2", 4) + std::string(28, '\0') + "unit-fw" +
                    std::string(25, '\0');
  memcpy(&b[1024], ver.data(), ver.size());
  lePut(&b, 1092, firm_addr, 4);
  // The hole is erased last and would wipe the version record if it covered 1024 to 1095, so
  // callers place it behind that. With the default length of 0 nothing is erased.
  std::fill(b.begin() + (long)hole_at, b.begin() + (long)(hole_at + hole_len), 0xFF);
  return b;
}

std::string hexByte(uint8_t v)
{
  // Upper case, as the expected messages quote these digits, for example "0xD7".
  static const char d[] = "0123456789ABCDEF";
  return std::string(1, d[v >> 4]) + d[v & 15];
}

// One Intel HEX record with its checksum.
std::string hexLine(uint8_t type, uint16_t offset, const bytes_t &data)
{
  // The count is a single byte, so data may hold at most 255 bytes. The offset goes high byte
  // first.
  bytes_t rec = {(uint8_t)data.size(), (uint8_t)(offset >> 8), (uint8_t)offset, type};
  rec.insert(rec.end(), data.begin(), data.end());
  uint8_t     sum  = 0;
  std::string line = ":";
  for (uint8_t v : rec)
  {
    sum = (uint8_t)(sum + v);
    line += hexByte(v);
  }
  // The checksum makes all bytes of the record add up to 0 modulo 256. An end record sums to 1, so
  // it closes with FF and reads ":00000001FF". A sum of 0 gives 0x100, which the cast turns into
  // 00.
  return line + hexByte((uint8_t)(0x100 - sum)) + "\r\n";
}

// One S-record with its checksum; the address takes 2, 3 or 4 bytes by type.
std::string srecLine(int type, uint32_t addr, const bytes_t &data)
{
  static const size_t addr_lens[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
  size_t              alen          = addr_lens[type];
  // The count covers the address, the data and the checksum byte, but not itself. An S3 record
  // with 4 data bytes thus carries 4 + 4 + 1 = 9.
  bytes_t             rec           = {(uint8_t)(alen + data.size() + 1)};
  for (size_t i = alen; i > 0; i--)
  {
    // Highest byte first: with 4 address bytes, 0x08010000 is written as 08 01 00 00.
    rec.push_back((uint8_t)(addr >> (8 * (i - 1))));
  }
  rec.insert(rec.end(), data.begin(), data.end());
  uint8_t     sum  = 0;
  std::string line = "S" + std::to_string(type);
  for (uint8_t v : rec)
  {
    sum = (uint8_t)(sum + v);
    line += hexByte(v);
  }
  // The checksum is the complement of the sum, not its negative as in hexLine. An S9 record for
  // address 0 sums to 3 and ends in FC.
  return line + hexByte((uint8_t)~sum) + "\n";
}

bytes_t slice(const bytes_t &b, size_t at, size_t n)
{
  // The end is clamped to the image, so the last record of an uneven image is simply shorter. at
  // itself must not lie beyond the end.
  return bytes_t(b.begin() + (long)at, b.begin() + (long)std::min(at + n, b.size()));
}

// An image as HEX records of 16 bytes under extended linear addresses, the
// erased hole left out, the records from the end back to the start.
std::string hexOf(const bytes_t &image, uint32_t addr, size_t hole_at = 0, size_t hole_len = 0)
{
  std::vector<std::string> recs;
  for (size_t at = 0; at < image.size(); at += 16)
  {
    // A record is left out when its first byte lies in the hole, so the hole must start and end on
    // a record boundary. Otherwise data beside it would be lost or erased bytes written.
    if (hole_len > 0 && at >= hole_at && at < hole_at + hole_len)
    {
      continue;
    }
    uint32_t a = addr + (uint32_t)at;
    // Each data record brings its own upper address half. Offset 16 becomes 0x0801 in the type 04
    // record and 0x0010 in the data record, and so each pair keeps its meaning when the order is
    // reversed.
    recs.push_back(hexLine(4, 0, {(uint8_t)(a >> 24), (uint8_t)(a >> 16)}) +
                   hexLine(0, (uint16_t)a, slice(image, at, 16)));
  }
  // With the lowest address last, the reader has to extend its image downwards and cannot take the
  // first record for the start.
  std::reverse(recs.begin(), recs.end());
  std::string text;
  for (const std::string &r : recs)
  {
    text += r;
  }
  // The type 05 record gives a start address, not data, and must leave the image unchanged. The
  // end record stays last, since data after it is refused.
  return text + hexLine(5, 0, {0x08, 0x01, 0x04, 0x49}) + hexLine(1, 0, {});
}

std::string srecOf(const bytes_t &image, uint32_t addr, size_t hole_at = 0, size_t hole_len = 0)
{
  std::string text    = srecLine(0, 0, toBytes("unit"));
  unsigned    records = 0;
  for (size_t at = 0; at < image.size(); at += 32)
  {
    if (hole_len > 0 && at >= hole_at && at < hole_at + hole_len)
    {
      continue;
    }
    text += srecLine(3, addr + (uint32_t)at, slice(image, at, 32));
    // Only data records are counted for S5, not the S0 header. 1400 bytes make 44 records of up to
    // 32 bytes, and a hole of 96 bytes leaves 41. The S5 field has 2 bytes, which limits this to
    // 65535.
    records++;
  }
  return text + srecLine(5, records, {}) + srecLine(7, addr, {});
}

// One program header and its bytes. Type 1 is a loadable segment and 4 a note. A memsz below the
// data size is raised to it, so 0 means no extra memory and a larger value adds memory without
// file bytes.
struct elf_seg_t
{
  uint32_t type;
  uint64_t paddr;
  uint64_t vaddr;
  bytes_t  data;
  uint64_t memsz;
};

// A linked little-endian program: the header, the program headers, then
// each segment's bytes.
bytes_t elfOf(bool is64, const std::vector<elf_seg_t> &segs, uint16_t type = 2)
{
  // The two classes differ in header sizes and in the width of addresses and offsets, so the
  // positions below come in pairs: the 64-bit one first, then the 32-bit one.
  size_t  ehsize = is64 ? 64 : 52, phentsize = is64 ? 56 : 32;
  size_t  word = is64 ? 8 : 4;
  bytes_t b(ehsize + phentsize * segs.size(), 0);
  memcpy(&b[0], "\177ELF", 4);
  b[4] = is64 ? 2 : 1;
  // 1 marks little-endian data. One of the refusal tests overwrites exactly this byte with 2.
  b[5] = 1;
  b[6] = 1;
  lePut(&b, 16, type, 2);
  lePut(&b, 18, 40, 2);
  lePut(&b, 20, 1, 4);
  lePut(&b, is64 ? 32 : 28, ehsize, word);
  lePut(&b, is64 ? 52 : 40, ehsize, 2);
  lePut(&b, is64 ? 54 : 42, phentsize, 2);
  lePut(&b, is64 ? 56 : 44, segs.size(), 2);
  for (size_t i = 0; i < segs.size(); i++)
  {
    size_t   ph     = ehsize + i * phentsize;
    // Taken before the insert, so it is the place where this segment's bytes begin. With one
    // 32-bit segment that is 52 + 32 = 84, the offset quoted in the expected messages.
    uint64_t offset = b.size();
    b.insert(b.end(), segs[i].data.begin(), segs[i].data.end());
    lePut(&b, ph, segs[i].type, 4);
    lePut(&b, ph + (is64 ? 8 : 4), offset, word);
    lePut(&b, ph + (is64 ? 16 : 8), segs[i].vaddr, word);
    lePut(&b, ph + (is64 ? 24 : 12), segs[i].paddr, word);
    lePut(&b, ph + (is64 ? 32 : 16), segs[i].data.size(), word);
    lePut(&b, ph + (is64 ? 40 : 20), std::max<uint64_t>(segs[i].memsz, segs[i].data.size()), word);
  }
  return b;
}

// Returns an empty string on success and the reason otherwise, so one comparison checks both. The
// old image is freed first, which allows the same variable to be loaded repeatedly but needs it
// zeroed before its first use.
std::string load(const bytes_t &file, image_t *p_image, bool force = false)
{
  imageFree(p_image);
  return imageLoadBytes(file.data(), file.size(), force, p_image) ? "" : p_image->why;
}

bytes_t flatOf(const image_t &image)
{
  // An image without data gives an empty vector, so a comparison after a failed load is still well
  // defined.
  return image.p_data != nullptr ? bytes_t(image.p_data, image.p_data + image.length) : bytes_t();
}

TEST(ImageSniff, KindOfTheFirstBytes)
{
  bytes_t raw = firmware(1200, kBase);
  // 0x3A is ':', so this file begins as an Intel HEX line would but never continues like one.
  bytes_t no_record(2000, 0x3A);
  bytes_t hex_looking = raw;
  // Replaces the first 10 bytes only. The record at 1024 stays intact and has to decide the kind.
  memcpy(hex_looking.data(), ":10000000\n", 10);
  struct
  {
    const char  *what;
    bytes_t      head;
    image_kind_t kind;
  } cases[] = {
    {"nothing", {}, IMAGE_KIND_EMPTY},
    {"RIFF WAVE", toBytes(std::string("RIFF\x24\0\0\0WAVEfmt ", 16)), IMAGE_KIND_WAV},
    {"RIFF of another kind", toBytes(std::string("RIFF\x24\0\0\0AVI LIST", 16)), IMAGE_KIND_RAW},
    {"UF2 block", toBytes(std::string("UF2\nWQ]\x9E\0\0\0\0", 12)), IMAGE_KIND_UF2},
    {"gzip", {0x1F, 0x8B, 0x08, 0x00}, IMAGE_KIND_GZIP},
    {"zip", toBytes("PK\x03\x04\x14\x00"), IMAGE_KIND_ZIP},
    {"empty zip", toBytes("PK\x05\x06"), IMAGE_KIND_ZIP},
    {"xz", toBytes(std::string("\xFD\x37zXZ\0\0", 7)), IMAGE_KIND_XZ},
    {"ELF", toBytes("\177ELF\x01\x01"), IMAGE_KIND_ELF},
    {"raw with its record", raw, IMAGE_KIND_RAW},
    {"a record at 1024 wins over a line that looks like HEX", hex_looking, IMAGE_KIND_RAW},
    {"Intel HEX after blank lines", toBytes("\r\n:020000040801F1\r\n:00000001FF\r\n"), IMAGE_KIND_IHEX},
    {"Intel HEX, one line without its newline", toBytes(":00000001FF"), IMAGE_KIND_IHEX},
    {"S-record", toBytes("S00600004844521B\nS9030000FC\n"), IMAGE_KIND_SREC},
    {"':' and a short line", toBytes(":0000\n"), IMAGE_KIND_RAW},
    {"'S' and a letter", toBytes("SOME TEXT\n"), IMAGE_KIND_RAW},
    {"HEX digits and a blank", toBytes(":00000001FF trailing\n"), IMAGE_KIND_RAW},
    {"no record, no magic", no_record, IMAGE_KIND_RAW},
  };
  for (const auto &c : cases)
  {
    // The sniffer gets no more than the head of the file, as much as IMAGE_HEAD_LEN allows. Short
    // cases are passed at their own length, the empty one with 0.
    size_t len = std::min(c.head.size(), (size_t)IMAGE_HEAD_LEN);
    EXPECT_EQ(imageSniff(c.head.data(), len), c.kind) << c.what;
  }
}

// The same image from HEX and S-record text, whole or fed in pieces of any
// size, holes filled with 0xFF.
TEST(ImageText, HexAndSrecGiveTheImageTheyDescribe)
{
  // 1216 and 96 are multiples of 16 and of 32, so both builders leave out exactly the same bytes,
  // and the hole lies behind the version record.
  const size_t hole_at = 1216, hole_len = 96;  // whole records of either kind
  bytes_t      image   = firmware(1400, kBase, hole_at, hole_len);
  std::string  texts[] = {hexOf(image, kBase, hole_at, hole_len), srecOf(image, kBase, hole_at, hole_len)};

  for (const std::string &text : texts)
  {
    image_t whole = {};
    ASSERT_EQ(load(toBytes(text), &whole), "") << text.substr(0, 40);
    EXPECT_EQ(whole.kind, text[0] == ':' ? IMAGE_KIND_IHEX : IMAGE_KIND_SREC);
    EXPECT_EQ(whole.addr, kBase);
    // The source image already holds 0xFF in the hole, so plain equality also proves the filling
    // of the gap.
    EXPECT_EQ(flatOf(whole), image);
    EXPECT_TRUE(whole.has_version);

    // Pieces of 1 split each record between all its characters, 45 is a full HEX data line with
    // its line break, and 4096 takes the S-record text in one go. The parser must therefore keep
    // an unfinished line between calls.
    for (size_t piece : {1, 7, 45, 4096})
    {
      image_flat_t   flat;
      image_text_t   parse;
      const uint8_t *p_data;
      uint32_t       length, addr;
      imageFlatInit(&flat);
      imageTextInit(&parse, whole.kind, &flat);
      for (size_t at = 0; at < text.size(); at += piece)
      {
        ASSERT_TRUE(imageTextFeed(&parse, (const uint8_t *)text.data() + at, std::min(piece, text.size() - at)))
          << flat.why;
      }
      // The last line may still be pending when the text ends, and a missing end record can only
      // be noticed here, so this comes before the image is finished.
      ASSERT_TRUE(imageTextEnd(&parse)) << flat.why;
      ASSERT_TRUE(imageFlatFinish(&flat, &p_data, &length, &addr));
      // The bytes are copied for the comparison before imageFlatFree runs.
      EXPECT_EQ(bytes_t(p_data, p_data + length), image) << "pieces of " << piece;
      imageFlatFree(&flat);
    }
    imageFree(&whole);
  }
}

// Under an extended segment address (type 02) a record's offset wraps at
// 64 KiB; an extended linear address (type 04) runs on.
TEST(ImageText, SegmentOffsetsWrapLinearOnesRunOn)
{
  // Eight bytes at offset 0xFFFC cross the 64 KiB limit after four. With segment 0x1000, base
  // 0x10000, bytes 5 to 8 return to 0x10000 and the image spans the full 64 KiB. With the linear
  // base 0x10000 they go on at 0x20000, so the image is 8 bytes from 0x1FFFC.
  bytes_t data = {1, 2, 3, 4, 5, 6, 7, 8};
  struct
  {
    std::string text;
    uint32_t    addr;
    bytes_t     flat;
  } cases[] = {
    {hexLine(2, 0, {0x10, 0x00}) + hexLine(0, 0xFFFC, data) + hexLine(1, 0, {}), 0x10000,
     [] { bytes_t f(0x10000, 0xFF); memcpy(&f[0], "\x05\x06\x07\x08", 4); memcpy(&f[0xFFFC], "\x01\x02\x03\x04", 4); return f; }()},
    {hexLine(4, 0, {0x00, 0x01}) + hexLine(0, 0xFFFC, data) + hexLine(1, 0, {}), 0x1FFFC, data},
  };
  for (const auto &c : cases)
  {
    image_flat_t   flat;
    image_text_t   parse;
    const uint8_t *p_data;
    uint32_t       length, addr;
    // The parser is driven directly because these few bytes hold no version record, and
    // imageLoadBytes would refuse them for that.
    imageFlatInit(&flat);
    imageTextInit(&parse, IMAGE_KIND_IHEX, &flat);
    ASSERT_TRUE(imageTextFeed(&parse, (const uint8_t *)c.text.data(), c.text.size()) && imageTextEnd(&parse))
      << flat.why;
    ASSERT_TRUE(imageFlatFinish(&flat, &p_data, &length, &addr));
    EXPECT_EQ(addr, c.addr);
    EXPECT_EQ(bytes_t(p_data, p_data + length), c.flat);
    imageFlatFree(&flat);
  }
}

// A damaged or malformed file is refused whole, naming the line.
TEST(ImageText, RefusalsNameTheLine)
{
  std::string hex_good = hexLine(4, 0, {0x08, 0x01}) + hexLine(0, 0, {1, 2, 3, 4});
  std::string bad_sum  = ":0400100005060708D7\r\n";  // its bytes make 0xD2
  std::string s_data   = srecLine(3, kBase, {1, 2, 3, 4});
  struct
  {
    const char *what;
    std::string text;
    std::string why;
  } cases[] = {
    {"checksum", hex_good + bad_sum + hexLine(1, 0, {}), "Intel HEX line 3: checksum 0xD7, its bytes make 0xD2: the file is damaged"},
    {"a letter for a digit", hex_good + ":04001000050G0708D0\n" + hexLine(1, 0, {}),
     "Intel HEX line 3: 'G' in column 13 is not a hex digit"},
    {"odd digits", hex_good + ":0400100005060708D\n", "Intel HEX line 3: 17 hex digits: not a whole record"},
    {"count beyond the line", hex_good + ":0800100005060708D8\n", "Intel HEX line 3: its count byte says 8 bytes"},
    {"unknown type", hex_good + hexLine(6, 0, {}), "Intel HEX line 3: record type 0x06"},
    {"end record with data", hex_good + hexLine(1, 0, {0}), "Intel HEX line 3: a type 0x01 record holds 1 bytes"},
    {"a line of another format", hex_good + s_data, "Intel HEX line 3: an Intel HEX record begins with ':'"},
    {"a record after the end", hex_good + hexLine(1, 0, {}) + "\n" + hexLine(0, 0x10, {1}),
     "Intel HEX line 5: a record after the end record of line 3"},
    {"no end record", hex_good, "Intel HEX: no end-of-file record (:00000001FF): the file may be cut short"},
    {"overlap", hex_good + hexLine(0, 2, {9, 9}) + hexLine(1, 0, {}),
     "Intel HEX line 3: its data at 0x08010002 overlaps data given before"},
    {"range over 64 MiB", hex_good + hexLine(4, 0, {0x0C, 0x01}) + hexLine(0, 0, {1}) + hexLine(1, 0, {}),
     "Intel HEX line 4: its data would span 0x08010000 to 0x0C010000, 67108865 bytes: more than 64 MiB"},
    {"longer than any record", hex_good + ":" + std::string(700, '0') + "\n", "Intel HEX line 3: longer than any record"},
    {"S-record checksum", s_data.substr(0, s_data.size() - 3) + "00\n" + srecLine(7, 0, {}),
     "Motorola S-record line 1: checksum 0x00, its bytes make 0xE3"},
    {"S4", s_data + "S4030000FC\n", "Motorola S-record line 2: an S-record begins with S0 to S3 or S5 to S9"},
    {"S5 counting a record too many", s_data + srecLine(5, 2, {}) + srecLine(7, 0, {}),
     "Motorola S-record line 2: S5 counts 2 data records, the file has 1 before it"},
    {"no S7 to S9", s_data, "Motorola S-record: no S7, S8 or S9 end record"},
    {"S3 beyond 4 GiB", srecLine(3, 0xFFFFFFFE, {1, 2, 3, 4}) + srecLine(7, 0, {}),
     "Motorola S-record line 1: 4 bytes at 0xFFFFFFFE reach beyond the 32-bit address space"},
  };
  for (const auto &c : cases)
  {
    image_t image = {};
    // Only the beginning is compared, as long as the expected text, so a message may go on with
    // advice. An accepted file returns an empty string and fails as well.
    EXPECT_EQ(load(toBytes(c.text), &image).substr(0, c.why.size()), c.why) << c.what;
    imageFree(&image);
  }
}

// ELF: the loadable segments' file bytes by physical address; memory-only
// segments, other segment types and the virtual addresses play no part.
TEST(ImageElf, LoadableSegmentsByPhysicalAddress)
{
  bytes_t image = firmware(1300, kBase, 1100, 100);
  for (bool is64 : {false, true})
  {
    // Each distractor would show: the note would pull in address 0, the virtual address 0x20000000
    // would stretch the range beyond 64 MiB, and the memory-only segment would move the start to
    // 0x08000000. Bytes 1100 to 1199 are in no segment and must come out as 0xFF.
    bytes_t file   = elfOf(is64, {{1, kBase, kBase, slice(image, 0, 1100), 0},
                                  {4, 0, 0, {0xAA, 0xBB}, 0},                                     // a note
                                  {1, kBase + 1200, 0x20000000, slice(image, 1200, 100), 0x400},  // data run from RAM
                                  {1, 0x08000000, 0x20000400, {}, 0x100}});                       // .bss
    image_t loaded = {};
    ASSERT_EQ(load(file, &loaded), "") << is64;
    EXPECT_EQ(loaded.kind, IMAGE_KIND_ELF);
    EXPECT_EQ(loaded.addr, kBase);
    EXPECT_EQ(flatOf(loaded), image) << is64;
    imageFree(&loaded);
  }
}

TEST(ImageElf, Refusals)
{
  bytes_t image      = firmware(1200, kBase);
  bytes_t good       = elfOf(false, {{1, kBase, kBase, image, 0}});
  // Copies of one valid file, each with a single defect, so the reason reported can only come from
  // that defect.
  bytes_t big_endian = good, cut = good, phdrs_out = good;
  big_endian[5] = 2;
  // One byte less is enough: the segment still claims 1200 bytes from offset 84.
  cut.resize(cut.size() - 1);
  // Offset 28 of a 32-bit header tells where the program headers are. It now points at the very
  // end of the file, where not even one fits.
  lePut(&phdrs_out, 28, good.size(), 4);
  // The overlap is reported at 0x080103E8, which is the base plus 1000. In the last case the data
  // lies 64 KiB lower than the address in its record, so the file is well formed but the two
  // disagree.
  struct
  {
    const char *what;
    bytes_t     file;
    std::string why;
  } cases[] = {
    {"big-endian", big_endian, "ELF: a big-endian ELF file"},
    {"object file", elfOf(false, {{1, kBase, kBase, image, 0}}, 1), "ELF: an object file, not a linked program"},
    {"shared object", elfOf(true, {{1, kBase, kBase, image, 0}}, 3), "ELF: a shared object"},
    {"no program headers", elfOf(false, {}), "ELF: no program headers: nothing to load"},
    {"nothing loadable", elfOf(false, {{1, kBase, kBase, {}, 0x100}}), "ELF: no loadable segment with bytes"},
    {"segment cut short", cut, "ELF: program header 0: its 1200 bytes at offset 84 lie beyond the end of the file"},
    {"program headers out of the file", phdrs_out, "ELF: its program headers lie beyond the end of the file"},
    {"overlapping segments",
     elfOf(false, {{1, kBase, kBase, image, 0}, {1, kBase + 1000, kBase + 1000, {1, 2, 3}, 0}}),
     "ELF: program header 1: its data at 0x080103E8 overlaps data given before"},
    {"beyond 4 GiB", elfOf(true, {{1, 0x100000000ull, 0, image, 0}}),
     "ELF: program header 0: 1200 bytes at 0x100000000 reach beyond the 32-bit address space"},
    {"linked for another address", elfOf(false, {{1, kBase - 0x10000, kBase, image, 0}}),
     "ELF: its data starts at 0x08000000 but its version record's firm addr is 0x08010000"},
  };
  for (const auto &c : cases)
  {
    image_t loaded = {};
    EXPECT_EQ(load(c.file, &loaded).substr(0, c.why.size()), c.why) << c.what;
    imageFree(&loaded);
  }
}

// A section header of elfWithSections: its type, flags, address and where
// its bytes lie in the file.
struct elf_sec_t
{
  uint32_t type;
  uint64_t flags;
  uint64_t addr;
  uint64_t offset;
  uint64_t size;
};

// Section type 1 has bytes in the file and type 8 has none, as with .bss. Flag 2 marks sections
// that occupy memory in the running program, and the cases add flag 1 for writable ones.
const uint32_t kProgbits = 1, kNobits = 8, kAlloc = 2;

// Where elfOf puts the bytes of segment k.
uint64_t elfSegOffset(bool is64, const std::vector<elf_seg_t> &segs, size_t k)
{
  // Repeats the layout of elfOf, headers first and then the data in order, so the two must be
  // changed together. For two 32-bit segments the first starts at 52 + 2 * 32 = 116.
  uint64_t at = (is64 ? 64 : 52) + (is64 ? 56 : 32) * segs.size();
  for (size_t i = 0; i < k; i++)
  {
    at += segs[i].data.size();
  }
  return at;
}

// elfOf's program with a section header table at its end, the null section
// first.
bytes_t elfWithSections(bool is64, const std::vector<elf_seg_t> &segs, const std::vector<elf_sec_t> &secs)
{
  bytes_t b         = elfOf(is64, segs);
  size_t  word      = is64 ? 8 : 4;
  size_t  shentsize = is64 ? 64 : 40;
  size_t  shoff     = b.size();

  // The new space is zeroed, which already makes the first header the null section the format
  // requires. Names and the remaining fields stay 0.
  b.resize(shoff + shentsize * (secs.size() + 1), 0);
  // Position, entry size and count of the table are patched into the header that elfOf wrote. The
  // count includes the null section.
  lePut(&b, is64 ? 40 : 32, shoff, word);
  lePut(&b, is64 ? 58 : 46, shentsize, 2);
  lePut(&b, is64 ? 60 : 48, secs.size() + 1, 2);
  for (size_t i = 0; i < secs.size(); i++)
  {
    // Shifted by one for the null section, so secs[0] is the "section 1" of the messages.
    size_t sh = shoff + (i + 1) * shentsize;
    lePut(&b, sh + 4, secs[i].type, 4);
    lePut(&b, sh + 8, secs[i].flags, word);
    lePut(&b, sh + 8 + word, secs[i].addr, word);
    lePut(&b, sh + 8 + 2 * word, secs[i].offset, word);
    lePut(&b, sh + 8 + 3 * word, secs[i].size, word);
  }
  return b;
}

// With section headers, the allocated sections with bytes are the image,
// each at its load address (the segment's physical address plus its offset
// in the segment): the padding between two sections of one segment is a gap
// (0xFF), as objcopy's HEX and S-record files leave it; .bss, sections that
// are not loaded and empty ones play no part.
TEST(ImageElf, AllocatedSectionsByLoadAddress)
{
  // Holds 0xFF from 1100 to 1199, whereas the file built below has zeros there. The difference
  // shows whether the sections or the whole segment were taken.
  bytes_t image = firmware(1300, kBase, 1100, 100);  // the gap: 0xFF
  bytes_t data  = {0xD1, 0xD2, 0xD3, 0xD4};
  for (bool is64 : {false, true})
  {
    bytes_t padded = slice(image, 0, 1300);
    std::fill(padded.begin() + 1100, padded.begin() + 1200, 0);  // the linker's padding
    std::vector<elf_seg_t> segs = {{1, kBase, kBase, padded, 0},
                                   {1, kBase + 1300, 0x20000000, data, 0x100}};  // .data run from RAM
    // Sections refer to their bytes by position in the file, and the loader has to find the
    // segment holding that position to work out the load address.
    uint64_t               seg0 = elfSegOffset(is64, segs, 0), seg1 = elfSegOffset(is64, segs, 1);
    // The third section runs at 0x20000000 but loads at the base plus 1300, its segment's physical
    // address. The last three must be ignored: one has no bytes in the file, one is not allocated,
    // one is empty.
    bytes_t                file = elfWithSections(is64, segs,
                                                  {{kProgbits, kAlloc, kBase, seg0, 1100},
                                                   {kProgbits, kAlloc, kBase + 1200, seg0 + 1200, 100},
                                                   {kProgbits, kAlloc | 1, 0x20000000, seg1, 4},
                                                   {kNobits, kAlloc | 1, 0x20000004, seg1 + 4, 0xFC},
                                                   {kProgbits, 0, 0, seg0 + 1100, 50},  // .comment
                                                   {kProgbits, kAlloc, kBase + 1300, seg0, 0}});
    // The 4 bytes of .data follow the 1300 bytes of code directly, which makes 1304 in all.
    bytes_t                want = image;
    want.insert(want.end(), data.begin(), data.end());
    image_t loaded = {};
    ASSERT_EQ(load(file, &loaded), "") << is64;
    EXPECT_EQ(loaded.addr, kBase);
    EXPECT_EQ(flatOf(loaded), want) << is64;

    // Without section headers the segments stand for them: the padding too.
    bytes_t whole = padded;
    whole.insert(whole.end(), data.begin(), data.end());
    ASSERT_EQ(load(elfOf(is64, segs), &loaded), "") << is64;
    EXPECT_EQ(flatOf(loaded), whole) << is64;
    imageFree(&loaded);
  }
}

// A section no segment holds, and every section of a file whose physical
// addresses are all 0, lie at their own addresses.
TEST(ImageElf, SectionsOutsideSegmentsAtTheirOwnAddress)
{
  bytes_t                image = firmware(1200, kBase);
  // The last 100 bytes sit in a note segment, which is not loadable and has address 0. Their
  // section must go by its own address, the base plus 1100, to complete the image.
  std::vector<elf_seg_t> segs  = {{1, kBase, kBase, slice(image, 0, 1100), 0}, {4, 0, 0, slice(image, 1100, 100), 0}};
  uint64_t               seg0 = elfSegOffset(false, segs, 0), note = elfSegOffset(false, segs, 1);
  bytes_t                file = elfWithSections(
                   false, segs, {{kProgbits, kAlloc, kBase, seg0, 1100}, {kProgbits, kAlloc, kBase + 1100, note, 100}});
  image_t loaded = {};
  ASSERT_EQ(load(file, &loaded), "");
  EXPECT_EQ(flatOf(loaded), image);

  // Were the physical address 0 taken, the image would start at 0.
  std::vector<elf_seg_t> zero = {{1, 0, kBase, slice(image, 0, 1200), 0}};
  file                        = elfWithSections(false, zero, {{kProgbits, kAlloc, kBase, elfSegOffset(false, zero, 0), 1200}});
  ASSERT_EQ(load(file, &loaded), "");
  EXPECT_EQ(loaded.addr, kBase);
  EXPECT_EQ(flatOf(loaded), image);
  imageFree(&loaded);
}

TEST(ImageElf, SectionRefusals)
{
  bytes_t                image     = firmware(1200, kBase);
  std::vector<elf_seg_t> segs      = {{1, kBase, kBase, image, 0}};
  uint64_t               at        = elfSegOffset(false, segs, 0);
  bytes_t                good      = elfWithSections(false, segs, {{kProgbits, kAlloc, kBase, at, 1200}});
  bytes_t                table_out = good, small_entries = good;
  // The table has two entries of 40 bytes. Starting it 40 bytes before the end leaves room for the
  // null section, while the real one would lie outside.
  lePut(&table_out, 32, good.size() - 40, 4);
  // Offset 46 holds the size of one section header, here 8 bytes where 40 are needed.
  lePut(&small_entries, 46, 8, 2);
  struct
  {
    const char *what;
    bytes_t     file;
    std::string why;
  } cases[] = {
    {"section beyond the end", elfWithSections(false, segs, {{kProgbits, kAlloc, kBase, at, 5000}}),
     "ELF: section 1: its 5000 bytes at offset 84 lie beyond the end of the file"},
    {"section headers out of the file", table_out, "ELF: its section headers lie beyond the end of the file"},
    {"section headers too small", small_entries, "ELF: section headers of 8 bytes"},
    {"nothing allocated", elfWithSections(false, segs, {{kProgbits, 0, 0, at, 1200}, {kNobits, kAlloc, kBase, at, 8}}),
     "ELF: no allocated section with bytes in the file"},
    {"overlapping sections",
     elfWithSections(false, segs, {{kProgbits, kAlloc, kBase, at, 1200}, {kProgbits, kAlloc, kBase + 8, at + 8, 8}}),
     "ELF: section 2: its data at 0x08010008 overlaps data given before"},
  };
  for (const auto &c : cases)
  {
    image_t loaded = {};
    EXPECT_EQ(load(c.file, &loaded).substr(0, c.why.size()), c.why) << c.what;
    imageFree(&loaded);
  }
  image_t loaded = {};
  // The undamaged file loads, so the refusals above are due to the changes and not to the way the
  // file was built.
  EXPECT_EQ(load(good, &loaded), "");
  imageFree(&loaded);
}

// Whatever the kind, the flat image must be firmware of this device: the
// record at 1024 naming the lowest address. Only a raw file may go without
// it, and only when forced.
TEST(ImageLoad, OnlyFirmwareOfThisDevice)
{
  bytes_t image = firmware(1200, kBase);
  // Valid in itself but naming 0x08000000. Placed at the base by hexOf, it must be refused because
  // the two addresses differ.
  bytes_t other = firmware(1200, 0x08000000);
  bytes_t bare(1200, 0x11);
  image_t loaded = {};

  EXPECT_EQ(load(toBytes(hexOf(other, kBase)), &loaded),
            "Intel HEX: its data starts at 0x08010000 but its version record's firm addr is 0x08000000: linked for "
            "another address than its record names; rebuild it so the two agree");
  // Force is set and still does not help: it excuses a missing record in raw files only.
  EXPECT_EQ(load(toBytes(srecOf(bare, kBase)), &loaded, true),
            "Motorola S-record: the image from 0x08010000 (1200 bytes) holds no version record at offset 1024: not a firmware "
            "image of this device");
  // 1090 bytes cut through the record, whose address field ends at 1096, so a partial record
  // counts as none. The 40 characters compared end inside the byte count.
  EXPECT_EQ(load(toBytes(hexOf(slice(image, 0, 1090), kBase)), &loaded).substr(0, 40),
            "Intel HEX: the image from 0x08010000 (10");

  // rfind with position 0 looks at the start of the text only, so this is a prefix test.
  EXPECT_EQ(load(bare, &loaded).rfind("no version record at offset 1024 (11 11 11 11 there, not \" REV\"): not a "
                                      "firmware image of this device",
                                      0),
            0u)
    << loaded.why;
  EXPECT_NE(loaded.why.find("--force flashes a raw file as it stands"), std::string::npos) << loaded.why;
  EXPECT_EQ(load(slice(image, 0, 1000), &loaded).rfind("1000 bytes, too short for the version record at offset 1024", 0),
            0u)
    << loaded.why;
  // The same bytes that were refused above now load unchanged, with has_version false to tell the
  // caller that nothing vouches for them.
  ASSERT_EQ(load(bare, &loaded, true), "");
  EXPECT_EQ(loaded.kind, IMAGE_KIND_RAW);
  EXPECT_FALSE(loaded.has_version);
  EXPECT_EQ(flatOf(loaded), bare);
  ASSERT_EQ(load(image, &loaded), "");
  EXPECT_TRUE(loaded.has_version);
  // A raw file carries no load address of its own, so addr stays 0 even though the version record
  // names one.
  EXPECT_EQ(loaded.addr, 0u);

  // Force never flashes a file of another kind.
  EXPECT_EQ(load(toBytes(std::string("RIFF\x24\0\0\0WAVEfmt ", 16)), &loaded, true),
            "a WAV audio file, not firmware: stream it with -m audio, or give the firmware image");
  EXPECT_EQ(load({}, &loaded, true), "an empty file: there is no image in it");
  imageFree(&loaded);
}

// The widest range is 64 MiB; the window holds any such range around the
// first address, on either side.
TEST(ImageFlat, RangeUpTo64MiBEitherSide)
{
  // 64 * 2^20 bytes. A second byte at distance mib64 - 1 makes the span exactly this long, the
  // largest that is allowed.
  const uint64_t mib64 = 64ull << 20;
  for (int64_t dir : {1, -1})
  {
    image_flat_t   flat;
    uint8_t        b = 0x5A;
    const uint8_t *p_data;
    uint32_t       length, addr;
    uint64_t       first = 0x10000000;
    // For dir -1 the negative distance is converted to unsigned and the addition wraps modulo
    // 2^64, which amounts to a subtraction: 0x10000000 becomes 0x0C000001.
    uint64_t       far   = first + (uint64_t)(dir * (int64_t)(mib64 - 1));
    imageFlatInit(&flat);
    ASSERT_TRUE(imageFlatPlace(&flat, first, &b, 1));
    ASSERT_TRUE(imageFlatPlace(&flat, far, &b, 1)) << flat.why;
    // One byte further in the same direction is refused. The finish below still succeeds with the
    // old length, so a refused placement leaves the earlier data usable.
    EXPECT_FALSE(imageFlatPlace(&flat, far + (uint64_t)dir, &b, 1));
    EXPECT_NE(std::string(flat.why).find("more than 64 MiB"), std::string::npos) << flat.why;
    ASSERT_TRUE(imageFlatFinish(&flat, &p_data, &length, &addr));
    EXPECT_EQ(length, mib64);
    // The start is the lowest address placed, not the first one given: going down, that is the far
    // byte.
    EXPECT_EQ(addr, dir > 0 ? first : far);
    EXPECT_EQ(p_data[0], 0x5A);
    // The middle was never written and must read as erased flash, while both ends hold the bytes
    // placed.
    EXPECT_EQ(p_data[length / 2], 0xFF);
    EXPECT_EQ(p_data[length - 1], 0x5A);
    imageFlatFree(&flat);
  }
}

}  // namespace
