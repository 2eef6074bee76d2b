/*
 * Reads a range of the board's flash block by block and offers small helpers for judging what came
 * back: the tag at address 0, a CRC and a byte comparison. apReadRange takes its request from an
 * ap_read_t and leaves the bytes done, the error, the failing address and the times in it. Block
 * size and timeout both follow from the link in the options, so that one request's answer fits the
 * transport and has time to arrive.
 */
#include "ap_read.h"

#include <stdio.h>
#include <string.h>

#include "ap_progress.h"
#include "boot.h"
#include "util.h"

#define AP_READ_CMD_TIMEOUT_MS 2000
#define AP_READ_UDP_DGRAM      512  // the most an answer datagram holds
#define AP_READ_UDP_DGRAMS     4
#define AP_READ_PACKET_EXTRA   10  // header and checksum of a packet

uint32_t apReadBlockSize(const arg_option_t *p_opt)
{
  if (p_opt->is_udp)
  {
    // 512 * 4 - 10 = 2038 data bytes, so that a whole packet fills exactly four datagrams.
    return AP_READ_UDP_DGRAM * AP_READ_UDP_DGRAMS - AP_READ_PACKET_EXTRA;
  }
  return CMD_MAX_DATA_LENGTH;
}

uint32_t apReadTimeout(const arg_option_t *p_opt)
{
  uint64_t line_ms = 0;

  // At 9600 baud a whole answer takes 2.1 s on the line alone.
  if (!p_opt->is_udp && p_opt->port_baud > 0)
  {
    // Ten bit times a byte, in milliseconds rounded up: 960 bytes at 9600 baud take 1000 ms. This
    // comes on top of the fixed wait.
    line_ms = ((uint64_t)(apReadBlockSize(p_opt) + AP_READ_PACKET_EXTRA) * 10U * 1000U + p_opt->port_baud - 1) /
              p_opt->port_baud;
  }
  return AP_READ_CMD_TIMEOUT_MS + (uint32_t)line_ms;
}

void apReadPrintFail(const char *p_label, uint16_t err_code, uint32_t addr)
{
  printf("%sFail \n", p_label);
  printf("           err  : 0x%04X\n", (unsigned)err_code);
  printf("           addr : 0x%04X\n", (unsigned)addr);
}

// Without p_grow, p_buf must have room for length bytes. A length of 0 skips the loop, and with it
// the division by length, but still settles the link.
ap_read_res_t apReadRange(const arg_option_t *p_opt, ap_read_t *p_read)
{
  uint32_t      block     = apReadBlockSize(p_opt);
  uint32_t      timeout   = apReadTimeout(p_opt);
  uint32_t      pre_time  = millis();
  uint64_t      start_ns  = bspRunNanos();
  int           shown_pct = -1;
  ap_progress_t prog;

  apProgressBegin(&prog, p_read->p_step != nullptr ? p_read->p_step : "read", 0, p_read->length);
  p_read->done     = 0;
  p_read->err_code = OK;
  if (p_read->p_grow != nullptr)
  {
    p_read->p_grow->clear();
  }
  while (p_read->done < p_read->length)
  {
    uint32_t len  = p_read->length - p_read->done < block ? p_read->length - p_read->done : block;
    uint32_t addr = p_read->addr + p_read->done;

    if (p_read->p_grow != nullptr)
    {
      // Memory grows only as blocks are asked for. The resize may move the data, so p_buf is
      // fetched again each time; after a failure the vector still includes the failed block, and
      // only done tells how much was read.
      p_read->p_grow->resize((size_t)p_read->done + len);
      p_read->p_buf = p_read->p_grow->data();
    }

    p_read->err_code = bootCmdFirmRead(addr, p_read->p_buf + p_read->done, len, timeout);
    if (bspIsAborted() || p_read->err_code != OK)
    {
      apProgressEnd(&prog);
    }
    // Looked at before the error code, so that an abort is not printed as a failed read.
    if (bspIsAborted())
    {
      p_read->ms = millis() - pre_time;
      p_read->us = (bspRunNanos() - start_ns) / 1000U;
      return AP_READ_ABORT;
    }
    if (p_read->err_code != OK)
    {
      p_read->fail_addr = addr;
      p_read->ms        = millis() - pre_time;
      p_read->us        = (bspRunNanos() - start_ns) / 1000U;
      apReadPrintFail(p_read->p_label, p_read->err_code, p_read->fail_addr);
      return AP_READ_FAIL;
    }
    p_read->done += len;
    // A line only when the figure changes: standard output is unbuffered,
    // and a long read would spend a write on every request.
    int pct = (int)((uint64_t)p_read->done * 100 / p_read->length);
    // Starting from -1, the first block always draws a line, even at 0%.
    if (pct != shown_pct)
    {
      apProgressShow(&prog, p_read->done, "%s%d%%\r", p_read->p_label, pct);
      shown_pct = pct;
    }
  }
  apProgressEnd(&prog);
  // Every request had its answer; one too many, still on its way after a
  // retry, would have shifted them.
  p_read->err_code = bootSettle();
  // Taken after bootSettle, so the times and the rate include the settling.
  p_read->ms       = millis() - pre_time;
  p_read->us       = (bspRunNanos() - start_ns) / 1000U;
  if (bspIsAborted())
  {
    return AP_READ_ABORT;
  }
  if (p_read->err_code != OK)
  {
    // This failure belongs to no single block, so the start of the range is reported.
    p_read->fail_addr = p_read->addr;
    apReadPrintFail(p_read->p_label, p_read->err_code, p_read->fail_addr);
    return AP_READ_FAIL;
  }
  printf("%sOK, %d ms, %llu bytes/s\n", p_read->p_label, (int)p_read->ms,
         (unsigned long long)(p_read->us > 0 ? (uint64_t)p_read->length * 1000000U / p_read->us : 0));
  return AP_READ_OK;
}

uint16_t apReadTag(const arg_option_t *p_opt, firm_tag_t *p_tag)
{
  // Cleared first: if the read stores nothing, the size stays 0 and apReadTagValid refuses the
  // tag.
  memset(p_tag, 0, sizeof(*p_tag));
  return bootCmdFirmRead(0, (uint8_t *)p_tag, sizeof(*p_tag), apReadTimeout(p_opt));
}

bool apReadTagValid(const firm_tag_t *p_tag)
{
  return p_tag->magic_number == TAG_MAGIC_NUMBER && p_tag->fw_addr == BOOT_SIZE_TAG && p_tag->fw_size > 0;
}

void apReadShowTag(const firm_tag_t *p_tag)
{
  if (!apReadTagValid(p_tag))
  {
    printf("tag        : none (0x%08X at 0)\n", (unsigned)p_tag->magic_number);
    return;
  }
  printf("tag  addr  : 0x%X\n", (unsigned)p_tag->fw_addr);
  printf("tag  size  : %u Bytes\n", (unsigned)p_tag->fw_size);
  // Only the low 16 bits are shown, the width apReadCrc computes.
  printf("tag  crc   : 0x%04X\n", (unsigned)(p_tag->fw_crc & 0xFFFF));
}

uint16_t apReadCrc(const uint8_t *p_data, uint32_t length)
{
  uint16_t crc = 0;

  for (uint32_t i = 0; i < length; i++)
  {
    utilUpdateCrc(&crc, p_data[i]);
  }
  return crc;
}

// Counts all differing bytes and keeps the first one's offset, -1 when there is none: 1 2 3 4
// against 1 9 3 8 gives a count of 2 and offset 1.
uint64_t apReadDiff(const uint8_t *p_a, const uint8_t *p_b, uint32_t length, int64_t *p_first)
{
  uint64_t count = 0;

  *p_first = -1;
  for (uint32_t i = 0; i < length; i++)
  {
    if (p_a[i] != p_b[i])
    {
      *p_first = *p_first < 0 ? (int64_t)i : *p_first;
      count++;
    }
  }
  return count;
}
