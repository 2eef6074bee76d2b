/*
 * Works out from the start of an ELF file which byte ranges belong in flash, without touching the
 * data itself. imageElfHeadLen vets the header and says how many leading bytes are needed;
 * imageElfSegments, given at least that many, repeats the check and lists the ranges in table
 * order. Both pick a layout by the class byte and read fields through it, so one path serves 32-
 * and 64-bit files. A refusal leaves its sentence in p_why, which must have room for IMAGE_WHY_MAX
 * bytes.
 */
#include <stdio.h>
#include <string.h>

#include "image.h"

#define ELF_CLASS_32  1
#define ELF_CLASS_64  2
#define ELF_DATA_LSB  1
#define ELF_TYPE_REL  1
#define ELF_TYPE_EXEC 2
#define ELF_TYPE_DYN  3
#define ELF_PT_LOAD   1
#define ELF_PN_XNUM   0xFFFF
#define ELF_PHENT_MAX 256  // no known ABI comes near; keeps the table small

// Takes the highest byte first, so neither the host's byte order nor alignment matters: bytes 34
// 12 give 0x12, then 0x1234. At most 8 bytes fit the result.
static uint64_t elfGet(const uint8_t *p, size_t bytes)
{
  uint64_t v = 0;

  for (size_t i = bytes; i > 0; i--)
  {
    v = v << 8 | p[i - 1];
  }
  return v;
}

// Where the fields of the two classes lie.
typedef struct
{
  size_t ehsize;
  size_t phoff_at;
  // The entry count is the two bytes right after this field in both classes, so it has no offset
  // of its own.
  size_t phentsize_at;
  size_t word;  // bytes of an address or offset
  size_t phent_min;
  size_t p_offset_at;
  size_t p_paddr_at;
  size_t p_filesz_at;
} elf_layout_t;

static const elf_layout_t elf_layout32 = {52, 28, 42, 4, 32, 4, 12, 16};
static const elf_layout_t elf_layout64 = {64, 32, 54, 8, 56, 8, 24, 32};

// Returns 0 so that a caller can refuse in one statement; an accepted header gives at least its
// own size, 52 or 64.
static uint64_t elfRefuse(char *p_why, const char *p_what)
{
  snprintf(p_why, IMAGE_WHY_MAX, "%s", p_what);
  return 0;
}

static const char *elfTypeRefusal(uint64_t type)
{
  switch (type)
  {
    case ELF_TYPE_REL:
      return "an object file, not a linked program: link it first";
    case ELF_TYPE_DYN:
      return "a shared object or position-independent program, not firmware linked to its addresses";
    default:
      return "not an executable ELF file";
  }
}

uint64_t imageElfHeadLen(const uint8_t *p_head, size_t head_len, uint64_t file_size, char *p_why)
{
  const elf_layout_t *p_lay;
  uint64_t            phoff;
  uint64_t            phentsize;
  uint64_t            phnum;
  char                what[IMAGE_WHY_MAX];

  if (head_len < 6 || (p_head[4] != ELF_CLASS_32 && p_head[4] != ELF_CLASS_64))
  {
    return elfRefuse(p_why, "an ELF file of neither 32 nor 64 bits");
  }
  if (p_head[5] != ELF_DATA_LSB)
  {
    return elfRefuse(p_why, "a big-endian ELF file: only little-endian programs are taken");
  }
  p_lay = p_head[4] == ELF_CLASS_32 ? &elf_layout32 : &elf_layout64;
  // Once this passes, the header fields read below are in bounds: the last one ends at byte 46 or
  // 58.
  if (head_len < p_lay->ehsize)
  {
    return elfRefuse(p_why, "shorter than its ELF header");
  }
  if (elfGet(p_head + 16, 2) != ELF_TYPE_EXEC)
  {
    return elfRefuse(p_why, elfTypeRefusal(elfGet(p_head + 16, 2)));
  }
  phoff     = elfGet(p_head + p_lay->phoff_at, p_lay->word);
  phentsize = elfGet(p_head + p_lay->phentsize_at, 2);
  phnum     = elfGet(p_head + p_lay->phentsize_at + 2, 2);
  if (phnum == 0 || phnum == ELF_PN_XNUM)
  {
    return elfRefuse(p_why, phnum == 0 ? "no program headers: nothing to load"
                                       : "more program headers than its ELF header can count");
  }
  if (phentsize < p_lay->phent_min || phentsize > ELF_PHENT_MAX)
  {
    snprintf(what, sizeof(what), "program headers of %u bytes", (unsigned)phentsize);
    return elfRefuse(p_why, what);
  }
  // Subtracting only once phoff is known to fit keeps a huge 64-bit offset from wrapping. With
  // phoff 52 and three entries of 32, a file of 148 bytes just passes.
  if (phoff > file_size || phnum * phentsize > file_size - phoff)
  {
    return elfRefuse(p_why, "its program headers lie beyond the end of the file");
  }
  return phoff + phnum * phentsize > p_lay->ehsize ? phoff + phnum * phentsize : p_lay->ehsize;
}

bool imageElfSegments(const uint8_t *p_head, size_t head_len, uint64_t file_size,
                      std::vector<image_seg_t> *p_segs, char *p_why)
{
  uint64_t need = imageElfHeadLen(p_head, head_len, file_size, p_why);

  p_segs->clear();
  if (need == 0)
  {
    return false;
  }
  // The loop below reads the whole table from p_head, so a shorter buffer would be overrun.
  if (head_len < need)
  {
    snprintf(p_why, IMAGE_WHY_MAX, "its headers were not read whole");
    return false;
  }
  const elf_layout_t *p_lay     = p_head[4] == ELF_CLASS_32 ? &elf_layout32 : &elf_layout64;
  uint64_t            phoff     = elfGet(p_head + p_lay->phoff_at, p_lay->word);
  uint64_t            phentsize = elfGet(p_head + p_lay->phentsize_at, 2);
  uint64_t            phnum     = elfGet(p_head + p_lay->phentsize_at + 2, 2);

  for (uint32_t i = 0; i < phnum; i++)
  {
    // Steps by the file's own entry size, which may exceed the fields known here.
    const uint8_t *p_ph = p_head + phoff + i * phentsize;
    image_seg_t    seg;

    if (elfGet(p_ph, 4) != ELF_PT_LOAD)
    {
      continue;
    }
    seg.index  = i;
    seg.offset = elfGet(p_ph + p_lay->p_offset_at, p_lay->word);
    seg.paddr  = elfGet(p_ph + p_lay->p_paddr_at, p_lay->word);
    seg.filesz = elfGet(p_ph + p_lay->p_filesz_at, p_lay->word);
    if (seg.filesz == 0)
    {
      continue;  // memory only (.bss): nothing for the flash
    }
    if (seg.offset > file_size || seg.filesz > file_size - seg.offset)
    {
      snprintf(p_why, IMAGE_WHY_MAX, "program header %u: its %llu bytes at offset %llu lie beyond the end of the file",
               (unsigned)i, (unsigned long long)seg.filesz, (unsigned long long)seg.offset);
      return false;
    }
    // Neither sorted nor checked for overlap. A refusal further on leaves earlier entries in the
    // list, so it counts only when true is returned.
    p_segs->push_back(seg);
  }
  if (p_segs->empty())
  {
    snprintf(p_why, IMAGE_WHY_MAX, "no loadable segment with bytes in the file");
    return false;
  }
  return true;
}
