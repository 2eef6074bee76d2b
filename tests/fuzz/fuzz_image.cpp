// Deciding what an -f file is, and converting a build's ELF, Intel HEX or
// S-record file to its flat image, under arbitrary files.
//
// Input: one control byte (bit 0: --force), then the file itself, held in a
// buffer of exactly its size so any read past it is caught. What is taken
// must be firmware of this device: a raw image as it stands (with its
// version record unless forced), or a flat image holding the record for
// its lowest address, every byte of it readable.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "image_load.h"

static void fuzzCheck(bool ok)
{
  if (!ok)
  {
    abort();
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  // Each image reserves twice its widest range as address space: a narrow
  // one keeps the runs fast. The limit's own checks are the same.
  imageFlatSetSpanMax(1u << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
  {
    return 0;
  }
  bool                 force = (data[0] & 1) != 0;
  std::vector<uint8_t> file(data + 1, data + size);
  image_t              image = {};
  size_t               head  = file.size() < IMAGE_HEAD_LEN ? file.size() : IMAGE_HEAD_LEN;

  if (!imageLoadBytes(file.data(), file.size(), force, &image))
  {
    fuzzCheck(!image.why.empty() && image.why.find('\n') == std::string::npos);
    fuzzCheck(image.p_data == nullptr || imageKindIsConverted(image.kind));
    imageFree(&image);
    return 0;
  }
  fuzzCheck(image.kind == imageSniff(file.data(), head));
  fuzzCheck(image.p_data != nullptr && image.length > 0);
  if (image.kind == IMAGE_KIND_RAW)
  {
    fuzzCheck(image.length == file.size() && memcmp(image.p_data, file.data(), file.size()) == 0);
    fuzzCheck(image.has_version == imageHasVersion(file.data(), file.size()));
    fuzzCheck(image.has_version || force);
  }
  else
  {
    uint32_t firm_addr;
    fuzzCheck(imageKindIsConverted(image.kind) && image.has_version);
    fuzzCheck(image.length >= IMAGE_HEAD_LEN && image.length <= (1u << 20));
    memcpy(&firm_addr, image.p_data + FIRM_VER_OFFSET + offsetof(firm_ver_t, firm_addr), 4);
    fuzzCheck(firm_addr == image.addr && (uint64_t)image.addr + image.length <= 0x100000000ull);
    // Every byte is there: a gap reads as erased flash or as data.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < image.length; i++)
    {
      sum += image.p_data[i];
    }
    fuzzCheck(sum <= 0xFFu * image.length);
  }
  imageFree(&image);
  return 0;
}
