/*
 * Checks ELF headers held in memory and lists the byte ranges of the file that make up the flat
 * image. A caller asks imageElfHeadLen how much of the file's start is needed, then passes that
 * head on: imageElfShdrs locates the section header table, imageElfSections lists its sections,
 * and imageElfSegments serves a file that has no such table. The class byte picks one of two
 * layout tables, so the same code reads 32- and 64-bit files. A refusal leaves its reason in
 * p_why, and no state is kept between calls.
 */
#include <stdio.h>
#include <string.h>

#include "image.h"

#define ELF_CLASS_32   1
#define ELF_CLASS_64   2
#define ELF_DATA_LSB   1
#define ELF_TYPE_REL   1
#define ELF_TYPE_EXEC  2
#define ELF_TYPE_DYN   3
#define ELF_PT_LOAD    1
// Marks a program header count too large for its 16-bit field.
#define ELF_PN_XNUM    0xFFFF
#define ELF_PHENT_MAX  256  // no known ABI comes near; keeps the table small
// A section that takes up memory but has no bytes in the file, such as .bss.
#define ELF_SHT_NOBITS 8
#define ELF_SHF_ALLOC  0x2
#define ELF_SHENT_MAX  256

// Little-endian read from the highest byte down: the bytes 34 12 give 0x12, then 0x1234. Going
// byte by byte needs no alignment and gives the same value on any host. At most 8 bytes fit, and
// the caller must have checked that they are there.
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
  // The entry count is the two bytes after the entry size, hence the reads at phentsize_at + 2;
  // shentsize_at works the same way.
  size_t phentsize_at;
  size_t word;  // bytes of an address or offset
  size_t phent_min;
  size_t p_offset_at;
  size_t p_paddr_at;
  size_t p_filesz_at;
  size_t shoff_at;
  size_t shentsize_at;
  size_t shent_min;
  size_t p_vaddr_at;
  size_t p_memsz_at;
  size_t sh_flags_at;  // a word wide; sh_addr, sh_offset and sh_size follow it
} elf_layout_t;

// Values go by position, so a field added or moved in elf_layout_t must change in both rows.
static const elf_layout_t elf_layout32 = {52, 28, 42, 4, 32, 4, 12, 16, 32, 46, 40, 8, 20, 8};
static const elf_layout_t elf_layout64 = {64, 32, 54, 8, 56, 8, 24, 32, 40, 58, 64, 16, 40, 8};

// Returns 0 so that imageElfHeadLen can hand it straight on; a good length is never 0, being at
// least the ELF header's size. p_why must have room for IMAGE_WHY_MAX bytes.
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

  // Six bytes reach the class and byte order at 4 and 5, which must be known before the header's
  // full size is.
  if (head_len < 6 || (p_head[4] != ELF_CLASS_32 && p_head[4] != ELF_CLASS_64))
  {
    return elfRefuse(p_why, "an ELF file of neither 32 nor 64 bits");
  }
  if (p_head[5] != ELF_DATA_LSB)
  {
    return elfRefuse(p_why, "a big-endian ELF file: only little-endian programs are taken");
  }
  p_lay = p_head[4] == ELF_CLASS_32 ? &elf_layout32 : &elf_layout64;
  if (head_len < p_lay->ehsize)
  {
    return elfRefuse(p_why, "shorter than its ELF header");
  }
  // The type lies at 16 in both classes, so it needs no layout entry.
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
  // Compared by subtraction, since phoff plus the table's size could wrap around in 64 bits. The
  // product cannot: both factors are bounded by now.
  if (phoff > file_size || phnum * phentsize > file_size - phoff)
  {
    return elfRefuse(p_why, "its program headers lie beyond the end of the file");
  }
  // Two 56-byte headers at offset 64 need 64 + 112 = 176 bytes. A table that ends sooner still
  // needs the whole ELF header, whose fields are read again later.
  return phoff + phnum * phentsize > p_lay->ehsize ? phoff + phnum * phentsize : p_lay->ehsize;
}

bool imageElfSegments(const uint8_t *p_head, size_t head_len, uint64_t file_size,
                      std::vector<image_seg_t> *p_segs, char *p_why)
{
  // Called first because the reads below rely on its checks of class, entry size and table
  // position.
  uint64_t need = imageElfHeadLen(p_head, head_len, file_size, p_why);

  p_segs->clear();
  if (need == 0)
  {
    return false;
  }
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
    const uint8_t *p_ph = p_head + phoff + i * phentsize;
    image_seg_t    seg;

    if (elfGet(p_ph, 4) != ELF_PT_LOAD)
    {
      continue;
    }
    seg.index      = i;
    seg.is_section = false;
    seg.offset     = elfGet(p_ph + p_lay->p_offset_at, p_lay->word);
    seg.paddr      = elfGet(p_ph + p_lay->p_paddr_at, p_lay->word);
    seg.filesz     = elfGet(p_ph + p_lay->p_filesz_at, p_lay->word);
    if (seg.filesz == 0)
    {
      continue;  // memory only (.bss): nothing for the flash
    }
    // With a file of 1000 bytes, 200 bytes at offset 900 are refused, as only 100 remain. Empty
    // segments were passed over before this, so their offsets are not judged.
    if (seg.offset > file_size || seg.filesz > file_size - seg.offset)
    {
      snprintf(p_why, IMAGE_WHY_MAX, "program header %u: its %llu bytes at offset %llu lie beyond the end of the file",
               (unsigned)i, (unsigned long long)seg.filesz, (unsigned long long)seg.offset);
      return false;
    }
    // Kept in the order of the program header table, not sorted by address.
    p_segs->push_back(seg);
  }
  if (p_segs->empty())
  {
    snprintf(p_why, IMAGE_WHY_MAX, "no loadable segment with bytes in the file");
    return false;
  }
  return true;
}

// Needs a head that imageElfHeadLen has accepted: the class byte is read before the length is
// tested, and anything but ELF_CLASS_32 takes the 64-bit layout.
bool imageElfShdrs(const uint8_t *p_head, size_t head_len, uint64_t file_size, uint64_t *p_off, uint64_t *p_len,
                   char *p_why)
{
  const elf_layout_t *p_lay = p_head[4] == ELF_CLASS_32 ? &elf_layout32 : &elf_layout64;
  uint64_t            shoff;
  uint64_t            shentsize;
  uint64_t            shnum;

  *p_off = 0;
  *p_len = 0;
  if (head_len < p_lay->ehsize)
  {
    elfRefuse(p_why, "shorter than its ELF header");
    return false;
  }
  shoff     = elfGet(p_head + p_lay->shoff_at, p_lay->word);
  shentsize = elfGet(p_head + p_lay->shentsize_at, 2);
  shnum     = elfGet(p_head + p_lay->shentsize_at + 2, 2);
  if (shoff == 0)
  {
    return true;  // no section headers: the segments stand for the sections
  }
  if (shnum == 0)
  {
    // The count would be in section 0's header: no firmware comes near.
    elfRefuse(p_why, "more section headers than its ELF header can count");
    return false;
  }
  if (shentsize < p_lay->shent_min || shentsize > ELF_SHENT_MAX)
  {
    snprintf(p_why, IMAGE_WHY_MAX, "section headers of %u bytes", (unsigned)shentsize);
    return false;
  }
  if (shoff > file_size || shnum * shentsize > file_size - shoff)
  {
    elfRefuse(p_why, "its section headers lie beyond the end of the file");
    return false;
  }
  *p_off = shoff;
  *p_len = shnum * shentsize;
  return true;
}

// A program header's fields that place a section.
typedef struct
{
  uint64_t type;
  uint64_t offset;
  uint64_t filesz;
  uint64_t vaddr;
  uint64_t memsz;
  uint64_t paddr;
} elf_phdr_t;

// Checks no bounds: index must be below the header count, and the head must reach the length
// imageElfHeadLen gave.
static elf_phdr_t elfPhdr(const uint8_t *p_head, const elf_layout_t *p_lay, uint64_t index)
{
  uint64_t       phoff     = elfGet(p_head + p_lay->phoff_at, p_lay->word);
  uint64_t       phentsize = elfGet(p_head + p_lay->phentsize_at, 2);
  const uint8_t *p_ph      = p_head + phoff + index * phentsize;
  elf_phdr_t     ph;

  ph.type   = elfGet(p_ph, 4);
  ph.offset = elfGet(p_ph + p_lay->p_offset_at, p_lay->word);
  ph.filesz = elfGet(p_ph + p_lay->p_filesz_at, p_lay->word);
  ph.vaddr  = elfGet(p_ph + p_lay->p_vaddr_at, p_lay->word);
  ph.memsz  = elfGet(p_ph + p_lay->p_memsz_at, p_lay->word);
  ph.paddr  = elfGet(p_ph + p_lay->p_paddr_at, p_lay->word);
  return ph;
}

// A section's load address: where the loadable segment that holds it (its
// bytes in the segment's file bytes, its address in the segment's memory)
// puts those bytes, at the same offset from the segment's physical address.
// A section no segment holds, or a file whose physical addresses are all 0
// (some linkers write none), is loaded at its own address.
static uint64_t elfSectionLoadAddr(const uint8_t *p_head, const elf_layout_t *p_lay, uint64_t phnum,
                                   const image_seg_t *p_sec, uint64_t sh_addr)
{
  bool has_paddr = false;

  for (uint64_t i = 0; i < phnum; i++)
  {
    // Headers of any type count here, not just loadable ones; one address other than 0 is enough.
    has_paddr = has_paddr || elfPhdr(p_head, p_lay, i).paddr != 0;
  }
  for (uint64_t i = 0; i < phnum && has_paddr; i++)
  {
    elf_phdr_t ph = elfPhdr(p_head, p_lay, i);

    // Each subtraction follows the comparison that keeps it from wrapping below 0. For a segment
    // at offset 0x1000, vaddr 0x20000000, paddr 0x08004000, with 0x200 file and 0x300 memory
    // bytes, a section of 0x80 bytes at offset 0x1100 and address 0x20000100 fits (0x100 <= 0x180
    // and 0x100 <= 0x280) and loads at 0x08004100. The first segment that fits wins.
    if (ph.type == ELF_PT_LOAD && p_sec->offset >= ph.offset && p_sec->filesz <= ph.filesz &&
        p_sec->offset - ph.offset <= ph.filesz - p_sec->filesz && sh_addr >= ph.vaddr && p_sec->filesz <= ph.memsz &&
        sh_addr - ph.vaddr <= ph.memsz - p_sec->filesz)
    {
      return ph.paddr + (p_sec->offset - ph.offset);
    }
  }
  return sh_addr;
}

bool imageElfSections(const uint8_t *p_head, size_t head_len, const uint8_t *p_shdrs, size_t shdrs_len,
                      uint64_t file_size, std::vector<image_seg_t> *p_secs, char *p_why)
{
  const elf_layout_t *p_lay     = p_head[4] == ELF_CLASS_32 ? &elf_layout32 : &elf_layout64;
  uint64_t            shentsize = elfGet(p_head + p_lay->shentsize_at, 2);
  uint64_t            phnum     = elfGet(p_head + p_lay->phentsize_at + 2, 2);

  uint64_t need = imageElfHeadLen(p_head, head_len, file_size, p_why);

  p_secs->clear();
  if (need == 0)
  {
    return false;
  }
  // A zero entry size would divide by zero in the loop below. The other limits on it are checked
  // in imageElfShdrs, which has to run first.
  if (head_len < need || shentsize == 0)
  {
    snprintf(p_why, IMAGE_WHY_MAX, "its headers were not read whole");
    return false;
  }
  // The division drops an incomplete last entry: 100 bytes at 40 each give two.
  for (uint32_t i = 0; i < shdrs_len / shentsize; i++)
  {
    const uint8_t *p_sh    = p_shdrs + (size_t)i * shentsize;
    // Flags, address, offset and size are four words in a row: at 8, 12, 16 and 20 in a 32-bit
    // file, at 8, 16, 24 and 32 in a 64-bit one.
    const uint8_t *p_flags = p_sh + p_lay->sh_flags_at;
    uint64_t       type    = elfGet(p_sh + 4, 4);
    uint64_t       flags   = elfGet(p_flags, p_lay->word);
    uint64_t       sh_addr = elfGet(p_flags + p_lay->word, p_lay->word);
    image_seg_t    sec;

    sec.index      = i;
    sec.offset     = elfGet(p_flags + 2 * p_lay->word, p_lay->word);
    sec.filesz     = elfGet(p_flags + 3 * p_lay->word, p_lay->word);
    sec.is_section = true;
    // Only what a loader puts in memory from the file: no .bss, no debug
    // information, nothing empty.
    if ((flags & ELF_SHF_ALLOC) == 0 || type == ELF_SHT_NOBITS || type == 0 || sec.filesz == 0)
    {
      continue;
    }
    if (sec.offset > file_size || sec.filesz > file_size - sec.offset)
    {
      snprintf(p_why, IMAGE_WHY_MAX, "section %u: its %llu bytes at offset %llu lie beyond the end of the file",
               (unsigned)i, (unsigned long long)sec.filesz, (unsigned long long)sec.offset);
      return false;
    }
    // Comes after the bounds check and needs offset and filesz already set, as both decide which
    // segment holds the section.
    sec.paddr = elfSectionLoadAddr(p_head, p_lay, phnum, &sec, sh_addr);
    p_secs->push_back(sec);
  }
  if (p_secs->empty())
  {
    snprintf(p_why, IMAGE_WHY_MAX, "no allocated section with bytes in the file");
    return false;
  }
  return true;
}
