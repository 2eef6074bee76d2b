/*
 * Exercises a ring buffer over storage that the caller supplies, first on one thread and then with
 * one producer and one consumer. One slot always stays free, so n slots hold n - 1 elements. Reads
 * and writes move as much as they can and return false when that is less than asked. The tests
 * follow this through wrapping, in-place access, elements wider than a byte, flushing and a long
 * threaded transfer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string.h>
#include <thread>
#include <vector>

#include "ez_qbuffer.h"

namespace {

// Gives the byte expected at stream position i, so a reader can check data from its position
// alone. The shifted term keeps the pattern from repeating every 256 bytes: position 0 gives 0,
// position 256 gives 2.
uint8_t seqByte(uint32_t i)
{
  return (uint8_t)((i * 131u) ^ (i >> 7));
}

TEST(EzQbuffer, ByteQueueHoldsOneLessThanItsSlots)
{
  uint8_t       storage[8];
  ez::qbuffer_t q;
  uint8_t       data = 0;

  ASSERT_TRUE(ez::qbufferCreate(&q, storage, 8));
  for (int i = 0; i < 7; i++)
  {
    data = (uint8_t)(i + 1);
    EXPECT_TRUE(ez::qbufferWrite(&q, &data, 1)) << i;
  }
  EXPECT_FALSE(ez::qbufferWrite(&q, &data, 1));
  EXPECT_EQ(ez::qbufferAvailable(&q), 7u);

  uint8_t out[7];
  ASSERT_TRUE(ez::qbufferRead(&q, out, 7));
  for (int i = 0; i < 7; i++)
  {
    EXPECT_EQ(out[i], i + 1);
  }
}

TEST(EzQbuffer, PartialWriteAndPartialRead)
{
  uint8_t       storage[6];
  ez::qbuffer_t q;
  uint8_t       in[5] = {10, 11, 12, 13, 14};
  uint8_t       out[4];

  ASSERT_TRUE(ez::qbufferCreate(&q, storage, 6));
  ASSERT_TRUE(ez::qbufferWrite(&q, in, 2));

  // Room for 3 more: the first 3 of 5 go in, the call reports false, the queue is full.
  EXPECT_FALSE(ez::qbufferWrite(&q, in, 5));
  EXPECT_EQ(ez::qbufferAvailable(&q), 5u);
  EXPECT_FALSE(ez::qbufferWrite(&q, in, 1));

  ASSERT_TRUE(ez::qbufferRead(&q, out, 3));
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[1], 11);
  // The queue held 10, 11 from the first write and 10, 11, 12 from the cut one, so the third byte
  // out is the start of the second write.
  EXPECT_EQ(out[2], 10);

  // Two left: a read of four delivers them and reports false.
  memset(out, 0, sizeof(out));
  EXPECT_FALSE(ez::qbufferRead(&q, out, 4));
  EXPECT_EQ(out[0], 11);
  EXPECT_EQ(out[1], 12);
  EXPECT_EQ(ez::qbufferAvailable(&q), 0u);
}

TEST(EzQbuffer, IndicesWrapAndCountStaysRight)
{
  const uint32_t len = 5;
  uint8_t        storage[len];
  ez::qbuffer_t  q;
  uint32_t       written = 0;
  uint32_t       read    = 0;

  ASSERT_TRUE(ez::qbufferCreate(&q, storage, len));
  // Uneven steps of writes and reads pass every index through the end of the storage.
  for (int round = 0; round < 40; round++)
  {
    uint32_t w = (uint32_t)(round % 4);
    uint32_t r = (uint32_t)((round + 1) % 3);

    for (uint32_t i = 0; i < w; i++)
    {
      uint8_t b = seqByte(written);
      // Over the 40 rounds 60 writes are tried but only 40 reads, so the queue fills up and some
      // writes are refused. Only accepted ones advance the counter, which keeps the expected
      // sequence free of gaps.
      if (ez::qbufferWrite(&q, &b, 1))
      {
        written++;
      }
    }
    ASSERT_EQ(ez::qbufferAvailable(&q), written - read);
    for (uint32_t i = 0; i < r; i++)
    {
      uint8_t b;
      if (ez::qbufferRead(&q, &b, 1))
      {
        ASSERT_EQ(b, seqByte(read));
        read++;
      }
    }
    ASSERT_EQ(ez::qbufferAvailable(&q), written - read);
    // The indices are stored already wrapped, so they must stay below the slot count after every
    // round.
    ASSERT_LT(q.in.load(), len);
    ASSERT_LT(q.out.load(), len);
  }
  // More than 10 bytes through 5 slots means the write index went past the end at least twice.
  EXPECT_GT(written, 2 * len);
}

TEST(EzQbuffer, PeekAndNullDataWorkInPlace)
{
  uint32_t      storage[4];
  ez::qbuffer_t q;

  ASSERT_TRUE(ez::qbufferCreateBySize(&q, (uint8_t *)storage, 4, 4));

  // Fill the slot in place, then commit it without a copy.
  uint8_t *p_slot = ez::qbufferPeekWrite(&q);
  EXPECT_EQ(p_slot, (uint8_t *)&storage[0]);
  uint32_t value = 0xA1B2C3D4;
  memcpy(p_slot, &value, 4);
  // With null data the write copies nothing and only advances the index, so the slot must be
  // filled before this call; afterwards the reader may see it.
  ASSERT_TRUE(ez::qbufferWrite(&q, nullptr, 1));
  EXPECT_EQ(ez::qbufferPeekWrite(&q), (uint8_t *)&storage[1]);
  EXPECT_EQ(ez::qbufferAvailable(&q), 1u);

  uint32_t seen;
  memcpy(&seen, ez::qbufferPeekRead(&q), 4);
  EXPECT_EQ(seen, value);
  // A null destination drops the element in the same way, once it has been used through the peek
  // pointer.
  ASSERT_TRUE(ez::qbufferRead(&q, nullptr, 1));
  EXPECT_EQ(ez::qbufferAvailable(&q), 0u);
  EXPECT_EQ(ez::qbufferPeekRead(&q), (uint8_t *)&storage[1]);
}

TEST(EzQbuffer, ElementQueueBySize)
{
  uint8_t       storage[12];
  ez::qbuffer_t q;
  uint8_t       in[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint8_t       out[8] = {};

  // Element size first, then the slot count: three slots of four bytes hold two elements.
  ASSERT_TRUE(ez::qbufferCreateBySize(&q, storage, 4, 3));
  // Counts are in elements, not bytes: two of the three fit, so the first 8 bytes of the input
  // come back.
  EXPECT_FALSE(ez::qbufferWrite(&q, in, 3));
  EXPECT_EQ(ez::qbufferAvailable(&q), 2u);
  ASSERT_TRUE(ez::qbufferRead(&q, out, 2));
  for (int i = 0; i < 8; i++)
  {
    EXPECT_EQ(out[i], i + 1);
  }
}

TEST(EzQbuffer, FlushEmptiesAndZeroSlotsAreRefused)
{
  uint8_t       storage[8];
  ez::qbuffer_t q;
  uint8_t       in[5] = {};

  ASSERT_TRUE(ez::qbufferCreate(&q, storage, 8));
  ASSERT_TRUE(ez::qbufferWrite(&q, in, 5));
  // Leaves the indices at 5 and 2, so the flush has two different nonzero values to reset.
  ASSERT_TRUE(ez::qbufferRead(&q, in, 2));
  ez::qbufferFlush(&q);
  EXPECT_EQ(q.in.load(), 0u);
  EXPECT_EQ(q.out.load(), 0u);
  EXPECT_EQ(ez::qbufferAvailable(&q), 0u);

  EXPECT_FALSE(ez::qbufferCreate(&q, storage, 0));
  EXPECT_FALSE(ez::qbufferCreateBySize(&q, storage, 4, 0));

  // One slot holds nothing.
  ASSERT_TRUE(ez::qbufferCreate(&q, storage, 1));
  EXPECT_FALSE(ez::qbufferWrite(&q, in, 1));
  EXPECT_EQ(ez::qbufferAvailable(&q), 0u);
}

// One producer thread and one consumer thread move 10 MB through a small
// queue in uneven pieces; every byte must come out once and in order.
TEST(EzQbuffer, ProducerAndConsumerThreadsMoveTenMegabytes)
{
  const uint32_t    total = 10u * 1024u * 1024u;
  static uint8_t    storage[8192];
  ez::qbuffer_t     q;
  std::atomic<bool> give_up{false};

  ASSERT_TRUE(ez::qbufferCreate(&q, storage, sizeof(storage)));
  // Bounds the test at 120 seconds, so a stalled queue ends in a failure instead of a hang. The
  // consumer watches the clock and stops the producer through give_up.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);

  std::thread producer([&] {
    uint8_t  chunk[700];
    uint32_t sent = 0;
    uint32_t step = 0;
    while (sent < total && !give_up)
    {
      // Sizes run 1, 38, 75 and so on up to 700. They do not line up with the 8192 slots, so
      // pieces get split across the end of the storage at changing places.
      uint32_t want = 1 + (step++ * 37u) % sizeof(chunk);
      uint32_t room = (q.len - 1) - ez::qbufferAvailable(&q);
      // The last term trims the final piece, so the stream ends at exactly total bytes.
      uint32_t n    = std::min(std::min(want, room), total - sent);
      if (n == 0)
      {
        std::this_thread::yield();
        continue;
      }
      for (uint32_t i = 0; i < n; i++)
      {
        chunk[i] = seqByte(sent + i);
      }
      // The producer alone adds, so the room it saw is still there.
      if (!ez::qbufferWrite(&q, chunk, n))
      {
        give_up = true;
      }
      sent += n;
    }
  });

  uint32_t received = 0;
  uint32_t bad      = 0;
  uint8_t  chunk[500];
  uint32_t step = 0;
  while (received < total && !give_up)
  {
    if (std::chrono::steady_clock::now() > deadline)
    {
      give_up = true;
      break;
    }
    // Only this thread removes bytes, so the count seen here can grow but not shrink before the
    // read, and n bytes are sure to be there.
    uint32_t n = std::min<uint32_t>(ez::qbufferAvailable(&q), 1 + (step++ * 13u) % sizeof(chunk));
    if (n == 0)
    {
      std::this_thread::yield();
      continue;
    }
    ASSERT_TRUE(ez::qbufferRead(&q, chunk, n));
    for (uint32_t i = 0; i < n; i++)
    {
      // Mismatches are added up and checked once at the end, so a broken stream gives one failure
      // instead of one per byte.
      bad += chunk[i] != seqByte(received + i) ? 1 : 0;
    }
    received += n;
  }
  // The producer uses the queue and give_up by reference, so it must finish before they go out of
  // scope and before the final counts are checked.
  producer.join();

  EXPECT_FALSE(give_up.load());
  EXPECT_EQ(received, total);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(ez::qbufferAvailable(&q), 0u);
}

}
