/*
 * Sorts 32-bit codes into groups by comparing them with fixed bounds, keeping no state beyond the
 * code in m_Code. The tests built on Between leave out both bounds, so 0x100 and 0x1FF fail
 * IsRange0100 while 0x101 and 0x1FE pass. Static forms usually wrap their argument in a temporary
 * CCodeValue and call the member form, so the bounds stand in one place; IsRange0700 goes the
 * other way round.
 */
#include "codevalue.h"

namespace {

// An open range lo < code < hi.
constexpr bool Between(uint32_t code, uint32_t lo, uint32_t hi) { return lo < code && code < hi; }

// With code 0x250 and the bounds 0x100 and 0x1FF, *codeOut becomes 0x250 although the result is
// false.
bool StoreAndTest(uint32_t code, uint32_t* codeOut, uint32_t lo, uint32_t hi)
{
    if (codeOut != nullptr) *codeOut = code;
    return Between(code, lo, hi);
}

}  // namespace

bool CCodeValue::IsRange0100(uint32_t* codeOut) const
{
    return StoreAndTest(m_Code, codeOut, 0x100, 0x1FF);
}

bool CCodeValue::IsRange0100(uint32_t code, uint32_t* codeOut)
{
    return CCodeValue(code).IsRange0100(codeOut);
}

bool CCodeValue::IsRange0100Except(uint32_t code)
{
    // Both ends count here, unlike in IsRange0100: 0x100 gets past this line and is accepted,
    // while 0x103 gets past it and is then refused by the switch.
    if (code < 0x100 || code > 0x1FF) return false;
    switch (code) {
    case 0x101:
    case 0x102:
    case 0x103:
    case 0x104:
    case 0x109:
    case 0x10A:
    case 0x10F: return false;
    default: return true;
    }
}

bool CCodeValue::IsRange0200(uint32_t* codeOut) const
{
    return StoreAndTest(m_Code, codeOut, 0x200, 0x2F0);
}

bool CCodeValue::IsRange0200(uint32_t code, uint32_t* codeOut)
{
    return CCodeValue(code).IsRange0200(codeOut);
}

// Continues above IsRange0200: 0x2EF belongs to that test, 0x2F2 to this one, and 0x2F0 and 0x2F1
// to neither.
bool CCodeValue::IsRange02F1() const { return Between(m_Code, 0x2F1, 0x2FF); }

bool CCodeValue::IsRange02F1(uint32_t code) { return CCodeValue(code).IsRange02F1(); }

bool CCodeValue::IsRange0300(uint32_t* codeOut) const
{
    return StoreAndTest(m_Code, codeOut, 0x300, 0x3FF);
}

bool CCodeValue::IsRange0300(uint32_t code, uint32_t* codeOut)
{
    return CCodeValue(code).IsRange0300(codeOut);
}

bool CCodeValue::IsRange0400(uint32_t* codeOut) const
{
    return StoreAndTest(m_Code, codeOut, 0x400, 0x4FF);
}

bool CCodeValue::IsRange0400(uint32_t code, uint32_t* codeOut)
{
    return CCodeValue(code).IsRange0400(codeOut);
}

bool CCodeValue::IsRange0500(uint32_t* codeOut) const
{
    return StoreAndTest(m_Code, codeOut, 0x500, 0x5FF);
}

bool CCodeValue::IsRange0500(uint32_t code, uint32_t* codeOut)
{
    return CCodeValue(code).IsRange0500(codeOut);
}

bool CCodeValue::IsRange0700() const { return IsRange0700(m_Code); }

bool CCodeValue::IsRange0700(uint32_t code) { return Between(code, 0x700, 0x7FF); }

bool CCodeValue::IsRange0800(uint32_t* codeOut) const
{
    return StoreAndTest(m_Code, codeOut, 0x800, 0x8FF);
}

bool CCodeValue::IsRange0800(uint32_t code, uint32_t* codeOut)
{
    return CCodeValue(code).IsRange0800(codeOut);
}

bool CCodeValue::IsRange0900() const { return Between(m_Code, 0x900, 0x92F); }

bool CCodeValue::IsRange0900(uint32_t code) { return CCodeValue(code).IsRange0900(); }

// 0x92E is the last code IsRange0900 accepts and 0x931 the first one here.
bool CCodeValue::IsRange0930(uint32_t code) { return Between(code, 0x930, 0x94F); }

bool CCodeValue::IsRange1000(uint32_t* codeOut) const
{
    return StoreAndTest(m_Code, codeOut, 0x1000, 0x10FF);
}

// 0x20 and 0x7E pass, 0x7F fails.
bool CCodeValue::IsRange0020() const { return m_Code >= 0x20 && m_Code < 0x7F; }

bool CCodeValue::IsRange0020(uint32_t code) { return CCodeValue(code).IsRange0020(); }

bool CCodeValue::IsRange0001(uint32_t code) { return code >= 1 && code <= 0x1F; }

bool CCodeValue::IsRange0001Or1302() const { return m_Code == 0x1302 || IsRange0001(m_Code); }

bool CCodeValue::IsCode009FOr00A7() const { return m_Code == 0x9F || m_Code == 0xA7; }
