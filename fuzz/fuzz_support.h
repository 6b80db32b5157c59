// Shared pieces of the fuzz targets: a private network namespace for the whole process, the
// check that stops a run, and small readers of the fuzz input.
#pragma once

#include "../tests/support/privatenet.h"

#include <tinyxml2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzzsupport {

// A failed check is a finding: abort, so that libFuzzer keeps the input.
inline void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// For LLVMFuzzerInitialize: the namespace, or a stop when none can be had (a target must never
// run on the machine's own network).
inline void IsolateOrStop()
{
    if (!privatenet::EnterPrivateNetwork()) {
        std::fprintf(stderr, "fuzz check failed: no private network namespace, not running\n");
        std::exit(1);
    }
}

// Reads the fuzz input piece by piece; past its end every read gives zeros / empty.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_Data(data), m_Size(size) {}
    bool Empty() const { return m_Pos >= m_Size; }
    size_t Left() const { return m_Size - m_Pos; }
    uint8_t Byte() { return m_Pos < m_Size ? m_Data[m_Pos++] : 0; }
    uint16_t U16()
    {
        const uint16_t lo = Byte();
        return static_cast<uint16_t>(lo | (Byte() << 8));
    }
    // The next n bytes (fewer at the end).
    std::string Bytes(size_t n)
    {
        if (n > Left()) n = Left();
        std::string s(reinterpret_cast<const char*>(m_Data + m_Pos), n);
        m_Pos += n;
        return s;
    }
    // A piece with a 2-byte length before it.
    std::string Piece() { return Bytes(U16()); }
    std::string Rest() { return Bytes(Left()); }

private:
    const uint8_t* m_Data;
    size_t m_Size;
    size_t m_Pos = 0;
};

// A well-formed XML document (tinyxml2's reading) whose root element has the given name.
inline bool WellFormed(const char* xml, const char* rootName)
{
    if (xml == nullptr) return false;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(xml, strlen(xml)) != tinyxml2::XML_SUCCESS) return false;
    const tinyxml2::XMLElement* root = doc.RootElement();
    return root != nullptr && (rootName == nullptr || std::strcmp(root->Name(), rootName) == 0);
}

// All text of an element: its text and CDATA children in order.
inline std::string ElementText(const tinyxml2::XMLElement* e)
{
    std::string s;
    if (e == nullptr) return s;
    for (const tinyxml2::XMLNode* n = e->FirstChild(); n != nullptr; n = n->NextSibling())
        if (const tinyxml2::XMLText* t = n->ToText()) s += t->Value() != nullptr ? t->Value() : "";
    return s;
}

}  // namespace fuzzsupport
