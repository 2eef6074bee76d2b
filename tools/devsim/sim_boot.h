#ifndef TOOLS_DEVSIM_SIM_BOOT_H_
#define TOOLS_DEVSIM_SIM_BOOT_H_

#include "sim_def.h"

typedef struct
{
  uint32_t    mode;        // INFO reply: 0 bootloader, else firmware
  uint32_t    flash_size;  // firmware area in bytes
  const char *boot_version;
  const char *boot_name;
  const char *firm_version;
  const char *firm_name;
  const char *update_version;
  const char *update_name;
  const char *flash_in;          // file loaded into the area at start, or nullptr
  bool        no_tag;            // the tag record is erased after the load
  int64_t     flip_addr;         // a byte that reads back changed once written (-1: none)
  uint8_t     flip_mask;         // the bits it changes
  uint32_t    max_block;         // most image bytes a write request may carry (0: the contract's 2040)
  bool        max_block_silent;  // a longer one is not answered (else refused with ERR_BOOT_BUF_OVF)
  // A tag that lies about its image's size: its size field is made
  // tag_size after the load.
  bool        has_tag_size;
  uint32_t    tag_size;
} sim_boot_cfg_t;

bool simBootInit(const sim_boot_cfg_t *p_cfg);
// Handles a bootloader command; false when the code is none of its own.
bool simBootHandle(uint16_t cmd, const uint8_t *p_data, uint32_t length, sim_reply_t *p_reply);
bool simBootSaveFlash(const char *path);
// Fills the OK answer to a read request with the bytes of the range next to
// the one asked for (an answer that belongs to another request).
void simBootMisplaceRead(const uint8_t *p_data, uint32_t length, sim_reply_t *p_reply);
void simBootDeInit(void);

#endif
