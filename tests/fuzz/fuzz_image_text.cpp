// Intel HEX and S-record text fed to the parser in pieces of any size.
//
// Input: one control byte (bit 0: S-record instead of Intel HEX), one byte
// giving the size of the pieces (0 stands for 256), then the text. Fed in
// those pieces, the text must give what it gives fed whole: the same flat
// image, or the same refusal naming the same line.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "image.h"

static void fuzzCheck(bool ok)
{
  if (!ok)
  {
    abort();
  }
}

typedef struct
{
  bool        ok;
  std::string why;
  std::string flat;
  uint32_t    addr;
} fuzz_result_t;

static fuzz_result_t fuzzParse(image_kind_t kind, const uint8_t *p_text, size_t length, size_t piece)
{
  image_flat_t  flat;
  image_text_t  text;
  fuzz_result_t res = {false, "", "", 0};
  bool          fed = true;

  imageFlatInit(&flat);
  imageTextInit(&text, kind, &flat);
  for (size_t at = 0; at < length && fed; at += piece)
  {
    fed = imageTextFeed(&text, p_text + at, length - at < piece ? length - at : piece);
  }
  res.ok = fed && imageTextEnd(&text);
  if (res.ok)
  {
    const uint8_t *p_data;
    uint32_t       len;
    res.ok = imageFlatFinish(&flat, &p_data, &len, &res.addr);
    if (res.ok)
    {
      res.flat.assign((const char *)p_data, len);
    }
  }
  res.why = flat.why;
  fuzzCheck(res.ok || (!res.why.empty() && memchr(flat.why, 0, sizeof(flat.why)) != nullptr));
  imageFlatFree(&flat);
  return res;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  imageFlatSetSpanMax(1u << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 2)
  {
    return 0;
  }
  image_kind_t kind  = (data[0] & 1) ? IMAGE_KIND_SREC : IMAGE_KIND_IHEX;
  size_t       piece = data[1] == 0 ? 256 : data[1];
  // Exactly the text's size: a read past it is caught.
  std::string  text((const char *)data + 2, size - 2);

  fuzz_result_t whole  = fuzzParse(kind, (const uint8_t *)text.data(), text.size(), text.size() + 1);
  fuzz_result_t pieces = fuzzParse(kind, (const uint8_t *)text.data(), text.size(), piece);
  fuzzCheck(whole.ok == pieces.ok && whole.why == pieces.why);
  fuzzCheck(!whole.ok || (whole.flat == pieces.flat && whole.addr == pieces.addr && !whole.flat.empty()));
  fuzzCheck(!whole.ok || whole.flat.size() <= (1u << 20));
  return 0;
}
