// The code-value family: every constant accessor, which per-code test forms exist, and every
// category test over a sweep of codes, from tables written from the lists of the family.
#include "codevalue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using A = CCodeValue;
using B = CCodeValueSecond;
using C = CCodeValueThird;

// The two tables below were made with this Python script from the lists of codes (constant
// accessors: A is CCodeValue, B the second and C the third accessor of a code) and of test forms
// (X(code, has member form, has static form)):
//
//   def r(a, b, skip=()): return [c for c in range(a, b + 1) if c not in skip]
//   codes = (r(0x0, 0xA) + r(0x20, 0x2D) + r(0x81, 0xA9, (0x9A,)) + r(0x101, 0x117)
//            + r(0x2F2, 0x2F7) + [0x303, 0x403] + r(0x502, 0x509) + r(0x702, 0x706)
//            + r(0x801, 0x809) + [0x901, 0x902, 0x932, 0x1002, 0x1201, 0x1250, 0x1301,
//            0x1302, 0x1401, 0x1501])
//   second, third = r(0x102, 0x117) + [0x806, 0x932, 0x1501], [0x806]
//   both = (r(0x1, 0xA) + r(0x20, 0x2D) + r(0x81, 0x98) + [0x9B, 0x9D, 0x9E] + r(0xA0, 0xA4)
//           + [0xA9, 0x1201, 0x1250, 0x1301, 0x1302, 0x1401, 0x1501])
//   member, static = [0x99, 0xA5, 0xA6, 0xA7, 0xA8, 0x303, 0x403, 0x932], [0x0]
//   def lines(items, n, sep, end):
//       return end.join("    " + sep.join(items[i:i + n]) for i in range(0, len(items), n))
//   acc = [("A", c) for c in codes] + [("B", c) for c in second] + [("C", c) for c in third]
//   print("#define ACCESSOR_TABLE(X) \\\n" + lines(["X(%s, %04X)" % a for a in acc], 8, " ",
//         " \\\n"))
//   print("#define FORM_TABLE(X) \\\n" + lines(["X(%04X, %d, %d)" % (c, c in both or c in member,
//         c in both or c in static) for c in codes], 6, " ", " \\\n"))
#define ACCESSOR_TABLE(X) \
    X(A, 0000) X(A, 0001) X(A, 0002) X(A, 0003) X(A, 0004) X(A, 0005) X(A, 0006) X(A, 0007) \
    X(A, 0008) X(A, 0009) X(A, 000A) X(A, 0020) X(A, 0021) X(A, 0022) X(A, 0023) X(A, 0024) \
    X(A, 0025) X(A, 0026) X(A, 0027) X(A, 0028) X(A, 0029) X(A, 002A) X(A, 002B) X(A, 002C) \
    X(A, 002D) X(A, 0081) X(A, 0082) X(A, 0083) X(A, 0084) X(A, 0085) X(A, 0086) X(A, 0087) \
    X(A, 0088) X(A, 0089) X(A, 008A) X(A, 008B) X(A, 008C) X(A, 008D) X(A, 008E) X(A, 008F) \
    X(A, 0090) X(A, 0091) X(A, 0092) X(A, 0093) X(A, 0094) X(A, 0095) X(A, 0096) X(A, 0097) \
    X(A, 0098) X(A, 0099) X(A, 009B) X(A, 009C) X(A, 009D) X(A, 009E) X(A, 009F) X(A, 00A0) \
    X(A, 00A1) X(A, 00A2) X(A, 00A3) X(A, 00A4) X(A, 00A5) X(A, 00A6) X(A, 00A7) X(A, 00A8) \
    X(A, 00A9) X(A, 0101) X(A, 0102) X(A, 0103) X(A, 0104) X(A, 0105) X(A, 0106) X(A, 0107) \
    X(A, 0108) X(A, 0109) X(A, 010A) X(A, 010B) X(A, 010C) X(A, 010D) X(A, 010E) X(A, 010F) \
    X(A, 0110) X(A, 0111) X(A, 0112) X(A, 0113) X(A, 0114) X(A, 0115) X(A, 0116) X(A, 0117) \
    X(A, 02F2) X(A, 02F3) X(A, 02F4) X(A, 02F5) X(A, 02F6) X(A, 02F7) X(A, 0303) X(A, 0403) \
    X(A, 0502) X(A, 0503) X(A, 0504) X(A, 0505) X(A, 0506) X(A, 0507) X(A, 0508) X(A, 0509) \
    X(A, 0702) X(A, 0703) X(A, 0704) X(A, 0705) X(A, 0706) X(A, 0801) X(A, 0802) X(A, 0803) \
    X(A, 0804) X(A, 0805) X(A, 0806) X(A, 0807) X(A, 0808) X(A, 0809) X(A, 0901) X(A, 0902) \
    X(A, 0932) X(A, 1002) X(A, 1201) X(A, 1250) X(A, 1301) X(A, 1302) X(A, 1401) X(A, 1501) \
    X(B, 0102) X(B, 0103) X(B, 0104) X(B, 0105) X(B, 0106) X(B, 0107) X(B, 0108) X(B, 0109) \
    X(B, 010A) X(B, 010B) X(B, 010C) X(B, 010D) X(B, 010E) X(B, 010F) X(B, 0110) X(B, 0111) \
    X(B, 0112) X(B, 0113) X(B, 0114) X(B, 0115) X(B, 0116) X(B, 0117) X(B, 0806) X(B, 0932) \
    X(B, 1501) X(C, 0806)
// Each row holds a code as four bare hex digits, so that macros can paste it into names such as
// IsCode0099 as well as into the number 0x0099. X(0099, 1, 0) means a member form and no static
// form. Rows with 0, 0 are needed too: they make the tests prove that a form is absent.
#define FORM_TABLE(X) \
    X(0000, 0, 1) X(0001, 1, 1) X(0002, 1, 1) X(0003, 1, 1) X(0004, 1, 1) X(0005, 1, 1) \
    X(0006, 1, 1) X(0007, 1, 1) X(0008, 1, 1) X(0009, 1, 1) X(000A, 1, 1) X(0020, 1, 1) \
    X(0021, 1, 1) X(0022, 1, 1) X(0023, 1, 1) X(0024, 1, 1) X(0025, 1, 1) X(0026, 1, 1) \
    X(0027, 1, 1) X(0028, 1, 1) X(0029, 1, 1) X(002A, 1, 1) X(002B, 1, 1) X(002C, 1, 1) \
    X(002D, 1, 1) X(0081, 1, 1) X(0082, 1, 1) X(0083, 1, 1) X(0084, 1, 1) X(0085, 1, 1) \
    X(0086, 1, 1) X(0087, 1, 1) X(0088, 1, 1) X(0089, 1, 1) X(008A, 1, 1) X(008B, 1, 1) \
    X(008C, 1, 1) X(008D, 1, 1) X(008E, 1, 1) X(008F, 1, 1) X(0090, 1, 1) X(0091, 1, 1) \
    X(0092, 1, 1) X(0093, 1, 1) X(0094, 1, 1) X(0095, 1, 1) X(0096, 1, 1) X(0097, 1, 1) \
    X(0098, 1, 1) X(0099, 1, 0) X(009B, 1, 1) X(009C, 0, 0) X(009D, 1, 1) X(009E, 1, 1) \
    X(009F, 0, 0) X(00A0, 1, 1) X(00A1, 1, 1) X(00A2, 1, 1) X(00A3, 1, 1) X(00A4, 1, 1) \
    X(00A5, 1, 0) X(00A6, 1, 0) X(00A7, 1, 0) X(00A8, 1, 0) X(00A9, 1, 1) X(0101, 0, 0) \
    X(0102, 0, 0) X(0103, 0, 0) X(0104, 0, 0) X(0105, 0, 0) X(0106, 0, 0) X(0107, 0, 0) \
    X(0108, 0, 0) X(0109, 0, 0) X(010A, 0, 0) X(010B, 0, 0) X(010C, 0, 0) X(010D, 0, 0) \
    X(010E, 0, 0) X(010F, 0, 0) X(0110, 0, 0) X(0111, 0, 0) X(0112, 0, 0) X(0113, 0, 0) \
    X(0114, 0, 0) X(0115, 0, 0) X(0116, 0, 0) X(0117, 0, 0) X(02F2, 0, 0) X(02F3, 0, 0) \
    X(02F4, 0, 0) X(02F5, 0, 0) X(02F6, 0, 0) X(02F7, 0, 0) X(0303, 1, 0) X(0403, 1, 0) \
    X(0502, 0, 0) X(0503, 0, 0) X(0504, 0, 0) X(0505, 0, 0) X(0506, 0, 0) X(0507, 0, 0) \
    X(0508, 0, 0) X(0509, 0, 0) X(0702, 0, 0) X(0703, 0, 0) X(0704, 0, 0) X(0705, 0, 0) \
    X(0706, 0, 0) X(0801, 0, 0) X(0802, 0, 0) X(0803, 0, 0) X(0804, 0, 0) X(0805, 0, 0) \
    X(0806, 0, 0) X(0807, 0, 0) X(0808, 0, 0) X(0809, 0, 0) X(0901, 0, 0) X(0902, 0, 0) \
    X(0932, 1, 0) X(1002, 0, 0) X(1201, 1, 1) X(1250, 1, 1) X(1301, 1, 1) X(1302, 1, 1) \
    X(1401, 1, 1) X(1501, 1, 1)

// ---- Constant accessors ------------------------------------------------------------------------

struct Accessor {
    const char* name;
    // Points to a static accessor, so it can be called without an object.
    uint32_t (*get)();
    uint32_t named;  // the value its name spells
};

// Turns X(A, 0081) into {"A::Code0081", &A::Code0081, 0x0081u}. The expected value comes from the
// digits of the name and not from a call, so the two can disagree and be caught. An accessor
// missing from its class stops the build here.
#define ACCESSOR_ROW(cls, hex) {#cls "::Code" #hex, &cls::Code##hex, 0x##hex##u},
const Accessor kAccessors[] = {ACCESSOR_TABLE(ACCESSOR_ROW)};
#undef ACCESSOR_ROW

// The lists as ranges, with how many accessors each code has.
std::map<uint32_t, int> ExpectedAccessorCounts()
{
    std::map<uint32_t, int> counts;
    // Adds to the count of each code from lo to hi, both included. Overlapping calls add up, which
    // is how codes with a second or third accessor get their totals.
    auto add = [&](uint32_t lo, uint32_t hi, int times) {
        for (uint32_t c = lo; c <= hi; ++c) counts[c] += times;
    };
    add(0x0, 0xA, 1);
    add(0x20, 0x2D, 1);
    add(0x81, 0xA9, 1);
    // 0x9A lies inside the range just added but has no accessor. The entry is erased rather than
    // set to 0, since a key with a zero count would still make this map differ from the one the
    // test collects.
    counts.erase(0x9A);
    add(0x101, 0x117, 1);
    // The second accessors start at 0x102, so 0x101 keeps a count of 1 while 0x102 to 0x117 reach
    // 2.
    add(0x102, 0x117, 1);
    add(0x2F2, 0x2F7, 1);
    add(0x303, 0x303, 1);
    add(0x403, 0x403, 1);
    add(0x502, 0x509, 1);
    add(0x702, 0x706, 1);
    add(0x801, 0x809, 1);
    // Added on top of the 1 from the range before, this gives 0x806 a total of 3: one accessor in
    // each class.
    add(0x806, 0x806, 2);
    for (uint32_t c : {0x901u, 0x902u, 0x932u, 0x1002u, 0x1201u, 0x1250u, 0x1301u, 0x1302u,
                       0x1401u, 0x1501u})
        add(c, c, 1);
    add(0x932, 0x932, 1);
    add(0x1501, 0x1501, 1);
    return counts;
}

// Replaces each entry of a list by +1, so 0 followed by the list becomes 0 +1 +1 and so on, a sum
// the compiler can check. A change to a list stops the build until the count here is changed, a
// reminder that the tables above need the same change.
#define COUNT_ONE(hex) +1
static_assert(0 DOVREL_CODEVALUE_CODES(COUNT_ONE) == 128, "one accessor per code in CCodeValue");
static_assert(0 DOVREL_CODEVALUE_SECOND_CODES(COUNT_ONE) == 25, "25 second accessors");
static_assert(0 DOVREL_CODEVALUE_THIRD_CODES(COUNT_ONE) == 1, "one third accessor");
#undef COUNT_ONE

TEST(CodeValueAccessors, EveryAccessorReturnsTheCodeItIsNamedAfter)
{
    std::map<uint32_t, int> seen;
    for (const Accessor& a : kAccessors) {
        EXPECT_EQ(a.get(), a.named) << a.name;
        // Counts by the value returned, not by the name, so two accessors returning the same wrong
        // code would also upset the comparison with the expected map.
        ++seen[a.get()];
    }
    // 128 first, 25 second and 1 third accessor make 154 rows, over 128 different codes.
    EXPECT_EQ(sizeof kAccessors / sizeof kAccessors[0], 154u);
    EXPECT_EQ(seen.size(), 128u);
    // Compares keys and counts together. It comes before the lookups with [] below, which would
    // insert a missing key and so change the map.
    EXPECT_EQ(seen, ExpectedAccessorCounts());
    EXPECT_EQ(seen[0x806], 3);
    EXPECT_EQ(seen[0x102], 2);
    EXPECT_EQ(seen[0x101], 1);
}

TEST(CodeValueAccessors, ConstantsAreUsableAtCompileTime)
{
    // These checks happen while compiling, so the test has nothing to do at run time. They fail to
    // build if an accessor stops being constexpr.
    static_assert(CCodeValue::Code0081() == 0x81, "");
    static_assert(CCodeValueThird::Code0806() == 0x806, "");
    static_assert(CCodeValueSecond::Code1501() == CCodeValue::Code1501(), "");
}

// ---- Value shape -------------------------------------------------------------------------------

template <class T>
void CheckShape()
{
    // The class may hold its 32-bit code and nothing else; a virtual function or a second member
    // would break one of these two asserts.
    static_assert(sizeof(T) == 4, "one 32-bit code");
    static_assert(std::is_standard_layout<T>::value, "a plain value class");
    // Declared without braces on purpose for the check: the code is 0 here only if the default
    // constructor sets it, as a plain member would be left indeterminate.
    T zero;
    EXPECT_EQ(zero.m_Code, 0u);
    T v(0x805u);
    EXPECT_EQ(v.m_Code, 0x805u);
    T copy = v;
    EXPECT_EQ(copy.m_Code, 0x805u);
    v.Reset();
    EXPECT_EQ(v.m_Code, 0u);
    // The highest bit has to survive, so the code must be kept as a full unsigned 32-bit value.
    T high(0xFFFFFFFFu);
    EXPECT_EQ(high.m_Code, 0xFFFFFFFFu);
}

TEST(CodeValueShape, EveryClassHoldsOneCode)
{
    CheckShape<CCodeValue>();
    CheckShape<CCodeValueSecond>();
    CheckShape<CCodeValueThird>();
}

// ---- Per-code tests ----------------------------------------------------------------------------

// For each code: whether CCodeValue has the member form IsCodeNNNN() and the static form
// IsCodeNNNN(code), found at compile time, and callers for the forms that exist.
#define FORM_PROBE(hex, m, s)                                                                    \
    template <class T, class = void>                                                            \
    struct HasMember##hex : std::false_type {};                                                 \
    template <class T>                                                                          \
    struct HasMember##hex<T, std::void_t<decltype(std::declval<const T&>().IsCode##hex())>>     \
        : std::true_type {};                                                                    \
    template <class T, class = void>                                                            \
    struct HasStatic##hex : std::false_type {};                                                 \
    template <class T>                                                                          \
    struct HasStatic##hex<T, std::void_t<decltype(T::IsCode##hex(uint32_t{}))>> : std::true_type \
    {};                                                                                         \
    template <class T>                                                                          \
    bool CallMember##hex(uint32_t code)                                                         \
    {                                                                                           \
        if constexpr (HasMember##hex<T>::value) {                                               \
            const T v(code);                                                                    \
            return v.IsCode##hex();                                                             \
        } else {                                                                                \
            return false;                                                                       \
        }                                                                                       \
    }                                                                                           \
    template <class T>                                                                          \
    bool CallStatic##hex(uint32_t code)                                                         \
    {                                                                                           \
        if constexpr (HasStatic##hex<T>::value)                                                 \
            return T::IsCode##hex(code);                                                        \
        else                                                                                    \
            return false;                                                                       \
    }
// Expands to templates for each of the 128 codes, at namespace scope because templates cannot be
// declared inside a function. A call that would not compile just drops the specialization, leaving
// false_type. Both forms share one name and are told apart by the call: no argument on a const
// object, or one code on the class. The table's flags are not used here, so what is found stays
// independent of what is expected.
FORM_TABLE(FORM_PROBE)
#undef FORM_PROBE

struct Forms {
    uint32_t code;
    // What the table says should exist.
    bool expectMember, expectStatic;
    // What the compiler found in CCodeValue.
    bool hasMember, hasStatic;
    // Both pointers are never null: for a form that does not exist they lead to a function that
    // returns false. hasMember or hasStatic must therefore be checked before a false result means
    // anything.
    bool (*member)(uint32_t);
    bool (*statik)(uint32_t);
};

// Joins both sides of a row: the table's flags as bools and the traits found by the probe. The if
// constexpr in the callers drops the call to a missing form, so taking their address compiles for
// all codes.
#define FORM_ROW(hex, m, s)                                                                     \
    {0x##hex##u, m != 0, s != 0, HasMember##hex<CCodeValue>::value,                             \
     HasStatic##hex<CCodeValue>::value, &CallMember##hex<CCodeValue>,                          \
     &CallStatic##hex<CCodeValue>},
const Forms kForms[] = {FORM_TABLE(FORM_ROW)};
#undef FORM_ROW

// Codes around every constant and the ends of the 32-bit range.
std::vector<uint32_t> SweepCodes()
{
    std::vector<uint32_t> codes;
    // Covers 0 to 0x2000 without gaps, past the highest constant 0x1501, so the neighbours on both
    // sides of each code are included.
    for (uint32_t c = 0; c <= 0x2000; ++c) codes.push_back(c);
    // Several of these repeat a known code in their low bits, such as 0x10081 and 0x11302, so a
    // test that compared only 16 bits would wrongly accept them. Those with the top bit set do the
    // same for signed comparisons.
    for (uint32_t c : {0x10000u, 0x10001u, 0x10081u, 0x10805u, 0x11302u, 0x80000001u, 0x800000A0u,
                       0x80000805u, 0xFFFFFF20u, 0xFFFFFFFEu, 0xFFFFFFFFu})
        codes.push_back(c);
    return codes;
}

TEST(CodeValueCodeTests, FormsAreExactlyTheListedOnes)
{
    // One row per code, including those without any form; a shorter table would leave codes
    // unchecked.
    EXPECT_EQ(sizeof kForms / sizeof kForms[0], 128u);
    int members = 0, statics = 0;
    for (const Forms& f : kForms) {
        // Compares in both directions: a listed form that is missing fails, and so does an
        // existing form that is not listed.
        EXPECT_EQ(f.hasMember, f.expectMember) << std::hex << "member form of 0x" << f.code;
        EXPECT_EQ(f.hasStatic, f.expectStatic) << std::hex << "static form of 0x" << f.code;
        // A bool adds 0 or 1, so this counts the forms actually found, not those the table
        // expects.
        members += f.hasMember;
        statics += f.hasStatic;
    }
    EXPECT_EQ(members, 71);  // 63 with both forms and 8 member-only
    EXPECT_EQ(statics, 64);  // 63 with both forms and IsCode0000
}

// Calls each of the 135 existing forms, 71 member and 64 static, with all 8204 codes of the sweep.
// Exactly one code may give true for each form.
TEST(CodeValueCodeTests, EachTestIsTrueForItsCodeAlone)
{
    const std::vector<uint32_t> codes = SweepCodes();
    for (const Forms& f : kForms) {
        for (uint32_t c : codes) {
            const bool expected = (c == f.code);
            // Without this check the stand-by caller for a missing form would return false for its
            // own code as well and be reported as a failure.
            if (f.hasMember) {
                EXPECT_EQ(f.member(c), expected) << std::hex << f.code << " " << c;
            }
            if (f.hasStatic) {
                EXPECT_EQ(f.statik(c), expected) << std::hex << f.code << " " << c;
            }
        }
    }
}

TEST(CodeValueCodeTests, EdgeCases)
{
    EXPECT_TRUE(CCodeValue::IsCode0000(0));
    CCodeValue v(0xA0);
    EXPECT_TRUE(v.IsCode00A0());
    EXPECT_TRUE(CCodeValue::IsCode00A0(0xA0));
    EXPECT_FALSE(CCodeValue::IsCode00A0(0xA1));
    // Reset puts the code back to 0, so the same object no longer passes the test it passed above.
    v.Reset();
    EXPECT_FALSE(v.IsCode00A0());
    EXPECT_TRUE(CCodeValue(0x932).IsCode0932());
    EXPECT_TRUE(CCodeValue(0x1302).IsCode1302());
    EXPECT_TRUE(CCodeValue::IsCode1302(0x1302));
}

// ---- Category tests ----------------------------------------------------------------------------

struct Range {
    const char* name;
    // One signature for all tests, whether member or static. Tests without an output pointer
    // ignore the second argument.
    bool (*test)(uint32_t code, uint32_t* codeOut);
    // Tells whether the test takes the pointer; the sweep passes null and skips the check of the
    // written code when it is false.
    bool hasOut;
    uint32_t lo;
    // Says whether lo itself belongs to the range. Most tests leave out both ends: for IsRange0800
    // the codes 0x801 to 0x8FE pass, while 0x800 and 0x8FF do not.
    bool loIncluded;
    uint32_t hi;
    bool hiIncluded;
    // Codes refused although they lie between the bounds.
    std::set<uint32_t> excluded;
    // Codes accepted whatever the bounds say.
    std::set<uint32_t> extra;
};

bool InRange(const Range& r, uint32_t c)
{
    // The order decides: extra codes win over everything, then exclusions win over the bounds. So
    // 0x1302 passes for IsRange0001Or1302 far above its upper end 0x1F, and 0x101 fails for
    // IsRange0100Except inside its bounds.
    if (r.extra.count(c)) return true;
    if (r.excluded.count(c)) return false;
    // With lo = 1 and hi = 0, both left out, no code can satisfy both comparisons. The row for
    // IsCode009FOr00A7 uses this to describe a test that consists of extra codes alone.
    const bool aboveLo = r.loIncluded ? c >= r.lo : c > r.lo;
    const bool belowHi = r.hiIncluded ? c <= r.hi : c < r.hi;
    return aboveLo && belowHi;
}

// Written from the table of category tests: one row per test and form; "out" rows pass the
// pointer that receives the code.
const std::vector<Range>& Ranges()
{
    // Built once, on the first call. The lambdas capture nothing, so they convert to the plain
    // function pointer in Range, and they wrap member and static forms alike: the member rows
    // build an object from the code first.
    static const std::vector<Range> ranges = {
        {"IsRange0100 member", [](uint32_t c, uint32_t* o) { return A(c).IsRange0100(o); },
         true, 0x100, false, 0x1FF, false, {}, {}},
        {"IsRange0100 static", [](uint32_t c, uint32_t* o) { return A::IsRange0100(c, o); },
         true, 0x100, false, 0x1FF, false, {}, {}},
        {"IsRange0100Except static",
         [](uint32_t c, uint32_t*) { return A::IsRange0100Except(c); }, false, 0x100, true,
         0x1FF, true, {0x101, 0x102, 0x103, 0x104, 0x109, 0x10A, 0x10F}, {}},
        {"IsRange0200 member", [](uint32_t c, uint32_t* o) { return A(c).IsRange0200(o); },
         true, 0x200, false, 0x2F0, false, {}, {}},
        {"IsRange0200 static", [](uint32_t c, uint32_t* o) { return A::IsRange0200(c, o); },
         true, 0x200, false, 0x2F0, false, {}, {}},
        {"IsRange02F1 member", [](uint32_t c, uint32_t*) { return A(c).IsRange02F1(); },
         false, 0x2F1, false, 0x2FF, false, {}, {}},
        {"IsRange02F1 static", [](uint32_t c, uint32_t*) { return A::IsRange02F1(c); },
         false, 0x2F1, false, 0x2FF, false, {}, {}},
        {"IsRange0300 member", [](uint32_t c, uint32_t* o) { return A(c).IsRange0300(o); },
         true, 0x300, false, 0x3FF, false, {}, {}},
        {"IsRange0300 static", [](uint32_t c, uint32_t* o) { return A::IsRange0300(c, o); },
         true, 0x300, false, 0x3FF, false, {}, {}},
        {"IsRange0400 member", [](uint32_t c, uint32_t* o) { return A(c).IsRange0400(o); },
         true, 0x400, false, 0x4FF, false, {}, {}},
        {"IsRange0400 static", [](uint32_t c, uint32_t* o) { return A::IsRange0400(c, o); },
         true, 0x400, false, 0x4FF, false, {}, {}},
        {"IsRange0500 member", [](uint32_t c, uint32_t* o) { return A(c).IsRange0500(o); },
         true, 0x500, false, 0x5FF, false, {}, {}},
        {"IsRange0500 static", [](uint32_t c, uint32_t* o) { return A::IsRange0500(c, o); },
         true, 0x500, false, 0x5FF, false, {}, {}},
        {"IsRange0700 member", [](uint32_t c, uint32_t*) { return A(c).IsRange0700(); },
         false, 0x700, false, 0x7FF, false, {}, {}},
        {"IsRange0700 static", [](uint32_t c, uint32_t*) { return A::IsRange0700(c); },
         false, 0x700, false, 0x7FF, false, {}, {}},
        {"IsRange0800 member", [](uint32_t c, uint32_t* o) { return A(c).IsRange0800(o); },
         true, 0x800, false, 0x8FF, false, {}, {}},
        {"IsRange0800 static", [](uint32_t c, uint32_t* o) { return A::IsRange0800(c, o); },
         true, 0x800, false, 0x8FF, false, {}, {}},
        {"IsRange0900 member", [](uint32_t c, uint32_t*) { return A(c).IsRange0900(); },
         false, 0x900, false, 0x92F, false, {}, {}},
        {"IsRange0900 static", [](uint32_t c, uint32_t*) { return A::IsRange0900(c); },
         false, 0x900, false, 0x92F, false, {}, {}},
        {"IsRange0930 static", [](uint32_t c, uint32_t*) { return A::IsRange0930(c); },
         false, 0x930, false, 0x94F, false, {}, {}},
        {"IsRange1000 member", [](uint32_t c, uint32_t* o) { return A(c).IsRange1000(o); },
         true, 0x1000, false, 0x10FF, false, {}, {}},
        {"IsRange0020 member", [](uint32_t c, uint32_t*) { return A(c).IsRange0020(); },
         false, 0x20, true, 0x7F, false, {}, {}},
        {"IsRange0020 static", [](uint32_t c, uint32_t*) { return A::IsRange0020(c); },
         false, 0x20, true, 0x7F, false, {}, {}},
        {"IsRange0001 static", [](uint32_t c, uint32_t*) { return A::IsRange0001(c); },
         false, 1, true, 0x1F, true, {}, {}},
        {"IsRange0001Or1302 member",
         [](uint32_t c, uint32_t*) { return A(c).IsRange0001Or1302(); }, false, 1, true,
         0x1F, true, {}, {0x1302}},
        {"IsCode009FOr00A7 member",
         [](uint32_t c, uint32_t*) { return A(c).IsCode009FOr00A7(); }, false, 1, false, 0,
         false, {}, {0x9F, 0xA7}},
    };
    // The vector is static, so the reference stays valid after the function returns.
    return ranges;
}

TEST(CodeValueRanges, EveryTestOverTheSweep)
{
    const std::vector<uint32_t> codes = SweepCodes();
    for (const Range& r : Ranges()) {
        size_t inside = 0;
        for (uint32_t c : codes) {
            // Set afresh for each code to a value that is not in the sweep, so a test that leaves
            // the pointer unwritten cannot pass by chance or by a leftover from the round before.
            uint32_t out = 0xDEADBEEF;
            const bool got = r.test(c, r.hasOut ? &out : nullptr);
            EXPECT_EQ(got, InRange(r, c)) << r.name << " 0x" << std::hex << c;
            // Checked whether the test gave true or false, because these tests write the code in
            // both cases.
            if (r.hasOut) {
                EXPECT_EQ(out, c) << r.name << " writes the code for 0x" << std::hex << c;
            }
            inside += got;
        }
        // Makes sure that the sweep reaches the range at all; otherwise a row could pass by
        // returning false throughout.
        EXPECT_GT(inside, 0u) << r.name;
        if (r.hasOut) {
            // The pointer is optional, so null must not change the answer. lo + 1 lies inside for
            // all rows with a pointer, since they leave out lo and have no exclusions: for 0x800
            // it is 0x801.
            EXPECT_TRUE(r.test(r.lo + 1, nullptr)) << r.name << " without a pointer";
        }
    }
}

TEST(CodeValueRanges, EdgeCases)
{
    CCodeValue v(0x805);
    uint32_t out = 0;
    EXPECT_TRUE(v.IsRange0800(&out));
    EXPECT_EQ(out, 0x805u);
    // The pointer can also be left out altogether, in the member form here and in the static form
    // below.
    EXPECT_TRUE(v.IsRange0800());
    out = 0;
    EXPECT_TRUE(CCodeValue::IsRange0800(0x805, &out));
    EXPECT_EQ(out, 0x805u);
    EXPECT_FALSE(CCodeValue::IsRange0800(0x800));
    EXPECT_FALSE(CCodeValue::IsRange0800(0x8FF));
    // Unlike IsRange0100, this test includes both ends, 0x100 and 0x1FF. 0x105 passes because it
    // falls between the excluded codes 0x104 and 0x109.
    EXPECT_TRUE(CCodeValue::IsRange0100Except(0x100));
    EXPECT_TRUE(CCodeValue::IsRange0100Except(0x105));
    EXPECT_TRUE(CCodeValue::IsRange0100Except(0x1FF));
    EXPECT_FALSE(CCodeValue::IsRange0100Except(0x101));
    EXPECT_FALSE(CCodeValue::IsRange0100Except(0x10F));
    EXPECT_TRUE(CCodeValue::IsRange0020(0x20));
    // The lower end 0x20 belongs to this range, but the upper end 0x7F does not, so 0x7E is the
    // last code that passes.
    EXPECT_FALSE(CCodeValue::IsRange0020(0x7F));
    EXPECT_TRUE(CCodeValue(0x1302).IsRange0001Or1302());
    EXPECT_TRUE(CCodeValue(0x1F).IsRange0001Or1302());
    EXPECT_FALSE(CCodeValue(0).IsRange0001Or1302());
    // 0 and 0x20 are the nearest codes outside 1 to 0x1F on either side; the additional 0x1302
    // does not widen that range.
    EXPECT_FALSE(CCodeValue(0x20).IsRange0001Or1302());
    // Out of range, the pointer still receives the code.
    out = 0;
    EXPECT_FALSE(CCodeValue(0x7).IsRange1000(&out));
    EXPECT_EQ(out, 0x7u);
}

}  // namespace
