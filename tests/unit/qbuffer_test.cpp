/*
 * Checks a byte ring that leaves one slot unused, so a store of n bytes holds at most n - 1. The
 * tests set up a ring over storage they hand in, move bytes with write and read, and judge it by
 * the results, the count and the raw in and out indices.
 */
#include <gtest/gtest.h>

#include "qbuffer.h"

TEST(ByteRing, FullEmptyAndPartialTransfers)
{
  uint8_t   store[8] = {};
  uint8_t   data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  qbuffer_t q;

  ASSERT_TRUE(qbufferCreate(&q, store, 8));
  // The refused write still stores what fits: the reads below get 1 to 4, then 5 to 7.
  EXPECT_FALSE(qbufferWrite(&q, data, 10)) << "only 7 of 10 fit";
  EXPECT_EQ(qbufferAvailable(&q), 7u);
  EXPECT_FALSE(qbufferWrite(&q, data, 1));

  uint8_t out[8] = {};
  EXPECT_TRUE(qbufferRead(&q, out, 4));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(qbufferAvailable(&q), 3u);

  // Reading 5 from 3: three bytes, then the byte at the read position, then stop.
  uint8_t more[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_FALSE(qbufferRead(&q, more, 5));
  EXPECT_EQ(more[0], 5);
  EXPECT_EQ(more[2], 7);
  EXPECT_EQ(more[3], store[q.out]);
  EXPECT_EQ(more[4], 0xEE);
  EXPECT_EQ(qbufferAvailable(&q), 0u);
}

TEST(ByteRing, WrapAndFlush)
{
  uint8_t   store[10] = {};
  qbuffer_t q;
  ASSERT_TRUE(qbufferCreate(&q, store, 10));
  // Indices set by hand give a wrapped ring: 10 - 8 + 2 = 4 bytes.
  q.in  = 2;
  q.out = 8;
  EXPECT_EQ(qbufferAvailable(&q), 4u);

  // From 2 and 8, 25 steps take both indices past the end of the ten slots more than once.
  for (uint32_t round = 0; round < 25; round++)
  {
    uint8_t b = (uint8_t)round, r = 0;
    ASSERT_TRUE(qbufferWrite(&q, &b, 1));
    ASSERT_EQ(qbufferAvailable(&q), 5u);
    ASSERT_TRUE(qbufferRead(&q, &r, 1));
  }
  qbufferFlush(&q);
  EXPECT_EQ(qbufferAvailable(&q), 0u);
  uint8_t b = 0x42;
  qbufferWrite(&q, &b, 1);
  EXPECT_EQ(store[0], 0x42) << "next write after a flush stores at index 0";
}

TEST(ByteRing, DegenerateQueues)
{
  qbuffer_t q;
  uint8_t   one[1];
  uint8_t   caller[4] = {9, 9, 9, 9};

  EXPECT_FALSE(qbufferCreate(&q, one, 0)) << "zero length refused";

  ASSERT_TRUE(qbufferCreate(&q, one, 1));
  EXPECT_FALSE(qbufferWrite(&q, caller, 1)) << "a one-byte ring holds nothing";

  // Without storage only the indices move; the caller's bytes stay untouched.
  ASSERT_TRUE(qbufferCreate(&q, nullptr, 8));
  EXPECT_TRUE(qbufferWrite(&q, caller, 3));
  EXPECT_TRUE(qbufferRead(&q, caller, 2));
  EXPECT_EQ(qbufferAvailable(&q), 1u);
  EXPECT_EQ(caller[0], 9);
  EXPECT_EQ(caller[1], 9);
}
