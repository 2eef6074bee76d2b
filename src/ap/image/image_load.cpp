/*
 * Turns a file on disk or a buffer in memory into a checked image. Both public loaders reset the
 * result, wrap their input in one image_src_t and pass it to imageLoadFrom. That reads the head,
 * sniffs the kind, then refuses the input, converts it into the flat buffer or takes it raw.
 * Converted data must also pass imageCheckVersion, while a raw file lacking the record gets
 * through only with force. Converters leave their reason in flat.why, and imageLoadConverted turns
 * it into the final text in p_image->why.
 */
#include "image_load.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "ap_file_port.h"
#include "bsp.h"

#define IMAGE_READ_CHUNK (256u * 1024u)
#define IMAGE_FILE_MAX   0x7FFFFFFFLL  // lengths travel in 32-bit signed fields

#define IMAGE_TAKES "-f takes a raw image with its version record at offset 1024, ELF, Intel HEX or S-record"

// Where the bytes come from: a whole file in memory, or a file read piece by
// piece, so that a large file never has to be held twice.
typedef struct
{
  FILE          *fp;  // nullptr: the bytes are in memory
  const uint8_t *p_bytes;
  uint64_t       size;
} image_src_t;

// All or nothing: true only if the full length was delivered. The range check subtracts instead of
// adding, so offset + length cannot wrap: with size 100 and offset 90, a length of 11 exceeds the
// 10 left and fails.
static bool imageSrcRead(const image_src_t *p_src, uint64_t offset, uint8_t *p_out, size_t length)
{
  if (offset > p_src->size || length > p_src->size - offset)
  {
    return false;
  }
  if (length == 0)
  {
    return true;
  }
  if (p_src->fp == nullptr)
  {
    memcpy(p_out, p_src->p_bytes + offset, length);
    return true;
  }
  return fseeko(p_src->fp, (off_t)offset, SEEK_SET) == 0 && fread(p_out, 1, length, p_src->fp) == length;
}

static bool imageRefuse(image_t *p_image, const std::string &why)
{
  p_image->why = why;
  return false;
}

static std::string imageRawRefusal(const uint8_t *p_head, size_t head_len)
{
  char text[IMAGE_WHY_MAX];

  // The other branch prints four bytes from the offset, so the head must reach that far: with the
  // record at 1024, a file of 1027 bytes is still too short.
  if (head_len < FIRM_VER_OFFSET + 4)
  {
    snprintf(text, sizeof(text), "%zu bytes, too short for the version record at offset %d", head_len,
             FIRM_VER_OFFSET);
  }
  else
  {
    const uint8_t *p = p_head + FIRM_VER_OFFSET;
    snprintf(text, sizeof(text), "no version record at offset %d (%02X %02X %02X %02X there, not \" REV\")",
             FIRM_VER_OFFSET, p[0], p[1], p[2], p[3]);
  }
  return std::string(text) + ": not a firmware image of this device (" IMAGE_TAKES "); "
                             "--force flashes a raw file as it stands";
}

static bool imageLoadText(const image_src_t *p_src, image_t *p_image)
{
  image_text_t         text;
  std::vector<uint8_t> chunk(p_src->fp == nullptr ? 0 : IMAGE_READ_CHUNK);

  imageTextInit(&text, p_image->kind, &p_image->flat);
  if (p_src->fp == nullptr)
  {
    return imageTextFeed(&text, p_src->p_bytes, (size_t)p_src->size) && imageTextEnd(&text);
  }
  // The sniff in imageLoadFrom has moved the file position past the head, so the parser needs a
  // rewind to see the first lines.
  if (fseeko(p_src->fp, 0, SEEK_SET) != 0)
  {
    return false;
  }
  for (size_t len; (len = fread(chunk.data(), 1, chunk.size(), p_src->fp)) > 0;)
  {
    // Asked once per chunk, so an interrupt takes effect after at most 256 KiB more of text.
    if (bspIsAborted())
    {
      snprintf(p_image->flat.why, sizeof(p_image->flat.why), "interrupted");
      return false;
    }
    if (!imageTextFeed(&text, chunk.data(), len))
    {
      return false;
    }
  }
  return imageTextEnd(&text);
}

// The allocated sections (or, in a file without section headers, the
// loadable segments), each read straight into its place.
static bool imageLoadElf(const image_src_t *p_src, image_t *p_image)
{
  char                    *why       = p_image->flat.why;
  uint8_t                  first[64] = {};
  size_t                   first_len = p_src->size < sizeof(first) ? (size_t)p_src->size : sizeof(first);
  uint64_t                 need;
  uint64_t                 sh_off;
  uint64_t                 sh_len;
  std::vector<uint8_t>     head;
  std::vector<uint8_t>     shdrs;
  std::vector<image_seg_t> pieces;

  // Two reads: up to 64 bytes let imageElfHeadLen work out how long the whole head is, then that
  // many are read again from offset 0. A length of 0 means it refused the file.
  if (!imageSrcRead(p_src, 0, first, first_len) ||
      (need = imageElfHeadLen(first, first_len, p_src->size, why)) == 0)
  {
    return false;
  }
  head.resize(need);
  if (!imageSrcRead(p_src, 0, head.data(), head.size()) ||
      !imageElfSegments(head.data(), head.size(), p_src->size, &pieces, why) ||
      !imageElfShdrs(head.data(), head.size(), p_src->size, &sh_off, &sh_len, why))
  {
    return false;
  }
  // Runs after imageElfSegments because imageElfSections works on the list of pieces already
  // gathered. Without section headers that list stays as the program headers gave it.
  if (sh_len > 0)
  {
    shdrs.resize((size_t)sh_len);
    if (!imageSrcRead(p_src, sh_off, shdrs.data(), shdrs.size()))
    {
      snprintf(why, IMAGE_WHY_MAX, "its section headers cannot be read");
      return false;
    }
    if (!imageElfSections(head.data(), head.size(), shdrs.data(), shdrs.size(), p_src->size, &pieces, why))
    {
      return false;
    }
  }
  for (const image_seg_t &piece : pieces)
  {
    uint8_t *p_at = imageFlatClaim(&p_image->flat, piece.paddr, piece.filesz);

    if (p_at == nullptr || !imageSrcRead(p_src, piece.offset, p_at, (size_t)piece.filesz) || bspIsAborted())
    {
      // Built in its own string first, since why can be a source here and is the target of the
      // snprintf below, which must not overlap. A null p_at is tested first: only then does why
      // hold the reason from imageFlatClaim.
      std::string text = (piece.is_section ? "section " : "program header ") + std::to_string(piece.index) + ": " +
                         (p_at == nullptr ? why : bspIsAborted() ? "interrupted"
                                                                 : "cannot be read");
      snprintf(why, IMAGE_WHY_MAX, "%s", text.c_str());
      return false;
    }
  }
  return true;
}

static bool imageLoadConverted(const image_src_t *p_src, image_t *p_image)
{
  char why[IMAGE_WHY_MAX];
  bool ok = p_image->kind == IMAGE_KIND_ELF ? imageLoadElf(p_src, p_image) : imageLoadText(p_src, p_image);

  if (ok)
  {
    // Fills in p_data, length and addr, which the version check below reads, so it has to come
    // before that check and only after a complete load.
    ok = imageFlatFinish(&p_image->flat, &p_image->p_data, &p_image->length, &p_image->addr);
  }
  if (!ok)
  {
    // "Intel HEX line 12: ...", "ELF: program header 2: ..."
    bool is_line = strncmp(p_image->flat.why, "line ", 5) == 0;
    return imageRefuse(p_image, std::string(imageKindTitle(p_image->kind)) + (is_line ? " " : ": ") +
                                  p_image->flat.why);
  }
  if (!imageCheckVersion(p_image->p_data, p_image->length, p_image->addr, why))
  {
    return imageRefuse(p_image, std::string(imageKindTitle(p_image->kind)) + ": " + why);
  }
  p_image->has_version = true;
  return true;
}

static bool imageLoadFrom(const image_src_t *p_src, bool force, image_raw_t raw, image_t *p_image)
{
  uint8_t head[IMAGE_HEAD_LEN];
  size_t  head_len = p_src->size < sizeof(head) ? (size_t)p_src->size : sizeof(head);

  if (!imageSrcRead(p_src, 0, head, head_len))
  {
    return imageRefuse(p_image, std::string("cannot be read: ") + strerror(errno));
  }
  p_image->kind = imageSniff(head, head_len);
  if (imageKindRefusal(p_image->kind) != nullptr)
  {
    return imageRefuse(p_image, imageKindRefusal(p_image->kind));
  }
  // Neither force nor raw is handed on, so force cannot carry a converted file past its version
  // check.
  if (imageKindIsConverted(p_image->kind))
  {
    return imageLoadConverted(p_src, p_image);
  }
  p_image->has_version = imageHasVersion(head, head_len);
  if (!p_image->has_version && !force)
  {
    return imageRefuse(p_image, imageRawRefusal(head, head_len));
  }
  // The cast loses nothing: both loaders refuse sizes above IMAGE_FILE_MAX before they get here.
  p_image->length = (uint32_t)p_src->size;
  // Otherwise p_data stays null from imageReset and only the length is known. Bytes already in
  // memory are copied too, so p_data then points into raw.
  if (raw == IMAGE_RAW_READ)
  {
    p_image->raw.resize((size_t)p_src->size);
    if (!imageSrcRead(p_src, 0, p_image->raw.data(), p_image->raw.size()))
    {
      return imageRefuse(p_image, "cannot be read whole");
    }
    p_image->p_data = p_image->raw.data();
  }
  return true;
}

static void imageReset(image_t *p_image)
{
  p_image->kind        = IMAGE_KIND_RAW;
  p_image->has_version = false;
  p_image->p_data      = nullptr;
  p_image->length      = 0;
  p_image->addr        = 0;
  imageFlatInit(&p_image->flat);
  p_image->raw.clear();
  p_image->why.clear();
}

bool imageLoadFile(const char *p_path, bool force, image_raw_t raw, image_t *p_image)
{
  ap_file_res_t res;
  image_src_t   src = {};
  bool          ok;

  imageReset(p_image);
  src.fp = apFilePortOpen(p_path, &res);
  if (src.fp == nullptr)
  {
    return imageRefuse(p_image, res == AP_FILE_ERR_NOT_REGULAR ? std::string("not a regular file")
                                                               : std::string("cannot be read: ") + strerror(errno));
  }
  // The position at the end of the file is its size. 2147483647 bytes still pass, one more is
  // refused.
  if (fseeko(src.fp, 0, SEEK_END) != 0 || ftello(src.fp) < 0 || ftello(src.fp) > IMAGE_FILE_MAX)
  {
    fclose(src.fp);
    return imageRefuse(p_image, "files of 2 GiB or more are not supported");
  }
  src.size = (uint64_t)ftello(src.fp);
  ok       = imageLoadFrom(&src, force, raw, p_image);
  // Closed on success too, so whoever streams a raw image left in its file must open that file
  // again.
  fclose(src.fp);
  return ok;
}

bool imageLoadBytes(const uint8_t *p_file, size_t length, bool force, image_t *p_image)
{
  image_src_t src = {};

  imageReset(p_image);
  if ((uint64_t)length > (uint64_t)IMAGE_FILE_MAX)
  {
    return imageRefuse(p_image, "files of 2 GiB or more are not supported");
  }
  src.p_bytes = p_file;
  src.size    = length;
  return imageLoadFrom(&src, force, IMAGE_RAW_READ, p_image);
}

void imageFree(image_t *p_image)
{
  // Must precede imageReset, which initializes flat anew.
  imageFlatFree(&p_image->flat);
  // The swap gives the memory back, whereas the clear() in imageReset would keep the vector's
  // capacity.
  std::vector<uint8_t>().swap(p_image->raw);
  imageReset(p_image);
}
