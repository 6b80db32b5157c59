// A family of small value types for the 32-bit codes of the host programs: fixed code constants
// (CodeNNNN, named after their hexadecimal value), per-code tests (IsCodeNNNN) and category tests
// (IsRangeNNNN) on ranges of codes that share their high bits. The lists below are the tables the
// classes are generated from.
#pragma once

#include <cstdint>

// Every code that has a constant accessor in CCodeValue.
#define DOVREL_CODEVALUE_CODES(X) \
    X(0000) X(0001) X(0002) X(0003) X(0004) X(0005) X(0006) X(0007) X(0008) X(0009) \
    X(000A) X(0020) X(0021) X(0022) X(0023) X(0024) X(0025) X(0026) X(0027) X(0028) \
    X(0029) X(002A) X(002B) X(002C) X(002D) X(0081) X(0082) X(0083) X(0084) X(0085) \
    X(0086) X(0087) X(0088) X(0089) X(008A) X(008B) X(008C) X(008D) X(008E) X(008F) \
    X(0090) X(0091) X(0092) X(0093) X(0094) X(0095) X(0096) X(0097) X(0098) X(0099) \
    X(009B) X(009C) X(009D) X(009E) X(009F) X(00A0) X(00A1) X(00A2) X(00A3) X(00A4) \
    X(00A5) X(00A6) X(00A7) X(00A8) X(00A9) X(0101) X(0102) X(0103) X(0104) X(0105) \
    X(0106) X(0107) X(0108) X(0109) X(010A) X(010B) X(010C) X(010D) X(010E) X(010F) \
    X(0110) X(0111) X(0112) X(0113) X(0114) X(0115) X(0116) X(0117) X(02F2) X(02F3) \
    X(02F4) X(02F5) X(02F6) X(02F7) X(0303) X(0403) X(0502) X(0503) X(0504) X(0505) \
    X(0506) X(0507) X(0508) X(0509) X(0702) X(0703) X(0704) X(0705) X(0706) X(0801) \
    X(0802) X(0803) X(0804) X(0805) X(0806) X(0807) X(0808) X(0809) X(0901) X(0902) \
    X(0932) X(1002) X(1201) X(1250) X(1301) X(1302) X(1401) X(1501)

// Codes that have a second accessor (in CCodeValueSecond) ...
#define DOVREL_CODEVALUE_SECOND_CODES(X) \
    X(0102) X(0103) X(0104) X(0105) X(0106) X(0107) X(0108) X(0109) X(010A) X(010B) \
    X(010C) X(010D) X(010E) X(010F) X(0110) X(0111) X(0112) X(0113) X(0114) X(0115) \
    X(0116) X(0117) X(0806) X(0932) X(1501)

// ... and a third (in CCodeValueThird).
#define DOVREL_CODEVALUE_THIRD_CODES(X) \
    X(0806)

// Per-code tests with a member form IsCodeNNNN() and a static form IsCodeNNNN(code). 0x00A0 also
// has both; its static form is written out in the class.
#define DOVREL_CODEVALUE_TESTS_BOTH(X) \
    X(0001) X(0002) X(0003) X(0004) X(0005) X(0006) X(0007) X(0008) X(0009) X(000A) \
    X(0020) X(0021) X(0022) X(0023) X(0024) X(0025) X(0026) X(0027) X(0028) X(0029) \
    X(002A) X(002B) X(002C) X(002D) X(0081) X(0082) X(0083) X(0084) X(0085) X(0086) \
    X(0087) X(0088) X(0089) X(008A) X(008B) X(008C) X(008D) X(008E) X(008F) X(0090) \
    X(0091) X(0092) X(0093) X(0094) X(0095) X(0096) X(0097) X(0098) X(009B) X(009D) \
    X(009E) X(00A1) X(00A2) X(00A3) X(00A4) X(00A9) X(1201) X(1250) X(1301) X(1302) \
    X(1401) X(1501)

// Per-code tests with the member form only.
#define DOVREL_CODEVALUE_TESTS_MEMBER(X) \
    X(0099) X(00A5) X(00A6) X(00A7) X(00A8) X(0303) X(0403) X(0932)

// Per-code tests with the static form only.
#define DOVREL_CODEVALUE_TESTS_STATIC(X) \
    X(0000)

// The shape every class of the family shares: one 32-bit code.
class CCodeValueBase {
public:
    CCodeValueBase() : m_Code(0) {}
    explicit CCodeValueBase(uint32_t code) : m_Code(code) {}
    ~CCodeValueBase() {}
    void Reset() { m_Code = 0; }

    uint32_t m_Code;
};

#define DOVREL_CODEVALUE_ACCESSOR(hex) \
    static constexpr uint32_t Code##hex() { return 0x##hex; }
#define DOVREL_CODEVALUE_MEMBER_TEST(hex) \
    bool IsCode##hex() const { return IsCode##hex##Value(m_Code); }
#define DOVREL_CODEVALUE_STATIC_TEST(hex) \
    static bool IsCode##hex(uint32_t code) { return IsCode##hex##Value(code); }
#define DOVREL_CODEVALUE_VALUE_TEST(hex) \
    static constexpr bool IsCode##hex##Value(uint32_t code) { return code == 0x##hex; }

class CCodeValue : public CCodeValueBase {
public:
    using CCodeValueBase::CCodeValueBase;

    DOVREL_CODEVALUE_CODES(DOVREL_CODEVALUE_ACCESSOR)

    DOVREL_CODEVALUE_TESTS_BOTH(DOVREL_CODEVALUE_MEMBER_TEST)
    DOVREL_CODEVALUE_TESTS_BOTH(DOVREL_CODEVALUE_STATIC_TEST)
    DOVREL_CODEVALUE_TESTS_MEMBER(DOVREL_CODEVALUE_MEMBER_TEST)
    DOVREL_CODEVALUE_TESTS_STATIC(DOVREL_CODEVALUE_STATIC_TEST)
    bool IsCode00A0() const { return m_Code == 0xA0; }
    static bool IsCode00A0(uint32_t code) { return CCodeValue(code).IsCode00A0(); }

    // Category tests. Bounds as written: "<" excludes the bound, "<=" includes it. A `codeOut`
    // pointer, when given, receives the code before the test.
    bool IsRange0100(uint32_t* codeOut = nullptr) const;  // 0x100 < code < 0x1FF
    static bool IsRange0100(uint32_t code, uint32_t* codeOut = nullptr);
    // 0x100 <= code <= 0x1FF, none of 0x101, 0x102, 0x103, 0x104, 0x109, 0x10A, 0x10F
    static bool IsRange0100Except(uint32_t code);
    bool IsRange0200(uint32_t* codeOut = nullptr) const;  // 0x200 < code < 0x2F0
    static bool IsRange0200(uint32_t code, uint32_t* codeOut = nullptr);
    bool IsRange02F1() const;  // 0x2F1 < code < 0x2FF
    static bool IsRange02F1(uint32_t code);
    bool IsRange0300(uint32_t* codeOut = nullptr) const;  // 0x300 < code < 0x3FF
    static bool IsRange0300(uint32_t code, uint32_t* codeOut = nullptr);
    bool IsRange0400(uint32_t* codeOut = nullptr) const;  // 0x400 < code < 0x4FF
    static bool IsRange0400(uint32_t code, uint32_t* codeOut = nullptr);
    bool IsRange0500(uint32_t* codeOut = nullptr) const;  // 0x500 < code < 0x5FF
    static bool IsRange0500(uint32_t code, uint32_t* codeOut = nullptr);
    bool IsRange0700() const;  // 0x700 < code < 0x7FF
    static bool IsRange0700(uint32_t code);
    bool IsRange0800(uint32_t* codeOut = nullptr) const;  // 0x800 < code < 0x8FF
    static bool IsRange0800(uint32_t code, uint32_t* codeOut = nullptr);
    bool IsRange0900() const;  // 0x900 < code < 0x92F
    static bool IsRange0900(uint32_t code);
    static bool IsRange0930(uint32_t code);                // 0x930 < code < 0x94F
    bool IsRange1000(uint32_t* codeOut = nullptr) const;  // 0x1000 < code < 0x10FF
    bool IsRange0020() const;  // 0x20 <= code < 0x7F
    static bool IsRange0020(uint32_t code);
    static bool IsRange0001(uint32_t code);  // 1 <= code <= 0x1F
    bool IsRange0001Or1302() const;          // code == 0x1302, or 1 <= code <= 0x1F
    bool IsCode009FOr00A7() const;           // code == 0x9F or code == 0xA7

private:
    DOVREL_CODEVALUE_TESTS_BOTH(DOVREL_CODEVALUE_VALUE_TEST)
    DOVREL_CODEVALUE_TESTS_MEMBER(DOVREL_CODEVALUE_VALUE_TEST)
    DOVREL_CODEVALUE_TESTS_STATIC(DOVREL_CODEVALUE_VALUE_TEST)
};

// The same values again, under a second and a third class of the family.
class CCodeValueSecond : public CCodeValueBase {
public:
    using CCodeValueBase::CCodeValueBase;
    DOVREL_CODEVALUE_SECOND_CODES(DOVREL_CODEVALUE_ACCESSOR)
};

class CCodeValueThird : public CCodeValueBase {
public:
    using CCodeValueBase::CCodeValueBase;
    DOVREL_CODEVALUE_THIRD_CODES(DOVREL_CODEVALUE_ACCESSOR)
};

#undef DOVREL_CODEVALUE_ACCESSOR
#undef DOVREL_CODEVALUE_MEMBER_TEST
#undef DOVREL_CODEVALUE_STATIC_TEST
#undef DOVREL_CODEVALUE_VALUE_TEST
