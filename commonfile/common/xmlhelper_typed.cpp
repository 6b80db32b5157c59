// Typed element-text and attribute access of the XML document helper.
#include "xmlhelper.h"

#include <climits>
#include <cstdlib>
#include <iomanip>
#include <locale>
#include <sstream>

#include <locale.h>

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;
using tinyxml2::XMLText;

namespace {

// Number texts never depend on the host's locale (a host may set one with grouping or a
// decimal comma).
template <typename T>
std::string NumberText(T value)
{
    // A new stream takes the global locale, so the classic one must be imbued before the first
    // write. Under a grouping locale 1234567 could otherwise print as "1,234,567", and
    // StreamNumber would stop at the comma and read back 1.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

// Rounds to six digits: 1234567.0 gives "1.23457e+06" and 0.1234567 gives "0.123457". It serves
// the AddNode form without a parent, so a value with more significant digits does not read back
// unchanged.
std::string GeneralText(double value)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;  // default notation, 6 significant digits
    return out.str();
}

// No exponent appears in this notation: 1.5 gives "1.5000000000000", and 1e20 is written with all
// 21 digits before the point. A magnitude below about 5e-14 prints as zero.
std::string FixedText(double value)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(13) << value;
    return out.str();
}

std::string GuidText(const GUID& value)
{
    // A GUID in 8-4-4-4-12 form has 36 characters, or 38 with braces, so either fits here with its
    // terminator. The call passes no buffer size, so the array has to stay large enough for
    // whatever FormatGuid writes.
    char text[40] = {};
    FormatGuid(value, text);
    return text;
}

// String-stream extraction: leading blanks skipped, the number read up to the first character
// that cannot continue it; no number gives 0; out of range gives the type's limit (the
// stream's rule).
template <typename T>
T StreamNumber(const std::string& text)
{
    std::istringstream in(text);
    // The stream keeps its default decimal base: "  42abc" gives 42, "012" gives 12, and "0x10"
    // gives 0 because reading stops at the x.
    in.imbue(std::locale::classic());
    T value = 0;
    in >> value;
    // The stream's fail state is not passed on, so a caller cannot tell "abc" from "0". For
    // unsigned int, "5000000000" comes back as 4294967295.
    return value;
}

// Narrowing happens after both range tests, so the cast cannot change the value: 3000000000
// becomes 2147483647 and -3000000000 becomes -2147483648.
int ClampToInt(long long value)
{
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// C atoi, but a number out of range gives INT_MAX or INT_MIN instead of undefined behaviour.
int AtoiNumber(const char* text)
{
    char* end = nullptr;
    // strtoll saturates at the limits of long long, so even a number too long for 64 bits arrives
    // here with the right sign and ClampToInt turns it into the matching int limit. The text must
    // not be null.
    const long long value = std::strtoll(text, &end, 10);
    // An end pointer that has not moved means no digits were found. Trailing characters are
    // ignored, so "12abc" gives 12.
    return (end == text) ? 0 : ClampToInt(value);
}

// The first child's text as tinyxml2's QueryIntText reads it: hexadecimal after a 0x or 0X
// prefix (a 32-bit pattern, so 0xFFFFFFFF gives -1), else decimal. Out of range: decimal gives
// INT_MAX or INT_MIN, hexadecimal the pattern 0xFFFFFFFF, where scanf would be undefined.
int IntFromFirstText(const XMLElement* elem)
{
    const XMLNode* first = elem->FirstChild();
    // Nothing but the first child is looked at. In <a><!--c-->5</a> that child is a comment, so
    // the result is 0, although the string reader skips leading comments and finds "5". The caller
    // must have checked elem for null.
    const XMLText* node = (first != nullptr) ? first->ToText() : nullptr;
    if (node == nullptr || node->Value() == nullptr) {
        return 0;
    }
    const char* text = node->Value();
    // The prefix test skips leading blanks but no sign, so "-0x10" takes the decimal branch, where
    // parsing stops at the x and gives 0.
    if (tinyxml2::XMLUtil::IsPrefixHex(text)) {
        char* end = nullptr;
        // With base 16 strtoull accepts the 0x prefix itself, so the text is passed whole.
        unsigned long long value = std::strtoull(text, &end, 16);
        if (end == text) {
            return 0;
        }
        // Limits the value to 32 bits instead of cutting off the upper ones: "0x1FFFFFFFF" becomes
        // 0xFFFFFFFF and so gives -1.
        if (value > UINT_MAX) {
            value = UINT_MAX;
        }
        // Going through unsigned int keeps the bit pattern, so 0x80000000 gives -2147483648 and is
        // not clamped to INT_MAX as the decimal text 2147483648 would be.
        return static_cast<int>(static_cast<unsigned int>(value));
    }
    return AtoiNumber(text);
}

// The first child's text as tinyxml2's QueryDoubleText reads it ("%lf", that is strtod), but
// always with the C locale's decimal point.
double DoubleFromFirstText(const XMLElement* elem)
{
    const XMLNode* first = elem->FirstChild();
    // The same first-child rule as in IntFromFirstText: an element that is empty or starts with a
    // comment or a child element gives 0.0.
    const XMLText* node = (first != nullptr) ? first->ToText() : nullptr;
    if (node == nullptr || node->Value() == nullptr) {
        return 0.0;
    }
    // Created on the first call, then shared by later ones and kept for the life of the process.
    // Initialization of a function-local static is thread-safe, so concurrent first calls make one
    // locale object.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const char* text = node->Value();
    char* end = nullptr;
    // If newlocale failed, plain strtod is the fallback and follows the process locale; with a
    // decimal comma set there, "1.5" would then read as 1.
    const double value = (cLocale != static_cast<locale_t>(0)) ? strtod_l(text, &end, cLocale)
                                                               : std::strtod(text, &end);
    return (end == text) ? 0.0 : value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// AddNode

XMLElement* CXmlHelper::AddNode(const std::string& path, const GUID& value)
{
    return AddNodeToRoot(path, GuidText(value), false);
}

XMLElement* CXmlHelper::AddNode(const std::string& path, unsigned int value)
{
    return AddNodeToRoot(path, NumberText(value), false);
}

// Types narrower than int promote to this overload, so a bool argument is written as "1" or "0",
// not as a word.
XMLElement* CXmlHelper::AddNode(const std::string& path, int value)
{
    return AddNodeToRoot(path, NumberText(value), false);
}

XMLElement* CXmlHelper::AddNode(const std::string& path, int64_t value)
{
    return AddNodeToRoot(path, NumberText(value), false);
}

XMLElement* CXmlHelper::AddNode(const std::string& path, uint64_t value)
{
    return AddNodeToRoot(path, NumberText(value), false);
}

// The two double forms write different texts for one value: 1234567.0 is "1.23457e+06" here and
// "1234567.0000000000000" in the form that takes a parent. Moving a call from one to the other
// changes the document.
XMLElement* CXmlHelper::AddNode(const std::string& path, double value)
{
    return AddNodeToRoot(path, GeneralText(value), false);
}

XMLElement* CXmlHelper::AddNode(XMLElement* parent, const std::string& path, const GUID& value)
{
    return AddNodeToParent(parent, path, GuidText(value), false);
}

XMLElement* CXmlHelper::AddNode(XMLElement* parent, const std::string& path, unsigned int value)
{
    return AddNodeToParent(parent, path, NumberText(value), false);
}

XMLElement* CXmlHelper::AddNode(XMLElement* parent, const std::string& path, int value)
{
    return AddNodeToParent(parent, path, NumberText(value), false);
}

XMLElement* CXmlHelper::AddNode(XMLElement* parent, const std::string& path, int64_t value)
{
    return AddNodeToParent(parent, path, NumberText(value), false);
}

XMLElement* CXmlHelper::AddNode(XMLElement* parent, const std::string& path, uint64_t value)
{
    return AddNodeToParent(parent, path, NumberText(value), false);
}

XMLElement* CXmlHelper::AddNode(XMLElement* parent, const std::string& path, double value)
{
    return AddNodeToParent(parent, path, FixedText(value), false);
}

// ---------------------------------------------------------------------------------------------
// GetText

bool CXmlHelper::GetText(XMLElement* elem, GUID& out)
{
    // Cleared before the lookup, so a missing element leaves a zero GUID and not the caller's
    // earlier value.
    out = GUID{};
    std::string text;
    if (!GetText(elem, text)) {
        return false;
    }
    // ParseGuid is never handed an empty text: <a></a> gives true with the zero GUID set above.
    if (!text.empty()) {
        out = ParseGuid(text.c_str());
    }
    return true;
}

bool CXmlHelper::GetText(XMLElement* elem, unsigned int& out)
{
    out = 0;
    std::string text;
    if (!GetText(elem, text)) {
        return false;
    }
    out = StreamNumber<unsigned int>(text);
    return true;
}

// Unlike the unsigned and 64-bit readers, this one bypasses the string GetText and reads the first
// child directly. An element holding "0x10" therefore gives 16 here and 0 through those readers.
// The null test is needed because IntFromFirstText dereferences the element.
bool CXmlHelper::GetText(XMLElement* elem, int& out)
{
    out = 0;
    if (elem == nullptr) {
        return false;
    }
    out = IntFromFirstText(elem);
    return true;
}

bool CXmlHelper::GetText(XMLElement* elem, int64_t& out)
{
    out = 0;
    std::string text;
    if (!GetText(elem, text)) {
        return false;
    }
    out = StreamNumber<int64_t>(text);
    return true;
}

bool CXmlHelper::GetText(XMLElement* elem, uint64_t& out)
{
    out = 0;
    std::string text;
    if (!GetText(elem, text)) {
        return false;
    }
    out = StreamNumber<uint64_t>(text);
    return true;
}

// Also reads the first child directly, so a number split over adjacent text and CDATA nodes is not
// joined as it is for the stream-based readers.
bool CXmlHelper::GetText(XMLElement* elem, double& out)
{
    out = 0.0;
    if (elem == nullptr) {
        return false;
    }
    out = DoubleFromFirstText(elem);
    return true;
}

// Both forms find the element and leave the rest, including the result for a null element, to the
// overload for T above. The type of `out` selects that overload, so each T listed below needs its
// own element form; without one the call could not resolve as intended.
#define DOVREL_XML_GETTEXT_FORMS(T, zero)                                               \
    bool CXmlHelper::GetText(const std::string& path, T& out)                           \
    {                                                                                   \
        out = zero;                                                                     \
        return GetText(FindElement(path), out);                                         \
    }                                                                                   \
    bool CXmlHelper::GetText(XMLElement* parent, const std::string& path, T& out)       \
    {                                                                                   \
        out = zero;                                                                     \
        return GetText(FindElement(parent, path), out);                                 \
    }

DOVREL_XML_GETTEXT_FORMS(GUID, GUID{})
DOVREL_XML_GETTEXT_FORMS(unsigned int, 0u)
DOVREL_XML_GETTEXT_FORMS(int, 0)
DOVREL_XML_GETTEXT_FORMS(int64_t, 0)
DOVREL_XML_GETTEXT_FORMS(uint64_t, 0u)
DOVREL_XML_GETTEXT_FORMS(double, 0.0)
#undef DOVREL_XML_GETTEXT_FORMS

// ---------------------------------------------------------------------------------------------
// GetAttribute

bool CXmlHelper::GetAttribute(XMLElement* elem, const std::string& name, GUID& out)
{
    out = GUID{};
    std::string text;
    if (!GetAttribute(elem, name, text)) {
        return false;
    }
    // An attribute that is present but empty counts as found: the result is true and the GUID
    // stays zero.
    if (!text.empty()) {
        out = ParseGuid(text.c_str());
    }
    return true;
}

bool CXmlHelper::GetAttribute(XMLElement* elem, const std::string& name, unsigned int& out)
{
    out = 0;
    std::string text;
    if (!GetAttribute(elem, name, text)) {
        return false;
    }
    out = StreamNumber<unsigned int>(text);
    return true;
}

bool CXmlHelper::GetAttribute(XMLElement* elem, const std::string& name, int& out)
{
    out = 0;
    std::string text;
    if (!GetAttribute(elem, name, text)) {
        return false;
    }
    // Decimal only, unlike the int reader for element text: an attribute value "0x10" gives 0, not
    // 16. Out of range is clamped, so "3000000000" gives 2147483647.
    out = AtoiNumber(text.c_str());
    return true;
}

bool CXmlHelper::GetAttribute(XMLElement* elem, const std::string& name, int64_t& out)
{
    out = 0;
    std::string text;
    if (!GetAttribute(elem, name, text)) {
        return false;
    }
    // Saturates at the 64-bit limits: "9223372036854775808" gives 9223372036854775807, still with
    // true.
    out = StreamNumber<int64_t>(text);
    return true;
}

bool CXmlHelper::GetAttribute(XMLElement* elem, const std::string& name, uint64_t& out)
{
    out = 0;
    std::string text;
    if (!GetAttribute(elem, name, text)) {
        return false;
    }
    out = StreamNumber<uint64_t>(text);
    return true;
}

// Attributes have a path form but no parent-and-path form; a caller with a parent finds the
// element first and uses the element form.
#define DOVREL_XML_GETATTR_PATH_FORM(T, zero)                                           \
    bool CXmlHelper::GetAttribute(const std::string& path, const std::string& name, T& out) \
    {                                                                                   \
        out = zero;                                                                     \
        return GetAttribute(FindElement(path), name, out);                              \
    }

DOVREL_XML_GETATTR_PATH_FORM(GUID, GUID{})
DOVREL_XML_GETATTR_PATH_FORM(unsigned int, 0u)
DOVREL_XML_GETATTR_PATH_FORM(int, 0)
DOVREL_XML_GETATTR_PATH_FORM(int64_t, 0)
DOVREL_XML_GETATTR_PATH_FORM(uint64_t, 0u)
#undef DOVREL_XML_GETATTR_PATH_FORM

// ---------------------------------------------------------------------------------------------
// SetAttribute

bool CXmlHelper::SetAttribute(XMLElement* elem, const std::string& name, const GUID& value)
{
    // The std::string argument selects the text overload, so typed values go through the same
    // attribute name check as plain text.
    return SetAttribute(elem, name, GuidText(value));
}

bool CXmlHelper::SetAttribute(XMLElement* elem, const std::string& name, unsigned int value)
{
    return SetAttribute(elem, name, NumberText(value));  // the same text as "%u"
}

bool CXmlHelper::SetAttribute(XMLElement* elem, const std::string& name, int value)
{
    return SetAttribute(elem, name, NumberText(value));  // the same text as "%d"
}

bool CXmlHelper::SetAttribute(XMLElement* elem, const std::string& name, int64_t value)
{
    return SetAttribute(elem, name, NumberText(value));
}

bool CXmlHelper::SetAttribute(XMLElement* elem, const std::string& name, uint64_t value)
{
    return SetAttribute(elem, name, NumberText(value));
}

// T is the whole parameter type, which is why GUID is listed as a const reference: each definition
// has to match its declaration in the class exactly.
#define DOVREL_XML_SETATTR_PATH_FORM(T)                                                 \
    bool CXmlHelper::SetAttribute(const std::string& path, const std::string& name, T value) \
    {                                                                                   \
        return SetAttribute(FindElement(path), name, value);                            \
    }

DOVREL_XML_SETATTR_PATH_FORM(const GUID&)
DOVREL_XML_SETATTR_PATH_FORM(unsigned int)
DOVREL_XML_SETATTR_PATH_FORM(int)
DOVREL_XML_SETATTR_PATH_FORM(int64_t)
DOVREL_XML_SETATTR_PATH_FORM(uint64_t)
#undef DOVREL_XML_SETATTR_PATH_FORM

// ---------------------------------------------------------------------------------------------
// SetText

bool CXmlHelper::SetText(XMLElement* elem, const GUID& value)
{
    // The last argument must stay a bool. With 0 in its place, overload resolution would pick
    // (parent, literal path, int) and take the GUID text for a path. The temporary string lives
    // until the call returns, so the pointer stays valid throughout it.
    return SetText(elem, GuidText(value).c_str(), false);
}

bool CXmlHelper::SetText(XMLElement* elem, unsigned int value)
{
    return SetText(elem, NumberText(value).c_str(), false);
}

bool CXmlHelper::SetText(XMLElement* elem, int value)
{
    return SetText(elem, NumberText(value).c_str(), false);
}

bool CXmlHelper::SetText(XMLElement* elem, int64_t value)
{
    return SetText(elem, NumberText(value).c_str(), false);
}

bool CXmlHelper::SetText(XMLElement* elem, uint64_t value)
{
    return SetText(elem, NumberText(value).c_str(), false);
}

// These forms look an element up and replace its text, where AddNode with the same path would
// build new elements. `value` keeps its type T, so the inner call reaches the element overload for
// that type.
#define DOVREL_XML_SETTEXT_FORMS(T)                                                     \
    bool CXmlHelper::SetText(const std::string& path, T value)                          \
    {                                                                                   \
        return SetText(FindElement(path), value);                                       \
    }                                                                                   \
    bool CXmlHelper::SetText(XMLElement* parent, const std::string& path, T value)      \
    {                                                                                   \
        return SetText(FindElement(parent, path), value);                               \
    }

DOVREL_XML_SETTEXT_FORMS(const GUID&)
DOVREL_XML_SETTEXT_FORMS(unsigned int)
DOVREL_XML_SETTEXT_FORMS(int)
DOVREL_XML_SETTEXT_FORMS(int64_t)
DOVREL_XML_SETTEXT_FORMS(uint64_t)
#undef DOVREL_XML_SETTEXT_FORMS

#define DOVREL_XML_SETTEXT_LITERAL_PATH_FORM(T)                                         \
    bool CXmlHelper::SetText(XMLElement* parent, const char* path, T value)             \
    {                                                                                   \
        return (path != nullptr) && SetText(FindElement(parent, std::string(path)), value); \
    }

DOVREL_XML_SETTEXT_LITERAL_PATH_FORM(unsigned int)
DOVREL_XML_SETTEXT_LITERAL_PATH_FORM(int)
DOVREL_XML_SETTEXT_LITERAL_PATH_FORM(int64_t)
DOVREL_XML_SETTEXT_LITERAL_PATH_FORM(uint64_t)
#undef DOVREL_XML_SETTEXT_LITERAL_PATH_FORM
