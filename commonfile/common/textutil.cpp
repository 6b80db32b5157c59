#include "textutil.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits [p, p + n) as an int; false when the number is above INT_MAX.
bool DigitsToInt(const char* p, size_t n, int* value)
{
    long long v = 0;
    for (size_t i = 0; i < n; ++i) {
        v = v * 10 + (p[i] - '0');
        if (v > INT_MAX) return false;
    }
    *value = static_cast<int>(v);
    return true;
}

size_t DigitRun(const std::string& s, size_t pos)
{
    size_t e = pos;
    while (e < s.size() && IsDigit(s[e])) ++e;
    return e - pos;
}

struct VersionMatch {
    size_t begin = 0;
    size_t length = 0;
    size_t group[3][2] = {};  // offset and length of each group
};

// The first match of the ECMAScript search "(\d+)\.(\d+)\.(\d+)", found in one pass. The
// standard library's regex executor recurses once per character and tries every start position,
// so a long run of digits overflows the stack (and costs quadratic time); this finds the same
// leftmost, greedy match directly. A match can only start at the first digit of a run of digits:
// a start inside the run has the same continuation, and each group ends where its run ends.
bool FindVersion(const std::string& s, VersionMatch* m)
{
    size_t pos = 0;
    while (pos < s.size()) {
        if (!IsDigit(s[pos])) {
            ++pos;
            continue;
        }
        size_t at = pos;
        int groups = 0;
        while (groups < 3) {
            const size_t run = DigitRun(s, at);
            if (run == 0) break;
            m->group[groups][0] = at;
            m->group[groups][1] = run;
            ++groups;
            at += run;
            if (groups == 3) break;
            if (at >= s.size() || s[at] != '.') break;
            ++at;
        }
        if (groups == 3) {
            m->begin = pos;
            m->length = at - pos;
            return true;
        }
        pos += DigitRun(s, pos);
    }
    return false;
}

// What the C library's "%d" reads at the start of the text: blanks, an optional sign, digits.
bool ReadDecimal(const std::string& s, int* value)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\v' ||
                            s[i] == '\f' || s[i] == '\r'))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = (s[i] == '-');
        ++i;
    }
    if (i >= s.size() || !IsDigit(s[i])) return false;
    long long v = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    *value = static_cast<int>(v);
    return true;
}

// The folder of the running program with a trailing "/". Read from /proc/self/exe, the kernel's
// record of the program file: the counterpart of the module file name of the host program.
// Empty when it cannot be read.
std::string HostProgramFolder()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::string();
    const std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash + 1);
}

// ---- IPv4 pieces ---------------------------------------------------------------------------

struct Piece {
    const char* p;
    size_t n;
};

// The four pieces of "%[^.].%[^.].%[^.].%[^.]": non-empty runs of bytes other than ".", the first
// three each followed by a dot. Nothing is copied, so a piece of any length is safe.
bool ReadIPv4Pieces(const char* text, Piece pieces[4])
{
    if (text == nullptr) return false;
    const char* s = text;
    for (int i = 0; i < 4; ++i) {
        const char* b = s;
        while (*s != '\0' && *s != '.') ++s;
        if (s == b) return false;
        pieces[i].p = b;
        pieces[i].n = static_cast<size_t>(s - b);
        if (i < 3) {
            if (*s != '.') return false;
            ++s;
        }
    }
    return true;
}

bool PieceValue(const Piece& piece, int* value)
{
    if (piece.n > 3) return false;
    int v = 0;
    for (size_t i = 0; i < piece.n; ++i) {
        if (!IsDigit(piece.p[i])) return false;
        v = v * 10 + (piece.p[i] - '0');
    }
    *value = v;
    return true;
}

bool ReadIPv4Values(const char* text, Piece pieces[4], int values[4])
{
    if (!ReadIPv4Pieces(text, pieces)) return false;
    for (int i = 0; i < 4; ++i) {
        if (!PieceValue(pieces[i], &values[i])) return false;
        if (values[i] > 255) return false;
    }
    return true;
}

bool ReadUnicastIPv4(const char* text, Piece pieces[4], int values[4])
{
    if (text == nullptr || strnlen(text, 16) > 15) return false;
    if (!ReadIPv4Values(text, pieces, values)) return false;
    return values[0] >= 1 && values[0] <= 223;
}

bool IsHexDigit(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ---- Code pages through iconv --------------------------------------------------------------

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);
const size_t kIconvError = static_cast<size_t>(-1);

// The thread's locale codeset, the counterpart of the system's ANSI code page.
std::string LocaleCodeset()
{
    const char* cs = nl_langinfo(CODESET);
    return (cs != nullptr && *cs != '\0') ? std::string(cs) : std::string("ANSI_X3.4-1968");
}

bool IsUtfCodeset(const std::string& cs)
{
    return cs.size() >= 3 && (cs[0] == 'U' || cs[0] == 'u') && (cs[1] == 'T' || cs[1] == 't') &&
           (cs[2] == 'F' || cs[2] == 'f');
}

// The iconv name of a Windows code page; empty for one that has none.
std::string CodesetOfCodePage(unsigned codePage)
{
    switch (codePage) {
    case CP_ACP:
    case CP_OEMCP:
    case CP_THREAD_ACP:
        return LocaleCodeset();
    case CP_UTF7: return "UTF-7";
    case CP_UTF8: return "UTF-8";
    case 20127: return "ASCII";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 20932:
    case 51932: return "EUC-JP";
    case 51936: return "EUC-CN";
    case 51949: return "EUC-KR";
    case 54936: return "GB18030";
    case 28603: return "ISO-8859-13";
    case 28605: return "ISO-8859-15";
    case 1200:  // UTF-16 is not a multi-byte code page of the system's converter
    case 1201: return std::string();
    default: break;
    }
    if (codePage >= 28591 && codePage <= 28599)
        return "ISO-8859-" + std::to_string(codePage - 28590);
    return "CP" + std::to_string(codePage);
}

// Decodes `len` bytes of `codeset` into wide characters. A byte that starts no valid character
// (or an unfinished one at the end) becomes U+FFFD, and decoding goes on after it.
bool DecodeToWide(const std::string& codeset, const char* in, size_t len, std::wstring& out)
{
    iconv_t cd = iconv_open("WCHAR_T", codeset.c_str());
    if (cd == kNoConverter) return false;
    out.clear();
    wchar_t buf[256];
    char* src = const_cast<char*>(in);
    size_t left = len;
    bool ok = true;
    while (left > 0) {
        char* dst = reinterpret_cast<char*>(buf);
        size_t room = sizeof buf;
        const size_t r = iconv(cd, &src, &left, &dst, &room);
        const int err = errno;
        out.append(buf, (sizeof buf - room) / sizeof(wchar_t));
        if (r != kIconvError) continue;
        if (err == E2BIG) continue;
        if (err == EILSEQ || err == EINVAL) {
            out.push_back(static_cast<wchar_t>(0xFFFD));
            ++src;
            --left;
            continue;
        }
        ok = false;
        break;
    }
    if (ok) {
        char* dst = reinterpret_cast<char*>(buf);
        size_t room = sizeof buf;
        iconv(cd, nullptr, nullptr, &dst, &room);
        out.append(buf, (sizeof buf - room) / sizeof(wchar_t));
    }
    iconv_close(cd);
    return ok;
}

// Encodes `n` wide characters into `codeset`. A character the target cannot hold becomes "?"
// (U+FFFD in a UTF target).
bool EncodeFromWide(const std::string& codeset, const wchar_t* in, size_t n, std::string& out)
{
    if (codeset.empty()) return false;
    iconv_t cd = iconv_open(codeset.c_str(), "WCHAR_T");
    if (cd == kNoConverter) return false;
    const wchar_t replacement = IsUtfCodeset(codeset) ? static_cast<wchar_t>(0xFFFD) : L'?';
    // Surrogates and values above U+10FFFF are no characters (iconv would pass some of them on
    // as invalid UTF-8): they become U+FFFD first.
    std::wstring valid(in, n);
    for (wchar_t& c : valid) {
        const uint32_t u = static_cast<uint32_t>(c);
        if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) c = static_cast<wchar_t>(0xFFFD);
    }
    out.clear();
    char buf[1024];
    char* src = reinterpret_cast<char*>(&valid[0]);
    size_t left = n * sizeof(wchar_t);
    bool ok = true;
    while (left > 0) {
        char* dst = buf;
        size_t room = sizeof buf;
        const size_t r = iconv(cd, &src, &left, &dst, &room);
        const int err = errno;
        out.append(buf, sizeof buf - room);
        if (r != kIconvError) continue;
        if (err == E2BIG) continue;
        if (err == EILSEQ || err == EINVAL) {
            wchar_t rep = replacement;
            char* rs = reinterpret_cast<char*>(&rep);
            size_t rl = sizeof rep;
            dst = buf;
            room = sizeof buf;
            if (iconv(cd, &rs, &rl, &dst, &room) != kIconvError) out.append(buf, sizeof buf - room);
            src += sizeof(wchar_t);
            left -= sizeof(wchar_t);
            continue;
        }
        ok = false;
        break;
    }
    if (ok) {
        char* dst = buf;
        size_t room = sizeof buf;
        iconv(cd, nullptr, nullptr, &dst, &room);
        out.append(buf, sizeof buf - room);
    }
    iconv_close(cd);
    return ok;
}

// The input bytes under the length rule of the conversions: -1 is a zero-ended text, a positive
// length counts bytes; anything else converts nothing.
bool InputBytes(const char* text, int length, size_t* n)
{
    if (text == nullptr) return false;
    if (length == -1) {
        *n = strlen(text);
        return true;
    }
    if (length <= 0) return false;
    *n = static_cast<size_t>(length);
    return true;
}

// Converts between two codesets; the result is the converted text up to its first zero.
bool ConvertText(const char* text, int length, const std::string& from, const std::string& to,
                 std::string& result)
{
    size_t n = 0;
    if (!InputBytes(text, length, &n)) return false;
    std::wstring wide;
    if (!DecodeToWide(from, text, n, wide)) return false;
    if (!EncodeFromWide(to, wide.data(), wide.size(), result)) return false;
    const size_t zero = result.find('\0');
    if (zero != std::string::npos) result.resize(zero);
    return true;
}

// Writes into out[0 .. size - 1) and drops what does not fit.
struct BoundedWriter {
    char* out;
    size_t room;
    size_t pos = 0;
    void Put(char c)
    {
        if (pos < room) out[pos++] = c;
    }
    void Put(const std::string& s)
    {
        for (char c : s) Put(c);
    }
};

const std::map<std::string, char>& EntityTable()
{
    // Built once, on first use; the initialisation of a function-local static is thread-safe.
    static const std::map<std::string, char> table = {
        {"quot", '"'}, {"lt", '<'}, {"gt", '>'}, {"nbsp", ' '}, {"amp", '&'}};
    return table;
}

std::atomic<int> g_QueryState1{0};
std::atomic<int> g_QueryState2{0};
std::atomic<int> g_QueryState3{0};
std::string g_SharedText1;
std::string g_SharedText2;

// The step that would find a yes answer has nothing to ask on this platform: record "no".
bool CachedAnswer(std::atomic<int>& state)
{
    int expected = 0;
    state.compare_exchange_strong(expected, 2);
    return state.load() == 1;
}

}  // namespace

// ---- Versions ----------------------------------------------------------------------------------

std::vector<int> ParseVersion(const std::string& text)
{
    std::vector<int> result;
    VersionMatch m;
    if (!FindVersion(text, &m)) {
        std::printf("No version found.: %s\n", "");
        return result;
    }
    const std::string matched = text.substr(m.begin, m.length);
    int values[3];
    for (int i = 0; i < 3; ++i) {
        if (!DigitsToInt(text.data() + m.group[i][0], m.group[i][1], &values[i])) {
            std::printf("No version found.: %s\n", matched.c_str());
            return result;
        }
    }
    std::printf("Version: %s\n", matched.c_str());
    result.assign(values, values + 3);
    return result;
}

int CompareVersion(const std::string& devVersion, const std::string& compareVersion)
{
    if (devVersion.empty() || compareVersion.empty()) {
        std::printf("strDevVersion is empty And strCompareVersion is empty \n");
        return -2;
    }
    const std::vector<int> dev = ParseVersion(devVersion);
    const std::vector<int> cmp = ParseVersion(compareVersion);
    if (dev.empty() || cmp.empty()) {
        std::printf("strDevVersion: %s; strCompareVersion: %s \n", devVersion.c_str(),
                    compareVersion.c_str());
        return -2;
    }
    for (size_t i = 0; i < dev.size() && i < cmp.size(); ++i) {
        if (dev[i] > cmp[i]) return 1;
        if (dev[i] < cmp[i]) return -1;
    }
    if (dev.size() == cmp.size()) return 0;
    return dev.size() > cmp.size() ? 1 : -1;
}

bool SplitVersion(const std::string& text, int* part1, int* part2, int* part3, int* part4)
{
    int* parts[4] = {part1, part2, part3, part4};
    for (int* p : parts)
        if (p != nullptr) *p = 0;
    std::vector<std::string> pieces;
    SplitText(text, ".", pieces);
    for (size_t i = 0; i < pieces.size() && i < 4; ++i) {
        int v = 0;
        if (parts[i] != nullptr && ReadDecimal(pieces[i], &v)) *parts[i] = v;
    }
    return true;
}

// ---- Folders and build stamp -------------------------------------------------------------------

std::string GetConfigFolder()
{
    // Only the program's own folder goes into the path: never a text from outside.
    const std::string base = HostProgramFolder();
    if (base.empty()) return std::string();
    std::string folder = base + "configInfo";
    mkdir(folder.c_str(), 0755);  // an existing folder is fine
    folder += "/Config";
    mkdir(folder.c_str(), 0755);
    return folder + "/";
}

unsigned MakeBuildStamp(const char* dateText, const char* timeText)
{
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (dateText == nullptr || timeText == nullptr) return 0;
    unsigned month = 0;
    for (unsigned i = 0; i < 12; ++i) {
        if (strncmp(dateText, months[i], 3) == 0) {
            month = i + 1;
            break;
        }
    }
    if (month == 0) return 0;
    // "Mmm dd yyyy": the day may be padded with a blank; "hh:mm:ss": the hour comes first.
    unsigned day = 0, year = 0, hour = 0;
    const char* p = dateText + 3;
    while (*p == ' ') ++p;
    while (IsDigit(*p) && day < 100) day = day * 10 + static_cast<unsigned>(*p++ - '0');
    while (*p == ' ') ++p;
    while (IsDigit(*p) && year < 100000) year = year * 10 + static_cast<unsigned>(*p++ - '0');
    p = timeText;
    while (*p == ' ') ++p;
    while (IsDigit(*p) && hour < 100) hour = hour * 10 + static_cast<unsigned>(*p++ - '0');
    return year * 65536 + month * 1024 + day * 32 + hour;
}

unsigned GetBuildStamp()
{
    return MakeBuildStamp(__DATE__, __TIME__);
}

void SplitBuildStamp(unsigned stamp, unsigned* year, unsigned* month, unsigned* day, unsigned* hour)
{
    if (year != nullptr) *year = stamp >> 16;
    if (month != nullptr) *month = (stamp >> 10) & 31;
    if (day != nullptr) *day = (stamp >> 5) & 31;
    if (hour != nullptr) *hour = stamp & 31;
}

// ---- Address texts -----------------------------------------------------------------------------

bool IsIPv4Part(const char* text, int* value)
{
    if (text == nullptr) return false;
    const Piece piece{text, strnlen(text, 4)};
    int v = 0;
    if (!PieceValue(piece, &v)) return false;
    if (value != nullptr) *value = v;
    return true;
}

bool IsIPv4Text(const char* text)
{
    Piece pieces[4];
    int values[4];
    return ReadIPv4Values(text, pieces, values);
}

bool IsUnicastIPv4Text(const char* text)
{
    Piece pieces[4];
    int values[4];
    return ReadUnicastIPv4(text, pieces, values);
}

int GetIPv4Class(const char* text)
{
    Piece pieces[4];
    int v[4];
    if (!ReadUnicastIPv4(text, pieces, v)) return 0;
    if (v[0] == 127 && v[1] == 0 && v[2] == 0 && v[3] == 1) return 4;
    if (v[0] <= 127) return 1;
    if (v[0] <= 191) return 2;
    return 3;
}

bool IsSameIPv4Network(const char* first, const char* second)
{
    Piece a[4], b[4];
    int va[4], vb[4];
    if (!ReadUnicastIPv4(first, a, va) || !ReadUnicastIPv4(second, b, vb)) return false;
    const int cls = GetIPv4Class(first);
    if (cls < 1 || cls > 3) return false;
    for (int i = 0; i < cls; ++i) {
        if (a[i].n != b[i].n || memcmp(a[i].p, b[i].p, a[i].n) != 0) return false;
    }
    return true;
}

bool IsIPv6Text(const char* text)
{
    if (text == nullptr) return false;
    size_t n = 0;
    while (n < 128 && text[n] != '\0' && text[n] != '%') ++n;
    if (n > 127 || n < 3) return false;
    const char* s = text;
    for (size_t i = 0; i < n; ++i)
        if (!IsHexDigit(s[i]) && s[i] != ':') return false;
    if (s[0] == ':' && s[1] != ':') return false;
    if (s[n - 1] == ':' && s[n - 2] != ':') return false;
    int groups = 0;
    int doubles = 0;
    size_t i = 0;
    while (i < n) {
        size_t run = 0;
        if (s[i] == ':') {
            while (i + run < n && s[i + run] == ':') ++run;
            if (run >= 3) return false;  // ":::" holds two "::"
            if (run == 2 && ++doubles > 1) return false;
        } else {
            while (i + run < n && s[i + run] != ':') ++run;
            if (run > 4) return false;
            ++groups;
        }
        i += run;
    }
    return doubles == 0 ? groups == 8 : groups <= 7;
}

// ---- Texts -------------------------------------------------------------------------------------

namespace {

template <class Container>
bool SplitInto(const std::string& text, const std::string& separator, Container& pieces)
{
    if (text.empty()) {
        pieces.clear();
        return true;
    }
    if (separator.empty()) {
        pieces.push_back(text);
        return true;
    }
    size_t start = 0;
    for (;;) {
        const size_t pos = text.find(separator, start);
        if (pos == std::string::npos) {
            pieces.push_back(text.substr(start));
            return true;
        }
        pieces.push_back(text.substr(start, pos - start));
        start = pos + separator.size();
    }
}

template <class Container>
bool JoinFrom(const Container& pieces, const std::string& separator, std::string& out)
{
    out.clear();
    bool first = true;
    for (const std::string& piece : pieces) {
        if (!first) out += separator;
        out += piece;
        first = false;
    }
    return true;
}

}  // namespace

bool SplitText(const std::string& text, const std::string& separator,
               std::list<std::string>& pieces)
{
    return SplitInto(text, separator, pieces);
}

bool SplitText(const std::string& text, const std::string& separator,
               std::vector<std::string>& pieces)
{
    return SplitInto(text, separator, pieces);
}

bool JoinText(const std::list<std::string>& pieces, const std::string& separator,
              std::string& out)
{
    return JoinFrom(pieces, separator, out);
}

bool JoinText(const std::vector<std::string>& pieces, const std::string& separator,
              std::string& out)
{
    return JoinFrom(pieces, separator, out);
}

std::string& ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

char* ToUpperAscii(char* text)
{
    if (text == nullptr) return text;
    for (char* p = text; *p != '\0'; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    return text;
}

// ---- Code pages --------------------------------------------------------------------------------

void AnsiToUtf8(const char* text, int length, char* out, size_t outSize)
{
    if (out == nullptr) return;
    std::string utf8;
    if (!ConvertText(text, length, LocaleCodeset(), "UTF-8", utf8)) return;
    // Room for the text, its terminating zero and one byte more.
    if (outSize < utf8.size() + 2) return;
    memset(out, 0, outSize);
    memcpy(out, utf8.data(), utf8.size());
}

void Utf8ToAnsi(const char* text, int length, char* out, size_t outSize)
{
    if (out == nullptr) return;
    memset(out, 0, outSize);
    std::string ansi;
    if (!ConvertText(text, length, "UTF-8", LocaleCodeset(), ansi)) return;
    if (outSize < ansi.size() + 2) return;
    memcpy(out, ansi.data(), ansi.size());
}

char* WideToMultiByte(char* out, const wchar_t* text, unsigned outLength, unsigned codePage)
{
    if (out == nullptr || text == nullptr || outLength == 0) return nullptr;
    out[0] = '\0';
    std::string result;
    // The text is converted without its zero, so that a shifting code page (UTF-7) ends its
    // shift first; the zero then ends the result.
    if (!EncodeFromWide(CodesetOfCodePage(codePage), text, wcslen(text), result)) return nullptr;
    if (result.size() + 1 > outLength) return nullptr;
    memcpy(out, result.data(), result.size());
    out[result.size()] = '\0';
    return out;
}

int Utf8CharLength(unsigned char lead)
{
    if (lead < 0x80) return 1;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    return 2;
}

int UnescapeEntities(const char* text, int length, char* out, int size)
{
    if (text == nullptr || out == nullptr || size <= 0 || length == 0) return 0;
    const size_t n = length < 0 ? strlen(text) : strnlen(text, static_cast<size_t>(length));
    if (n == 0) return 0;
    const std::map<std::string, char>& table = EntityTable();
    BoundedWriter w{out, static_cast<size_t>(size) - 1};
    bool inEntity = false;
    std::string name;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (!inEntity) {
            if (c == '&') {
                inEntity = true;
                name.clear();
            } else {
                w.Put(c);
            }
            continue;
        }
        if (c == ';') {
            const auto it = table.find(name);
            if (it != table.end()) {
                w.Put(it->second);
            } else {
                w.Put('&');
                w.Put(name);
                w.Put(';');
                std::printf("Unsupported escape character:%s\n", name.c_str());
            }
            inEntity = false;
        } else if (c == '&') {
            w.Put('&');
            w.Put(name);
            name.clear();
        } else if (name.size() >= 15) {
            w.Put('&');
            w.Put(name);
            w.Put(c);
            inEntity = false;
        } else {
            name += c;
        }
    }
    if (inEntity) {
        w.Put('&');
        w.Put(name);
    }
    out[w.pos] = '\0';
    return 0;
}

bool BitTextToValue(const char* text, unsigned long long* value)
{
    if (value == nullptr) return false;
    *value = 0;
    if (text == nullptr) return false;
    const size_t n = strlen(text);
    unsigned long long v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '1') {
            v |= 1ULL << ((n - 1 - i) % 64);
        } else if (text[i] != '0') {
            return false;
        }
    }
    *value = v;
    return true;
}

bool ValueToBitText(unsigned long long value, char* out)
{
    if (out == nullptr) return false;
    for (int i = 0; i < 64; ++i) out[i] = ((value >> (63 - i)) & 1) ? '1' : '0';
    out[64] = '\0';
    return true;
}

double FahrenheitToCelsius(double f) { return (f - 32) * 5 / 9; }

double CelsiusToFahrenheit(double c) { return c * 9 / 5 + 32; }

// ---- Cached queries and process-wide texts -----------------------------------------------------

bool CachedQuery1() { return CachedAnswer(g_QueryState1); }
bool CachedQuery2() { return CachedAnswer(g_QueryState2); }
bool CachedQuery3() { return CachedAnswer(g_QueryState3); }

// Nothing fills the texts on this platform; they stay empty and are only read.
std::string GetSharedText1() { return g_SharedText1; }
std::string GetSharedText2() { return g_SharedText2; }
