// First-in first-out store of whole datagrams in one buffer of fixed capacity: a receive thread
// reads ahead of its callback into it. Not thread-safe; one thread uses it at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class CDatagramQueue {
public:
    // capacity: bytes of the buffer; each datagram takes its length plus RECORD_OVERHEAD. The
    // buffer is allocated at the first Push and released by Release.
    explicit CDatagramQueue(size_t capacity);
    CDatagramQueue(const CDatagramQueue&) = delete;
    CDatagramQueue& operator=(const CDatagramQueue&) = delete;

    enum { RECORD_OVERHEAD = 8 };
    // Bytes that a datagram of len bytes takes in the buffer.
    static size_t RecordSize(size_t len);

    // Bytes free for further records.
    size_t Room() const { return m_Capacity - (m_Tail - m_Head); }
    // Whether a datagram of len bytes fits now (moving the stored ones to the front if need be).
    bool HasRoom(size_t len) const;
    // Appends a copy of data[0, len); false, nothing stored, when it does not fit.
    bool Push(const void* data, size_t len);
    bool Empty() const { return m_Count == 0; }
    size_t Count() const { return m_Count; }
    // The oldest datagram (null when empty): valid and writable until the next Push, Pop,
    // Clear or Release.
    uint8_t* Front(size_t* len);
    void Pop();
    // Forgets every datagram (the buffer stays).
    void Clear();
    // Forgets every datagram and frees the buffer.
    void Release();

private:
    std::unique_ptr<uint8_t[]> m_Buf;
    size_t m_Capacity;
    size_t m_Head = 0;   // offset of the oldest record
    size_t m_Tail = 0;   // offset after the newest record
    size_t m_Count = 0;
};
