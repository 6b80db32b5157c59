// Fuzz target of the text utilities that read device text: MAC, IPv4 and IPv6 addresses, GUIDs,
// version texts, entity unescaping, the code-page conversions, and Base64 decoding.
//
// An input: one byte that picks the reader (and for some a room), then the text. Every reader
// writes into a buffer with guard bytes after its room, and what reads back is written again
// and must read the same.
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base64coder.h"
#include "fuzz_support.h"
#include "textconvert.h"
#include "textutil.h"

using fuzzsupport::Check;

namespace {

// A Room is filled with this value from the start, so a changed byte behind the room shows that a
// reader wrote too far.
const unsigned char kGuard = 0xA5;
const size_t kGuardSize = 16;

// A room of `room` bytes followed by guard bytes.
class Room {
public:
    // The buffer is longer than the size the reader is told: for room 6 it holds 22 bytes, and
    // bytes 6 to 21 must still be guards afterwards.
    explicit Room(size_t room) : m_Room(room), m_Buf(room + kGuardSize, kGuard) {}
    char* Data() { return reinterpret_cast<char*>(m_Buf.data()); }
    void CheckGuard(const char* what) const
    {
        for (size_t i = m_Room; i < m_Buf.size(); ++i) Check(m_Buf[i] == kGuard, what);
    }
    // The buffer starts without a zero, so one found here was put there after construction. The
    // search ends at the room, and a terminator written behind it doesn't count.
    bool ZeroInside() const { return memchr(m_Buf.data(), 0, m_Room) != nullptr; }

private:
    size_t m_Room;
    std::vector<unsigned char> m_Buf;
};

// Text that ParseMac refuses ends the test. Accepted text goes through FormatMac and ParseMac
// again, and the six bytes must match, whatever spelling the input used.
void Mac(const std::string& text)
{
    unsigned char mac[6] = {};
    if (!ParseMac(text.c_str(), mac)) return;
    char out[19];
    Check(FormatMac(mac, out, sizeof out), "a MAC formats");
    unsigned char again[6] = {};
    Check(ParseMac(out, again) && memcmp(mac, again, 6) == 0, "a formatted MAC reads back");
}

// Accepted IPv4 and IPv6 texts are checked by a round trip. The other readers run on the same text
// with their results ignored, so they only have to get through arbitrary input.
void Addresses(const std::string& text)
{
    unsigned int addr = 0;
    if (ParseIPv4(text.c_str(), &addr)) {
        char out[17];  // the text must be shorter than the room minus one
        Check(FormatIPv4(addr, out, sizeof out), "an address formats");
        unsigned int again = 0;
        Check(ParseIPv4(out, &again) && again == addr, "a formatted address reads back");
    }
    IsIPv4Text(text.c_str());
    IsUnicastIPv4Text(text.c_str());
    GetIPv4Class(text.c_str());
    int part = 0;
    IsIPv4Part(text.c_str(), &part);
    const size_t space = text.find(' ');
    // Splits at the first space into two address texts. A space at the very end makes the second
    // one empty, not out of bounds, because c_str() ends with a zero there.
    if (space != std::string::npos) IsSameIPv4Network(text.substr(0, space).c_str(), text.c_str() + space + 1);
    unsigned char v6[16] = {};
    if (ParseIPv6(text.c_str(), v6)) {
        char out[64];
        Check(FormatIPv6(v6, out, sizeof out), "an IPv6 address formats");
        unsigned char again[16] = {};
        Check(ParseIPv6(out, again) && memcmp(v6, again, 16) == 0, "a formatted IPv6 address reads back");
    }
    IsIPv6Text(text.c_str());
}

// ParseGuid reports no failure here, so the round trip is demanded for whatever value it returns,
// even for text that is no GUID.
void Guid(const std::string& text)
{
    const GUID g = ParseGuid(text.c_str());
    char out[39];
    Check(FormatGuid(g, out), "a GUID formats");
    Check(ParseGuid(out) == g, "a formatted GUID reads back");
}

void Versions(const std::string& text)
{
    const size_t space = text.find(' ');
    // Without a space, substr(0, npos) takes the whole text and b stays empty, so a version is
    // also compared with an empty one.
    const std::string a = text.substr(0, space);
    const std::string b = space == std::string::npos ? std::string() : text.substr(space + 1);
    ParseVersion(text);
    const int c = CompareVersion(a, b);
    const int r = CompareVersion(b, a);
    // The result -2 has to come back in both orders. Other results must change sign when the
    // arguments are swapped: 1 against -1, and 0 against 0.
    Check(c == -2 ? r == -2 : r == -c, "version comparison is antisymmetric");
    int p[4];
    SplitVersion(text, &p[0], &p[1], &p[2], &p[3]);
    unsigned long long v = 0;
    if (BitTextToValue(text.c_str(), &v)) {
        // Room for 64 binary digits and the zero.
        char bits[65];
        Check(ValueToBitText(v, bits), "bits format");
    }
}

// Runs the unescaping with the exact length and again with -1 as the length, each time into a
// fresh Room so that the guards of one run can't hide or cause a finding in the other.
void Unescape(const std::string& text, size_t room)
{
    Room out(room);
    UnescapeEntities(text.c_str(), static_cast<int>(text.size()), out.Data(), static_cast<int>(room));
    out.CheckGuard("unescaping stays in its room");
    // An empty text writes nothing.
    if (!text.empty()) Check(out.ZeroInside(), "unescaped text zero-ended");
    Room whole(room);
    UnescapeEntities(text.c_str(), -1, whole.Data(), static_cast<int>(room));
    whole.CheckGuard("unescaping stays in its room");
}

void CodePages(const std::string& text, size_t room)
{
    Room a(room);
    a.Data()[0] = '\0';
    AnsiToUtf8(text.c_str(), static_cast<int>(text.size()), a.Data(), room);
    a.CheckGuard("AnsiToUtf8 stays in its room");
    Room u(room);
    Utf8ToAnsi(text.c_str(), static_cast<int>(text.size()), u.Data(), room);
    u.CheckGuard("Utf8ToAnsi stays in its room");
    Room m(room);
    std::wstring wide;
    // Two bytes make one wide character, high byte first: 0x4E 0x2D gives 0x4E2D. An odd last byte
    // is dropped. The text holds no NUL, so no pair gives a zero character that would end the wide
    // text early.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        wide += static_cast<wchar_t>((static_cast<unsigned char>(text[i]) << 8) | static_cast<unsigned char>(text[i + 1]));
    static const unsigned kPages[] = {CP_ACP, CP_UTF8, CP_UTF7, 936, 1252};
    // The text length picks the page, so no option bits are needed: 7 bytes give index 2, CP_UTF7.
    WideToMultiByte(m.Data(), wide.c_str(), static_cast<unsigned>(room), kPages[text.size() % 5]);
    m.CheckGuard("WideToMultiByte stays in its room");
    Utf8CharLength(text.empty() ? 0 : static_cast<unsigned char>(text[0]));
}

void Base64(const std::string& text, size_t room)
{
    Room out(room);
    // Goes in as the room and comes back as the number of decoded bytes, which the checks below
    // rely on.
    unsigned int size = static_cast<unsigned int>(room);
    const bool ok = CBase64Coder::Decode(text.data(), static_cast<unsigned int>(text.size()),
                                         reinterpret_cast<unsigned char*>(out.Data()), &size);
    out.CheckGuard("Base64 decoding stays in its room");
    if (ok) {
        Check(size <= room, "decoded size within the room");
        std::string encoded;
        Check(CBase64Coder::EncodeToString(reinterpret_cast<unsigned char*>(out.Data()), size, encoded), "encodes");
        // One byte more than expected keeps the vector non-empty when size is 0, and lets a
        // decoding that yields one byte too many show up as n != size.
        std::vector<unsigned char> again(size + 1);
        unsigned int n = size + 1;
        Check(CBase64Coder::Decode(encoded, again.data(), &n) && n == size &&
                  memcmp(again.data(), out.Data(), size) == 0,
              "decoded bytes encode and decode to themselves");
    }
    CBase64Coder coder;
    Room textOut(room);
    const int n = coder.DecodeText(text.data(), static_cast<unsigned int>(text.size()), textOut.Data(),
                                   static_cast<unsigned int>(room));
    textOut.CheckGuard("Base64 text decoding stays in its room");
    // The comparison is signed, so a negative result passes. Any other must leave at least one
    // byte for the zero.
    Check(n < static_cast<int>(room), "decoded text and its zero within the room");
    unsigned int cp = 0;
    coder.DecodeUtf8Sequence(reinterpret_cast<const unsigned char*>(text.c_str()), &cp);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::IsolateOrStop();
    // Some readers print what they found; the run's output is libFuzzer's (standard error).
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    std::setlocale(LC_ALL, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t opt = data[0];
    // strnlen never looks past the input, which has no terminator of its own. The text then
    // contains no NUL, so its size() and its c_str() describe the same characters for readers that
    // take either.
    const std::string text(reinterpret_cast<const char*>(data + 1), strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
    const size_t room = 1 + (opt >> 3);  // 1 to 32
    // The low three bits pick the reader and the high five the room. For example 0x2D has low bits
    // 5 and high bits 5: CodePages with room 6 * 4 = 24. Values 6 and 7 both reach Base64.
    switch (opt & 7) {
    case 0:
        Mac(text);
        break;
    case 1:
        Addresses(text);
        break;
    case 2:
        Guid(text);
        break;
    case 3:
        Versions(text);
        break;
    case 4:
        Unescape(text, room);
        break;
    case 5:
        CodePages(text, room * 4);
        break;
    default:
        Base64(text, room * 3);
        break;
    }
    return 0;
}
