#ifndef SRC_AP_IMAGE_IMAGE_H_
#define SRC_AP_IMAGE_IMAGE_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "def.h"

// What an -f file is, and the flat image that a build's ELF, Intel HEX or
// Motorola S-record file stands for. Everything here works on bytes, not on
// files (image_file.h reads them), so unit tests and fuzzers drive the same
// code. Nothing here prints.

typedef enum
{
  IMAGE_KIND_RAW,   // a flat binary, written to the device as it stands
  IMAGE_KIND_ELF,   // converted: allocated sections by load address
  IMAGE_KIND_IHEX,  // converted: Intel HEX data records
  IMAGE_KIND_SREC,  // converted: Motorola S-record data records
  // Recognisably something else: never flashed.
  IMAGE_KIND_EMPTY,
  IMAGE_KIND_WAV,
  IMAGE_KIND_UF2,
  IMAGE_KIND_GZIP,
  IMAGE_KIND_ZIP,
  IMAGE_KIND_XZ,
} image_kind_t;

// Bytes of a file's start that tell its kind: up to the end of the version
// record at 1024.
#define IMAGE_HEAD_LEN (FIRM_VER_OFFSET + sizeof(firm_ver_t))
// Widest address range a converted image may span.
#define IMAGE_SPAN_MAX (64u << 20)
#define IMAGE_WHY_MAX  320

// The kind a file's first bytes (up to IMAGE_HEAD_LEN, fewer for a shorter
// file) show. A raw image may still lack its version record.
image_kind_t imageSniff(const uint8_t *p_head, size_t head_len);

// "raw", "elf", "ihex", "srec", "empty", "wav", "uf2", "gzip", "zip", "xz".
const char *imageKindName(image_kind_t kind);
// "Intel HEX" and the like, for messages.
const char *imageKindTitle(image_kind_t kind);
bool        imageKindIsConverted(image_kind_t kind);

// The sentence that refuses a file of a kind that is never flashed (what it
// looks like and what to do), without the file's name.
const char *imageKindRefusal(image_kind_t kind);

// True when the bytes at FIRM_VER_OFFSET hold the version record's magic.
bool imageHasVersion(const uint8_t *p_image, size_t length);

// The flat image being built: data placed by address into a window of
// virtual memory around the first address placed, so any layout within
// IMAGE_SPAN_MAX fits without moving bytes. Only the pages data reaches are
// ever touched (the gaps between are filled with 0xFF at the end), so the
// memory used stays near the flat image's size.
typedef struct
{
  uint8_t             *p_window;            // nullptr until the first placement
  uint8_t             *p_written;           // one bit per window byte: overlap check
  std::vector<uint8_t> filled;              // per page: filled with 0xFF, its bits cleared
  uint64_t             span_max;            // the widest range allowed; the window is twice that
  int64_t              base;                // address of p_window[0]
  uint64_t             low;                 // lowest address placed
  uint64_t             high;                // one past the highest
  char                 why[IMAGE_WHY_MAX];  // the reason of the last refusal
} image_flat_t;

void imageFlatInit(image_flat_t *p_flat);
// The widest range a flat image may span: IMAGE_SPAN_MAX, unless a fuzzer
// narrows it (every image reserves twice that much address space).
void imageFlatSetSpanMax(uint64_t span_max);
void imageFlatFree(image_flat_t *p_flat);

// Reserves length bytes at addr and returns where they go (the caller
// writes them all); nullptr with why set when they overlap data placed
// before, lie beyond 4 GiB, widen the range past IMAGE_SPAN_MAX, or the
// memory cannot be had.
uint8_t *imageFlatClaim(image_flat_t *p_flat, uint64_t addr, uint64_t length);
bool     imageFlatPlace(image_flat_t *p_flat, uint64_t addr, const uint8_t *p_bytes, size_t length);

// Fills the gaps and gives the flat image, from the lowest address placed
// to the highest; false (why set) when nothing was placed.
bool imageFlatFinish(image_flat_t *p_flat, const uint8_t **pp_data, uint32_t *p_length, uint32_t *p_addr);

// Intel HEX and S-record text, fed in pieces of any size (a line may span
// two). Every line's checksum is checked; a malformed line, overlapping
// data or a range too wide stops the parse, and why names the line.
typedef struct
{
  image_kind_t  kind;  // IMAGE_KIND_IHEX or IMAGE_KIND_SREC
  image_flat_t *p_flat;
  uint32_t      line_no;    // of the line being parsed, from 1
  char          line[640];  // a line split between two pieces
  size_t        line_len;
  bool          is_long;  // the current line outgrew line[]
  bool          is_failed;
  uint32_t      end_line;      // the end-of-file (HEX) or termination (S9..S7) record's line; 0: none yet
  uint64_t      base;          // HEX: extended linear (<< 16) or segment (* 16) base
  bool          is_segment;    // HEX: the base came from a segment record (offsets wrap at 64 KiB)
  uint32_t      data_records;  // S-record: S1 to S3 seen, for the S5/S6 count
} image_text_t;

void imageTextInit(image_text_t *p_text, image_kind_t kind, image_flat_t *p_flat);
bool imageTextFeed(image_text_t *p_text, const uint8_t *p_bytes, size_t length);
// The end of the file: a last line without its newline, a missing end record.
bool imageTextEnd(image_text_t *p_text);

// ELF (32- and 64-bit, little-endian), flattened as objcopy flattens it for
// -O ihex and -O srec, so that the ELF, HEX and S-record files of one build
// give one flat image: its allocated sections with bytes in the file, each
// placed by its load address (the physical address of the segment that
// holds it, plus its offset in that segment). The padding a linker leaves
// between sections inside a segment is no section's, and so a gap (0xFF),
// as in the HEX file. A file without section headers stands for its
// loadable segments with file bytes, placed by their physical addresses.
typedef struct
{
  uint32_t index;       // of the section, or of the program header
  bool     is_section;  // false: a whole segment of a file without sections
  uint64_t offset;      // of the bytes in the file
  uint64_t filesz;
  uint64_t paddr;  // the load address
} image_seg_t;

// How many bytes of the file's start imageElfSegments needs (the ELF header
// and the program header table), from at least the first 64 bytes (fewer
// for a shorter file); 0 with why set when the ELF header is refused.
uint64_t imageElfHeadLen(const uint8_t *p_head, size_t head_len, uint64_t file_size, char *p_why);
bool     imageElfSegments(const uint8_t *p_head, size_t head_len, uint64_t file_size,
                          std::vector<image_seg_t> *p_segs, char *p_why);

// Where the section header table lies in the file (p_len 0: there is none),
// from the head imageElfHeadLen measured; false, why set, when it is refused.
bool imageElfShdrs(const uint8_t *p_head, size_t head_len, uint64_t file_size, uint64_t *p_off, uint64_t *p_len,
                   char *p_why);
// The allocated sections with contents, by load address, from the head and
// the section header table; false, why set, when there is none or one lies
// beyond the file's end.
bool imageElfSections(const uint8_t *p_head, size_t head_len, const uint8_t *p_shdrs, size_t shdrs_len,
                      uint64_t file_size, std::vector<image_seg_t> *p_secs, char *p_why);

// A converted image must hold the version record at FIRM_VER_OFFSET, with
// firm_addr equal to the image's lowest address: false, why set, otherwise.
bool imageCheckVersion(const uint8_t *p_data, uint32_t length, uint32_t addr, char *p_why);

#endif
