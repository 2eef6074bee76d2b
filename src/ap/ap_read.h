#ifndef SRC_AP_AP_READ_H_
#define SRC_AP_AP_READ_H_

#include <vector>

#include "ap_def.h"
#include "image.h"

// Reading a board's firmware area back through the bootloader link that
// apLinkOpen opened: the tag record, and ranges of any length in requests of
// at most one answer's worth. Main thread only.
//
// A read answer carries no address. Each request's answer must hold the
// length asked for (bootCmdFirmRead retries one that does not), but a stale
// answer (to an attempt that timed out) can pass for the next request's.
// The link sees the answer too many that such a shift leaves (before a
// later request, or in the settle after the range's last answer), and the
// range then fails with ERR_CMD_OUT_OF_STEP; whatever a read returns is
// still judged by its caller, against the tag's CRC-16 or the bytes it is
// compared with.

typedef enum
{
  AP_READ_OK,
  AP_READ_FAIL,   // a request failed after its attempts, or the answers were out of step: err_code, fail_addr
  AP_READ_ABORT,  // interrupted
} ap_read_res_t;

typedef struct
{
  uint32_t              addr;    // first address in the firmware area
  uint32_t              length;  // bytes to read
  uint8_t              *p_buf;   // takes length bytes; or, with p_grow, set as it grows
  // When set, the bytes go here and it grows with what has been read, so a
  // length the board stated takes no memory before its bytes came.
  std::vector<uint8_t> *p_grow;
  const char           *p_label;  // start of the progress and result lines ("firm read  : ")
  const char           *p_step;   // the run report's name of the step, for its progress ("read"); nullptr: "read"
  // Filled by apReadRange.
  uint16_t              err_code;   // of the request that failed
  uint32_t              fail_addr;  // its address
  uint32_t              done;       // bytes read
  uint32_t              ms;         // time of the whole range, as the result line shows it
  uint64_t              us;
} ap_read_t;

// The most one request asks for: what one answer carries over serial
// (2048 bytes), and over UDP what fills four 512-byte datagrams, so an
// answer never leaves a datagram nearly empty.
uint32_t apReadBlockSize(const arg_option_t *p_opt);

// How long one request waits: the command time-out plus the answer's time
// on a serial line at its rate.
uint32_t apReadTimeout(const arg_option_t *p_opt);

// Reads the range, printing "<label>N%\r" as it goes and, when every byte
// came and the answers are shown in step (bootSettle), "<label>OK, N ms,
// N bytes/s\n". A failure prints the label's failure lines (the write
// loop's form: error code and address; out of step, the range's start).
ap_read_res_t apReadRange(const arg_option_t *p_opt, ap_read_t *p_read);

// The lines of a read that failed, in the write loop's form (the first
// overwrites a progress figure): "<label>Fail ", its code and address.
void apReadPrintFail(const char *p_label, uint16_t err_code, uint32_t addr);

// Reads the tag record at address 0: the request's code (OK when read).
uint16_t apReadTag(const arg_option_t *p_opt, firm_tag_t *p_tag);

// The largest image a board's tag may name for the tool to read it: the
// limit the tool sets on images (64 MiB). A size the board states sizes
// nothing beyond it.
#define AP_READ_SIZE_MAX IMAGE_SPAN_MAX

// True when the tag record names an image as a download writes it: its
// magic, the image at BOOT_SIZE_TAG, a length of 1 byte or more (a length
// over AP_READ_SIZE_MAX is the reader's to refuse).
bool apReadTagValid(const firm_tag_t *p_tag);

// Shows a tag record as read: its image's address, size and CRC, or that
// there is none.
void apReadShowTag(const firm_tag_t *p_tag);

// CRC-16 of a buffer, as a tag's fw_crc holds it.
uint16_t apReadCrc(const uint8_t *p_data, uint32_t length);

// Compares two buffers: how many bytes differ, and the offset of the first
// (-1 when none).
uint64_t apReadDiff(const uint8_t *p_a, const uint8_t *p_b, uint32_t length, int64_t *p_first);

#endif
