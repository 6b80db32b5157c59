// The read-ahead queue of the receive sockets, against std::deque as the reference.
#include "datagramqueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(size_t len, uint8_t seed)
{
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

std::vector<uint8_t> TakeFront(CDatagramQueue& q)
{
    size_t len = 12345;
    uint8_t* p = q.Front(&len);
    if (p == nullptr) {
        EXPECT_EQ(0u, len);
        return {};
    }
    std::vector<uint8_t> v(p, p + len);
    q.Pop();
    return v;
}

}  // namespace

TEST(DatagramQueue, KeepsOrderAndBytesAcrossWrapsAgainstADeque)
{
    // Small capacity, so that records reach the end of the buffer and are moved to the front
    // again and again while others are still stored.
    const size_t capacity = 4096;
    CDatagramQueue q(capacity);
    std::deque<std::vector<uint8_t>> ref;
    std::mt19937 rng(20270102);
    size_t refused = 0;
    for (int step = 0; step < 20000; ++step) {
        if (rng() % 3 != 0) {
            const size_t len = rng() % 5 == 0 ? rng() % 1500 : rng() % 300;
            const std::vector<uint8_t> d = Bytes(len, static_cast<uint8_t>(step));
            const bool fits = q.HasRoom(len);
            ASSERT_EQ(fits, q.Push(d.data(), d.size())) << step;
            if (fits)
                ref.push_back(d);
            else
                ++refused;
        } else if (!ref.empty()) {
            ASSERT_EQ(ref.front(), TakeFront(q)) << step;
            ref.pop_front();
        }
        ASSERT_EQ(ref.size(), q.Count());
        ASSERT_EQ(ref.empty(), q.Empty());
        size_t used = 0;
        for (const auto& d : ref) used += CDatagramQueue::RecordSize(d.size());
        ASSERT_EQ(capacity - used, q.Room()) << step;
    }
    EXPECT_GT(refused, 0u);  // the queue was full at times
    while (!ref.empty()) {
        ASSERT_EQ(ref.front(), TakeFront(q));
        ref.pop_front();
    }
    EXPECT_TRUE(TakeFront(q).empty());
}

TEST(DatagramQueue, AFullQueueRefusesWithoutLosingWhatItHolds)
{
    const size_t record = CDatagramQueue::RecordSize(100);
    CDatagramQueue q(3 * record);
    for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(q.Push(Bytes(100, i).data(), 100));
    EXPECT_FALSE(q.HasRoom(0));
    EXPECT_FALSE(q.Push(Bytes(1, 9).data(), 1));
    EXPECT_EQ(3u, q.Count());
    EXPECT_EQ(Bytes(100, 0), TakeFront(q));
    // One record free again, at the front: the newest goes there and the order holds.
    EXPECT_FALSE(q.HasRoom(105));  // 8 more bytes after padding
    ASSERT_TRUE(q.Push(Bytes(100, 3).data(), 100));
    for (uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(Bytes(100, i), TakeFront(q));
    EXPECT_TRUE(q.Empty());
    EXPECT_EQ(3 * record, q.Room());
    // Larger than the whole buffer, and larger than a size_t can pad.
    EXPECT_FALSE(q.HasRoom(3 * record + 1));
    EXPECT_FALSE(q.Push(nullptr, static_cast<size_t>(-1)));
}

TEST(DatagramQueue, ClearAndReleaseForgetEverything)
{
    CDatagramQueue q(1024);
    EXPECT_EQ(nullptr, q.Front(nullptr));
    q.Pop();  // nothing to pop
    ASSERT_TRUE(q.Push(Bytes(10, 1).data(), 10));
    ASSERT_TRUE(q.Push(nullptr, 0));  // an empty datagram is stored as one
    EXPECT_EQ(2u, q.Count());
    q.Clear();
    EXPECT_TRUE(q.Empty());
    EXPECT_EQ(1024u, q.Room());
    ASSERT_TRUE(q.Push(Bytes(20, 2).data(), 20));
    q.Release();
    EXPECT_TRUE(q.Empty());
    EXPECT_EQ(nullptr, q.Front(nullptr));
    ASSERT_TRUE(q.Push(Bytes(30, 3).data(), 30));  // a new buffer after the release
    EXPECT_EQ(Bytes(30, 3), TakeFront(q));
}
