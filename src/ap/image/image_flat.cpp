/*
 * Gathers pieces of data by address into one contiguous image with erased bytes between them.
 * After imageFlatInit, the first claim opens the window; a claim then prepares its pages, looks
 * for overlap in the bitmap, marks its range and hands out a pointer. imageFlatFinish fills the
 * pages still untouched and drops the bitmap, so no claim may follow it. Pointers handed out lead
 * into the window and last until imageFlatFree. The span limit is copied at init, so a change
 * reaches only records set up later.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "image.h"

#define IMAGE_PAGE_LEN 4096u
#define IMAGE_ADDR_END 0x100000000ull

// Any range of image_span_max that holds the first address placed lies
// inside a window reaching that far on both sides of it.
static uint64_t image_span_max = IMAGE_SPAN_MAX;

void imageFlatSetSpanMax(uint64_t span_max)
{
  // Rounds up to whole pages, 5000 becoming 8192, so the window divides evenly into pages and
  // bitmap bytes.
  image_span_max = (span_max + IMAGE_PAGE_LEN - 1) / IMAGE_PAGE_LEN * IMAGE_PAGE_LEN;
}

// Overwrites the pointers without freeing them: for a new record or one just freed, not one in
// use.
void imageFlatInit(image_flat_t *p_flat)
{
  p_flat->p_window  = nullptr;
  p_flat->p_written = nullptr;
  p_flat->filled.clear();
  p_flat->span_max = image_span_max;
  p_flat->base     = 0;
  p_flat->low      = 0;
  p_flat->high     = 0;
  p_flat->why[0]   = 0;
}

void imageFlatFree(image_flat_t *p_flat)
{
  free(p_flat->p_window);
  free(p_flat->p_written);
  // Swapping with an empty vector gives the memory back, which clear() need not do.
  std::vector<uint8_t>().swap(p_flat->filled);
  imageFlatInit(p_flat);
}

// The window is address space only: malloc hands such a block out as fresh
// pages that take memory once written, so only the pages data reaches count.
static bool imageFlatOpen(image_flat_t *p_flat, uint64_t addr)
{
  uint64_t window_len = 2 * p_flat->span_max;

  p_flat->p_window  = (uint8_t *)malloc(window_len);
  p_flat->p_written = (uint8_t *)malloc(window_len / 8);
  if (p_flat->p_window == nullptr || p_flat->p_written == nullptr)
  {
    // Freed before the message is written, because the free ends in imageFlatInit, which empties
    // why.
    imageFlatFree(p_flat);
    snprintf(p_flat->why, sizeof(p_flat->why), "not enough memory for the flat image");
    return false;
  }
  p_flat->filled.assign(window_len / IMAGE_PAGE_LEN, 0);
  // Signed because it can fall below zero: a first address of 0 with a span of 0x04000000 gives
  // -0x04000000.
  p_flat->base = (int64_t)addr - (int64_t)p_flat->span_max;
  p_flat->low  = addr;
  p_flat->high = addr;
  return true;
}

// Erased bytes and no written bit, page by page as data first reaches them.
static void imageFlatFill(image_flat_t *p_flat, uint64_t from, uint64_t to)
{
  // The range must not be empty, or to - 1 could wrap. An end on a page boundary leaves the next
  // page alone: 4096 to 8192 touches page 1 only.
  for (uint64_t page = from / IMAGE_PAGE_LEN; page <= (to - 1) / IMAGE_PAGE_LEN; page++)
  {
    // A second fill would wipe data already placed in the page.
    if (!p_flat->filled[page])
    {
      memset(p_flat->p_window + page * IMAGE_PAGE_LEN, 0xFF, IMAGE_PAGE_LEN);
      memset(p_flat->p_written + page * (IMAGE_PAGE_LEN / 8), 0, IMAGE_PAGE_LEN / 8);
      p_flat->filled[page] = 1;
    }
  }
}

// The first written byte in [from, to), or to.
static uint64_t imageFlatFindWritten(const uint8_t *p_bits, uint64_t from, uint64_t to)
{
  uint64_t at = from;

  while (at < to && (at & 7) != 0)
  {
    if (p_bits[at / 8] & (1u << (at & 7)))
    {
      return at;
    }
    at++;
  }
  // Skips eight clear bits at a time. For 5 to 30, the loop above tests 5 to 7, this one passes 8
  // to 23, and the last tests 24 to 29.
  while (at + 8 <= to && p_bits[at / 8] == 0)
  {
    at += 8;
  }
  for (; at < to; at++)
  {
    if (p_bits[at / 8] & (1u << (at & 7)))
    {
      return at;
    }
  }
  return to;
}

static void imageFlatMarkWritten(uint8_t *p_bits, uint64_t from, uint64_t to)
{
  uint64_t at = from;

  for (; at < to && (at & 7) != 0; at++)
  {
    p_bits[at / 8] |= (uint8_t)(1u << (at & 7));
  }
  // Whole bytes only, so that no neighbour outside the range gets marked.
  if (at + 8 <= to)
  {
    memset(p_bits + at / 8, 0xFF, (to - at) / 8);
    at += (to - at) / 8 * 8;
  }
  for (; at < to; at++)
  {
    p_bits[at / 8] |= (uint8_t)(1u << (at & 7));
  }
}

uint8_t *imageFlatClaim(image_flat_t *p_flat, uint64_t addr, uint64_t length)
{
  bool     is_first = p_flat->p_window == nullptr;
  uint64_t low      = is_first || addr < p_flat->low ? addr : p_flat->low;
  // The sum may wrap for a huge length, but the next check refuses such a claim before high is
  // used.
  uint64_t high     = is_first || addr + length > p_flat->high ? addr + length : p_flat->high;
  uint64_t from;
  uint64_t clash;

  if (length == 0 || addr >= IMAGE_ADDR_END || length > IMAGE_ADDR_END - addr)
  {
    snprintf(p_flat->why, sizeof(p_flat->why), "%llu bytes at 0x%llX reach beyond the 32-bit address space",
             (unsigned long long)length, (unsigned long long)addr);
    return nullptr;
  }
  // With both ends within span_max of each other and the first address between them, the piece is
  // bound to fit the window.
  if (high - low > p_flat->span_max)
  {
    snprintf(p_flat->why, sizeof(p_flat->why),
             "its data would span 0x%08llX to 0x%08llX, %llu bytes: more than %llu MiB",
             (unsigned long long)low, (unsigned long long)(high - 1), (unsigned long long)(high - low),
             (unsigned long long)(p_flat->span_max >> 20));
    return nullptr;
  }
  if (is_first && !imageFlatOpen(p_flat, addr))
  {
    return nullptr;
  }
  // A negative base works out through unsigned wrap: base -0x04000000 and address 0x10 give
  // 0x04000010.
  from = addr - (uint64_t)p_flat->base;
  // Must come before the search: fresh bitmap memory has no defined content until its page is
  // filled.
  imageFlatFill(p_flat, from, from + length);
  clash = imageFlatFindWritten(p_flat->p_written, from, from + length);
  if (clash < from + length)
  {
    snprintf(p_flat->why, sizeof(p_flat->why), "its data at 0x%08llX overlaps data given before",
             (unsigned long long)(clash + (uint64_t)p_flat->base));
    return nullptr;
  }
  imageFlatMarkWritten(p_flat->p_written, from, from + length);
  p_flat->low  = low;
  p_flat->high = high;
  return p_flat->p_window + from;
}

bool imageFlatPlace(image_flat_t *p_flat, uint64_t addr, const uint8_t *p_bytes, size_t length)
{
  uint8_t *p_at;

  // Accepted at any address without opening the window, whereas a claim of no bytes is refused.
  if (length == 0)
  {
    return true;
  }
  p_at = imageFlatClaim(p_flat, addr, length);
  if (p_at == nullptr)
  {
    return false;
  }
  memcpy(p_at, p_bytes, length);
  return true;
}

bool imageFlatFinish(image_flat_t *p_flat, const uint8_t **pp_data, uint32_t *p_length, uint32_t *p_addr)
{
  uint64_t from;

  if (p_flat->p_window == nullptr)
  {
    snprintf(p_flat->why, sizeof(p_flat->why), "it holds no data");
    return false;
  }
  from = p_flat->low - (uint64_t)p_flat->base;
  // Pages already filled are skipped. With 16 bytes at the first address and 16 more 0x3000
  // higher, only the two pages between are filled here, and the length is 0x3010.
  imageFlatFill(p_flat, from, from + (p_flat->high - p_flat->low));
  // The overlap check is over: its memory goes back.
  free(p_flat->p_written);
  // Cleared so that imageFlatFree does not free it twice.
  p_flat->p_written = nullptr;
  *pp_data          = p_flat->p_window + from;
  *p_length         = (uint32_t)(p_flat->high - p_flat->low);
  *p_addr           = (uint32_t)p_flat->low;
  return true;
}
