/*
 * Plays the bootloader's side of the protocol against a flash area held in memory. simBootInit
 * allocates the area, loads an image and bends its tag if asked; simBootHandle then passes each
 * command to the erase, write, read, verify or version code and fills in the reply. Addresses in
 * requests are offsets into that area and go through simBootInRange before the flash is touched.
 * The area lives until simBootDeInit, so simBootSaveFlash has to be called before it.
 */
#include "sim_boot.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "boot.h"
#include "util.h"

typedef struct
{
  sim_boot_cfg_t cfg;
  uint8_t       *p_flash;
  boot_version_t version;
  boot_begin_t   begin;
  bool           is_flipped;  // the flip byte was written: it reads back changed
} sim_boot_t;

static sim_boot_t sim_boot;

static void simBootFillVersion(firm_ver_t *p_ver, const char *version, const char *name, uint32_t addr)
{
  memset(p_ver, 0, sizeof(*p_ver));
  p_ver->magic_number = VERSION_MAGIC_NUMBER;
  // One byte less than the field: strncpy does not terminate a string that fills it, and the
  // cleared last byte then does.
  strncpy(p_ver->version_str, version, sizeof(p_ver->version_str) - 1);
  strncpy(p_ver->name_str, name, sizeof(p_ver->name_str) - 1);
  p_ver->firm_addr = addr;
}

bool simBootInit(const sim_boot_cfg_t *p_cfg)
{
  sim_boot.cfg     = *p_cfg;
  // malloc(0) may return null, which would look like a lack of memory.
  sim_boot.p_flash = (uint8_t *)malloc(p_cfg->flash_size > 0 ? p_cfg->flash_size : 1);
  if (sim_boot.p_flash == nullptr)
  {
    fprintf(stderr, "devsim: no memory for a flash area of %u bytes\n", p_cfg->flash_size);
    return false;
  }
  // 0xFF is the erased state, so whatever a short image file does not cover is ready to be
  // written.
  memset(sim_boot.p_flash, 0xFF, p_cfg->flash_size);
  if (p_cfg->flash_in != nullptr)
  {
    FILE *fp = fopen(p_cfg->flash_in, "rb");
    if (fp == nullptr)
    {
      fprintf(stderr, "devsim: cannot open %s\n", p_cfg->flash_in);
      return false;
    }
    // A short read is no error: the rest stays erased. A file longer than the area is cut off at
    // its end.
    size_t n = fread(sim_boot.p_flash, 1, p_cfg->flash_size, fp);
    (void)n;
    fclose(fp);
  }
  // Has to follow the load, which would put the image's tag back. An area smaller than a tag is
  // erased whole.
  if (p_cfg->no_tag)
  {
    memset(sim_boot.p_flash, 0xFF, p_cfg->flash_size < sizeof(firm_tag_t) ? p_cfg->flash_size : sizeof(firm_tag_t));
  }
  if (p_cfg->has_tag_size && p_cfg->flash_size >= sizeof(firm_tag_t))
  {
    // Only the size changes; the tag keeps its checksum, so simBootVerify runs over a different
    // length than the checksum was made for, or refuses the range.
    memcpy(sim_boot.p_flash + offsetof(firm_tag_t, fw_size), &p_cfg->tag_size, sizeof(p_cfg->tag_size));
  }
  simBootFillVersion(&sim_boot.version.boot, p_cfg->boot_version, p_cfg->boot_name, 0x08000000);
  simBootFillVersion(&sim_boot.version.firm, p_cfg->firm_version, p_cfg->firm_name, 0x08010000);
  simBootFillVersion(&sim_boot.version.update, p_cfg->update_version, p_cfg->update_name, 0x08010000);
  return true;
}

void simBootDeInit(void)
{
  // free takes null, so a second call does no harm.
  free(sim_boot.p_flash);
  sim_boot.p_flash = nullptr;
}

bool simBootSaveFlash(const char *path)
{
  FILE *fp = fopen(path, "wb");

  if (fp == nullptr)
  {
    fprintf(stderr, "devsim: cannot write %s\n", path);
    return false;
  }
  bool ok = fwrite(sim_boot.p_flash, 1, sim_boot.cfg.flash_size, fp) == sim_boot.cfg.flash_size;
  return fclose(fp) == 0 && ok;
}

static uint32_t simBootU32(const uint8_t *p)
{
  // Little-endian and byte by byte, so the field may sit at any alignment: 00 10 00 00 reads as
  // 0x1000.
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static bool simBootCovers(uint32_t addr, uint32_t length, int64_t at)
{
  // In 64 bits the end cannot wrap. A negative at lies in no range, and a length of 0 covers
  // nothing.
  return at >= (int64_t)addr && at < (int64_t)addr + (int64_t)length;
}

// Range inside the firmware area, without wrapping.
static bool simBootInRange(uint32_t addr, uint32_t length)
{
  // With an area of 0x1000, addr 0xFFFFFF00 and length 0x200 would add up to 0x100 and seem to
  // fit; here the first test already refuses it. An empty range right at the end is accepted.
  return addr <= sim_boot.cfg.flash_size && length <= sim_boot.cfg.flash_size - addr;
}

static void simBootReplyData(sim_reply_t *p_reply, const void *p_src, uint32_t length)
{
  memcpy(p_reply->data, p_src, length);
  p_reply->length = length;
}

static uint16_t simBootErase(const uint8_t *p_data, uint32_t length)
{
  if (length != 8)
  {
    return ERR_BOOT_BUF_OVF;
  }
  uint32_t addr = simBootU32(p_data);
  uint32_t len  = simBootU32(p_data + 4);
  if (!simBootInRange(addr, len))
  {
    return ERR_BOOT_WRONG_RANGE;
  }
  memset(&sim_boot.p_flash[addr], 0xFF, len);
  if (simBootCovers(addr, len, sim_boot.cfg.flip_addr))
  {
    // The erased cell reads back as a plain 0xFF until the next write over it.
    sim_boot.is_flipped = false;
  }
  return OK;
}

// NOR flash: a write can only clear bits, so 0 -> 1 needs an erase first.
static uint16_t simBootWrite(const uint8_t *p_data, uint32_t length)
{
  // Comes first because length - 8 below would wrap for a shorter request.
  if (length < 8)
  {
    return ERR_BOOT_BUF_OVF;
  }
  uint32_t addr = simBootU32(p_data);
  uint32_t len  = simBootU32(p_data + 4);
  // The stated length must match what came: a request of 264 bytes has to say 256.
  if (len != length - 8)
  {
    return ERR_BOOT_BUF_OVF;
  }
  if (!simBootInRange(addr, len))
  {
    return ERR_BOOT_WRONG_RANGE;
  }
  const uint8_t *p_src = p_data + 8;
  // The whole block is checked before the copy, so a refused write leaves the flash as it was.
  for (uint32_t i = 0; i < len; i++)
  {
    // Over 0xF0, writing 0x30 passes since its bits are all still set, while 0x0F gives 0x00 and
    // is refused. Writing the same data again passes too.
    if ((sim_boot.p_flash[addr + i] & p_src[i]) != p_src[i])
    {
      return ERR_BOOT_FLASH_WRITE;
    }
  }
  memcpy(&sim_boot.p_flash[addr], p_src, len);
  // The cell takes the byte, the verify sees it, and later it reads back changed.
  if (simBootCovers(addr, len, sim_boot.cfg.flip_addr))
  {
    sim_boot.is_flipped = true;
  }
  return OK;
}

static uint16_t simBootRead(const uint8_t *p_data, uint32_t length, sim_reply_t *p_reply)
{
  if (length != 8)
  {
    return ERR_BOOT_BUF_OVF;
  }
  uint32_t addr = simBootU32(p_data);
  uint32_t len  = simBootU32(p_data + 4);
  // Limits the copy into the reply, as simBootReplyData does no check of its own.
  if (len > CMD_MAX_DATA_LENGTH)
  {
    return ERR_BOOT_BUF_OVF;
  }
  if (!simBootInRange(addr, len))
  {
    return ERR_BOOT_WRONG_RANGE;
  }
  simBootReplyData(p_reply, &sim_boot.p_flash[addr], len);
  if (sim_boot.is_flipped && simBootCovers(addr, len, sim_boot.cfg.flip_addr))
  {
    // Only the reply changes: with a read at 0x100 and flip_addr 0x104 it is data[4]. The flash
    // keeps the written byte, so the checksum in simBootVerify still matches.
    p_reply->data[sim_boot.cfg.flip_addr - addr] ^= sim_boot.cfg.flip_mask;
  }
  return OK;
}

// Swaps the data of a read for that of a neighbouring range of the same length. In an area of
// 0x1000, a read of 0x40 at 0x100 gets the bytes from 0x140, and one at 0xFC0 those from 0xF80. If
// neither neighbour fits, the reply stays as it was. Call it only for a read that was accepted:
// the step back relies on addr lying inside the area.
void simBootMisplaceRead(const uint8_t *p_data, uint32_t length, sim_reply_t *p_reply)
{
  if (length != 8)
  {
    return;
  }
  uint32_t addr = simBootU32(p_data);
  uint32_t len  = simBootU32(p_data + 4);
  // The range after it, or the one before at the area's end.
  if (addr + len >= addr && simBootInRange(addr + len, len))
  {
    simBootReplyData(p_reply, &sim_boot.p_flash[addr + len], len);
  }
  else if (addr >= len)
  {
    simBootReplyData(p_reply, &sim_boot.p_flash[addr - len], len);
  }
}

// Checks the tag record at the start of the area against the image it names.
static uint16_t simBootVerify(void)
{
  firm_tag_t tag;
  uint16_t   crc = 0;

  if (sim_boot.cfg.flash_size < sizeof(tag))
  {
    return ERR_BOOT_INVALID_FW;
  }
  memcpy(&tag, sim_boot.p_flash, sizeof(tag));
  // The range test also guards the loop below, since the tag's address and size come from the
  // flash and can hold anything.
  if (tag.magic_number != TAG_MAGIC_NUMBER || !simBootInRange(tag.fw_addr, tag.fw_size))
  {
    return ERR_BOOT_INVALID_FW;
  }
  for (uint32_t i = 0; i < tag.fw_size; i++)
  {
    utilUpdateCrc(&crc, sim_boot.p_flash[tag.fw_addr + i]);
  }
  // The running checksum has 16 bits, so only the low half of the tag's field is compared.
  return crc == (uint16_t)(tag.fw_crc & 0xFFFF) ? OK : ERR_BOOT_FW_CRC;
}

// The installed firmware's record: from the image when one is there.
static void simBootFirmVersion(firm_ver_t *p_ver)
{
  firm_tag_t tag;

  *p_ver = sim_boot.version.firm;
  // The configured record stays unless the image verifies, is long enough to hold a record and has
  // the right magic number there. This runs the checksum over the image on each version request.
  if (simBootVerify() != OK)
  {
    return;
  }
  memcpy(&tag, sim_boot.p_flash, sizeof(tag));
  if (tag.fw_size >= FIRM_VER_OFFSET + sizeof(firm_ver_t))
  {
    firm_ver_t image_ver;
    memcpy(&image_ver, &sim_boot.p_flash[tag.fw_addr + FIRM_VER_OFFSET], sizeof(image_ver));
    if (image_ver.magic_number == VERSION_MAGIC_NUMBER)
    {
      *p_ver = image_ver;
    }
  }
}

bool simBootHandle(uint16_t cmd, const uint8_t *p_data, uint32_t length, sim_reply_t *p_reply)
{
  uint16_t   err = OK;
  firm_ver_t ver;

  p_reply->answer = true;
  p_reply->length = 0;
  switch (cmd)
  {
    case BOOT_CMD_INFO:
      simBootReplyData(p_reply, &sim_boot.cfg.mode, 4);
      break;
    case BOOT_CMD_VERSION:
    {
      // A copy, so that what the image says goes into this answer only and the configured record
      // remains to fall back on.
      boot_version_t version = sim_boot.version;
      simBootFirmVersion(&version.firm);
      simBootReplyData(p_reply, &version, sizeof(version));
      break;
    }
    case BOOT_CMD_FW_VER:
      simBootFirmVersion(&ver);
      simBootReplyData(p_reply, &ver, sizeof(ver));
      break;
    case BOOT_CMD_FW_ERASE:
      err = simBootErase(p_data, length);
      break;
    case BOOT_CMD_FW_WRITE:
      // A board whose receive buffer is smaller: a longer request is
      // refused, or lost whole as an overrun buffer loses it.
      if (sim_boot.cfg.max_block != 0 && length > 8 + sim_boot.cfg.max_block)
      {
        // The 8 is the address and length ahead of the data: with max_block 256 a request of 264
        // bytes passes and one of 265 does not. Either way nothing is written.
        p_reply->answer = !sim_boot.cfg.max_block_silent;
        err             = ERR_BOOT_BUF_OVF;
        break;
      }
      err = simBootWrite(p_data, length);
      break;
    case BOOT_CMD_FW_READ:
      err = simBootRead(p_data, length, p_reply);
      break;
    case BOOT_CMD_FW_VERIFY:
      err = simBootVerify();
      break;
    // Nothing is copied or restarted here; the answer only tells whether the image checks out.
    case BOOT_CMD_FW_UPDATE:
      // Installing an image that does not check out would brick the board.
      err = simBootVerify();
      break;
    case BOOT_CMD_FW_JUMP:
      // Whatever the verify found wrong, the host sees the one jump error.
      err = simBootVerify() == OK ? OK : ERR_BOOT_JUMP_TO_FW;
      break;
    case BOOT_CMD_FW_BEGIN:
      if (length != sizeof(boot_begin_t))
      {
        err = ERR_BOOT_BUF_OVF;
        break;
      }
      memcpy(&sim_boot.begin, p_data, sizeof(boot_begin_t));
      break;
    case BOOT_CMD_FW_END:
      break;
    // Known but refused, which still gets an answer; the default below returns false instead,
    // leaving the command to the caller.
    case BOOT_CMD_FLASH_ERASE:
    case BOOT_CMD_FLASH_WRITE:
    case BOOT_CMD_FLASH_READ:
      err = ERR_BOOT_WRONG_CMD;
      break;
    default:
      return false;
  }
  p_reply->err = err;
  return true;
}
