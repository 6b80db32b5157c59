#include "datagramqueue.h"

#include <cstring>

// A record: the length as a 64-bit number, then the bytes, padded to a multiple of 8.

CDatagramQueue::CDatagramQueue(size_t capacity) : m_Capacity(capacity) {}

size_t CDatagramQueue::RecordSize(size_t len)
{
    return RECORD_OVERHEAD + ((len + 7) & ~static_cast<size_t>(7));
}

bool CDatagramQueue::HasRoom(size_t len) const
{
    if (len > m_Capacity) return false;
    // Pop moves nothing; Push moves the stored records to the front when the end is reached.
    return Room() >= RecordSize(len);
}

bool CDatagramQueue::Push(const void* data, size_t len)
{
    if (!HasRoom(len) || (len > 0 && data == nullptr)) return false;
    const size_t need = RecordSize(len);
    if (m_Buf == nullptr) {
        // Not value-initialised: pages the queue never reaches are never touched.
        m_Buf.reset(new uint8_t[m_Capacity]);
        m_Head = m_Tail = 0;
    }
    if (m_Capacity - m_Tail < need) {
        memmove(m_Buf.get(), m_Buf.get() + m_Head, m_Tail - m_Head);
        m_Tail -= m_Head;
        m_Head = 0;
    }
    const uint64_t length = len;
    memcpy(m_Buf.get() + m_Tail, &length, sizeof length);
    if (len > 0) memcpy(m_Buf.get() + m_Tail + RECORD_OVERHEAD, data, len);
    m_Tail += need;
    ++m_Count;
    return true;
}

uint8_t* CDatagramQueue::Front(size_t* len)
{
    if (m_Count == 0) {
        if (len != nullptr) *len = 0;
        return nullptr;
    }
    uint64_t length = 0;
    memcpy(&length, m_Buf.get() + m_Head, sizeof length);
    if (len != nullptr) *len = static_cast<size_t>(length);
    return m_Buf.get() + m_Head + RECORD_OVERHEAD;
}

void CDatagramQueue::Pop()
{
    if (m_Count == 0) return;
    uint64_t length = 0;
    memcpy(&length, m_Buf.get() + m_Head, sizeof length);
    m_Head += RecordSize(static_cast<size_t>(length));
    if (--m_Count == 0) m_Head = m_Tail = 0;  // start again at the front while it is empty
}

void CDatagramQueue::Clear()
{
    m_Head = m_Tail = 0;
    m_Count = 0;
}

void CDatagramQueue::Release()
{
    Clear();
    m_Buf.reset();
}
