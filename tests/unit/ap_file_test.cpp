/*
 * Tests how image files are measured, identified and saved, mostly on files built in the folder of
 * tempDir. pattern and versionRecord make the content, writeTempFile or apSaveFile puts it on
 * disk, and the results are compared with values worked out here or with the bytes readAll
 * returns. Two tests also capture standard error, because the messages are part of what they
 * check. The text form of an image's identity is tested in memory alone.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ap_file.h"
#include "ap_image_check.h"
#include "ap_save.h"
#include "proc.h"
#include "util.h"

static std::string versionRecord(uint32_t magic, const char *ver, const char *name, uint32_t addr)
{
  firm_ver_t rec;
  // Clears the whole record first, so fields not set below and any padding are zero in the file.
  memset(&rec, 0, sizeof(rec));
  rec.magic_number = magic;
  strncpy(rec.version_str, ver, sizeof(rec.version_str));
  strncpy(rec.name_str, name, sizeof(rec.name_str));
  rec.firm_addr = addr;
  return std::string((const char *)&rec, sizeof(rec));
}

static std::string readAll(const std::string &path)
{
  std::ifstream      in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

static std::string pattern(size_t len)
{
  std::string s(len, 0);
  for (size_t i = 0; i < len; i++)
  {
    // Gives 3, 10, 17 and so on, repeating after 256 bytes because 7 is odd; each block of 1024
    // bytes is therefore the same.
    s[i] = (char)(i * 7 + 3);
  }
  return s;
}

TEST(FileInspection, SizeAndCrcOfImages)
{
  // clang-format off
  struct { size_t len; } cases[] = {{0}, {1}, {1023}, {1024}, {1025}, {4096}, {100000}};
  // clang-format on
  for (const auto &c : cases)
  {
    std::string bytes = pattern(c.len);
    std::string path  = writeTempFile("img" + std::to_string(c.len), bytes);
    uint16_t    crc   = 0;
    // The expected value comes from utilUpdateCrc one byte at a time, so this checks how the file
    // is read and not the CRC formula. The empty file keeps the starting value 0.
    for (unsigned char b : bytes)
    {
      utilUpdateCrc(&crc, b);
    }
    EXPECT_EQ(getFileSize((char *)path.c_str()), (int32_t)c.len);
    EXPECT_EQ(getFileCrc((char *)path.c_str()), (uint32_t)crc) << c.len;
  }
}

TEST(FileInspection, VersionRecordCases)
{
  // The record is expected at offset 1024 and is 72 bytes long, so a file of 1024 + 72 = 1096
  // bytes just holds it. With 40 bytes left the count is 40 and the magic number is still found. A
  // wrong magic number still counts 72, so callers have to check that field themselves.
  std::string good = versionRecord(VERSION_MAGIC_NUMBER, "V1.2.3", "demo-fw", 0x08010000);
  struct
  {
    const char *name;
    std::string bytes;
    int32_t     count;
    bool        valid;
  } cases[] = {
    {"empty", "", 0, false},
    {"exactly 1024", pattern(1024), 0, false},
    {"short record", pattern(1024) + good.substr(0, 40), 40, true},
    {"exact 1096", pattern(1024) + good, 72, true},
    {"longer image", pattern(1024) + good + pattern(500), 72, true},
    {"wrong magic", pattern(1024) + versionRecord(0x56455221, "V1", "x", 1), 72, false},
  };
  for (const auto &c : cases)
  {
    std::string path = writeTempFile(std::string("ver-") + c.name, c.bytes);
    firm_ver_t  ver;
    // The non-zero fill makes bytes that getFileVersion does not write visible in the check of the
    // tail below.
    memset(&ver, 0xAB, sizeof(ver));
    EXPECT_EQ(getFileVersion((char *)path.c_str(), &ver), c.count) << c.name;
    EXPECT_EQ(ver.magic_number == VERSION_MAGIC_NUMBER, c.valid) << c.name;
    if (c.valid && c.count == 72)
    {
      EXPECT_STREQ(ver.version_str, "V1.2.3");
      EXPECT_STREQ(ver.name_str, "demo-fw");
      EXPECT_EQ(ver.firm_addr, 0x08010000u);
    }
    if (c.count < 72)
    {
      // Nothing stale is left where the file had no bytes.
      const uint8_t *p = (const uint8_t *)&ver;
      for (size_t i = (size_t)c.count; i < sizeof(ver); i++)
      {
        ASSERT_EQ(p[i], 0) << c.name << " byte " << i;
      }
    }
  }
}

TEST(FileInspection, UnreadableFilesGiveFailureValues)
{
  std::string missing = tempDir() + "/no-such-file.bin";
  std::string dir     = tempDir();
  // The specified line, then the system's reason.
  for (const auto &c : {std::make_pair(missing, "No such file or directory"), std::make_pair(dir, "Is a directory")})
  {
    const std::string &path = c.first;
    firm_ver_t         ver;
    memset(&ver, 0x5A, sizeof(ver));
    testing::internal::CaptureStderr();
    EXPECT_EQ(getFileSize((char *)path.c_str()), -1);
    EXPECT_EQ(getFileCrc((char *)path.c_str()), 0xFFFFFFFFu);
    EXPECT_EQ(getFileVersion((char *)path.c_str(), &ver), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // A failed open leaves the record alone, unlike a short file, where the rest is zeroed.
    EXPECT_EQ(ver.magic_number, 0x5A5A5A5Au) << "record left as it was";
    std::string line = "Unable to open " + path + "\n" + path + ": " + c.second + "\n";
    // Each of the three calls prints the same pair of lines, so the captured text is that pair
    // three times.
    EXPECT_EQ(err, line + line + line);
  }
}

TEST(FileInspection, ImageOf2GiBIsRefused)
{
  std::string path = tempDir() + "/sparse-2g.bin";
  FILE       *fp   = fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  // 0x80000000 is 2147483648, one more than an int32_t can hold. ftruncate sets the length without
  // writing data, so the file takes almost no disk space.
  ASSERT_EQ(ftruncate(fileno(fp), 0x80000000LL), 0);
  fclose(fp);

  testing::internal::CaptureStderr();
  EXPECT_EQ(getFileSize((char *)path.c_str()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("2 GiB"), std::string::npos) << err;
  remove(path.c_str());
}

// --image-check's text: what apImageText writes reads back, and nothing
// but a size below 2 GiB, a 0x CRC of one to four digits and, if any, the
// kind of a flashed file is taken.
TEST(ImageCheck, TextReadsBackAndOddTextsAreRefused)
{
  for (ap_image_id_t id : {ap_image_id_t{0, 0, -1}, ap_image_id_t{65536, 0x175F, IMAGE_KIND_RAW},
                           ap_image_id_t{0x7FFFFFFF, 0xFFFF, IMAGE_KIND_SREC}})
  {
    // Starts with values the first identity does not have, so a parse that reports success without
    // storing a size is noticed.
    ap_image_id_t back = {-1, 0, -1};
    std::string   text = apImageText(id);
    EXPECT_TRUE(apImageParse(text.c_str(), &back)) << text;
    EXPECT_TRUE(apImageSame(back, id)) << text;
    // Compared separately because apImageSame accepts any kind when its first argument has kind
    // -1.
    EXPECT_EQ(back.kind, id.kind) << text;
  }
  EXPECT_EQ(apImageText(ap_image_id_t{4000, 0x0A, -1}), "4000:0x000A");
  EXPECT_EQ(apImageText(ap_image_id_t{4000, 0x0A, IMAGE_KIND_IHEX}), "4000:0x000A:ihex");
  ap_image_id_t id;
  // Reading is looser than writing: one lower-case digit is accepted, while apImageText pads to
  // four upper-case digits.
  EXPECT_TRUE(apImageParse("4000:0xa", &id));
  EXPECT_EQ(id.crc, 0x000A);
  EXPECT_EQ(id.kind, -1);
  EXPECT_TRUE(apImageParse("4000:0xa:elf", &id));
  EXPECT_EQ(id.kind, IMAGE_KIND_ELF);
  // A check without a kind takes any; with one, only that one.
  EXPECT_TRUE(apImageSame(ap_image_id_t{1, 2, -1}, ap_image_id_t{1, 2, IMAGE_KIND_ELF}));
  EXPECT_FALSE(apImageSame(ap_image_id_t{1, 2, IMAGE_KIND_RAW}, ap_image_id_t{1, 2, IMAGE_KIND_ELF}));
  // 2147483648 is one above the largest size accepted earlier, 0x7FFFFFFF. The kind is
  // case-sensitive, and nothing may follow it.
  for (const char *text : {"", "4000", "4000:", "4000:0x", "4000:0x12345", "4000:175F", ":0x1", "-1:0x1", "+1:0x1",
                           "2147483648:0x1", "99999999999:0x1", "4000:0x1F:", "4000:0x1G", "4000 :0x1", "0x10:0x1",
                           "4000:0x1:wav", "4000:0x1:RAW", "4000:0x1:raw:", "4000:0x1::raw"})
  {
    EXPECT_FALSE(apImageParse(text, &id)) << "\"" << text << "\"";
  }
}

// Files written whole: the new content or none, never a part, and no
// temporary file left beside them either way.
TEST(SaveFile, WholeOrNothing)
{
  std::string dir = tempDir() + "/save";
  std::filesystem::create_directories(dir);
  std::string path  = dir + "/image.bin";
  std::string first = pattern(5000), second = pattern(70000);

  ASSERT_TRUE(apSaveCheck("--read", path.c_str()));
  ASSERT_TRUE(apSaveFile(path.c_str(), first.data(), first.size()));
  EXPECT_EQ(readAll(path), first);
  // The second content is longer than the first and must replace it completely.
  ASSERT_TRUE(apSaveFile(path.c_str(), second.data(), second.size()));
  EXPECT_EQ(readAll(path), second) << "an existing file is replaced";

  // A folder is never replaced, and a missing folder takes nothing.
  std::string folder = dir + "/folder";
  std::filesystem::create_directories(folder);
  EXPECT_FALSE(apSaveCheck("--read", folder.c_str()));
  EXPECT_FALSE(apSaveFile(folder.c_str(), first.data(), first.size()));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  std::string missing = dir + "/no/such/folder/image.bin";
  EXPECT_FALSE(apSaveCheck("--read", missing.c_str()));
  // Cleared so that ENOENT can only come from the call below.
  errno = 0;
  EXPECT_FALSE(apSaveFile(missing.c_str(), first.data(), first.size()));
  EXPECT_EQ(errno, ENOENT);

  // The folder must hold just the image and the subfolder; a leftover temporary file from a
  // successful or refused save would be a third entry.
  size_t files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
  {
    files++;
    EXPECT_TRUE(entry.path().filename() == "image.bin" || entry.path().filename() == "folder") << entry.path();
  }
  EXPECT_EQ(files, 2u);
}
