// Text and number helpers shared by the host programs: version texts, the configuration folder,
// the build stamp, IPv4 and IPv6 text tests, split/join/replace, case and code-page conversions,
// an entity unescaper, bit texts, temperatures, cached answers and process-wide texts.
// Diagnostic lines of this unit go to standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Versions, folders and build stamp

// The first "major.minor.patch" anywhere in the text (ECMAScript "(\d+)\.(\d+)\.(\d+)"), as three
// numbers. Prints "Version: %s\n" with the match, or "No version found.: %s\n". A group too large
// for an int (above 2147483647) makes the text hold no version: the result is then empty.
std::vector<int> ParseVersion(const std::string& text);

// 1 when devVersion is the higher, 0 when equal, -1 when lower; -2 when either text is empty or
// holds no version. Numbers are compared, not texts; a list that is a prefix of the other is lower.
int CompareVersion(const std::string& devVersion, const std::string& compareVersion);

// Sets the four outputs (those not null) to 0, splits the text at "." and reads the first four
// pieces as "%d" does (leading blanks, optional sign, digits; what follows is ignored). A piece
// that does not read, or whose number does not fit an int, leaves its 0. Always true.
bool SplitVersion(const std::string& text, int* part1, int* part2, int* part3, int* part4);

// The host program's folder followed by "configInfo/Config/"; both folders are created (a folder
// that already exists is fine). The path comes only from the running program's own file
// (/proc/self/exe); when that cannot be read nothing is created and the result is empty.
std::string GetConfigFolder();

// year * 65536 + month * 1024 + day * 32 + hour of this library's build (the compiler's
// __DATE__ "Mmm dd yyyy" and __TIME__ "hh:mm:ss" texts); 0 when the month is not recognised.
unsigned GetBuildStamp();
// The same stamp from the two texts in the compiler's forms; 0 for a null text or an unknown month.
unsigned MakeBuildStamp(const char* dateText, const char* timeText);
// The reverse of the stamp: year = stamp >> 16, month = (stamp >> 10) & 31,
// day = (stamp >> 5) & 31, hour = stamp & 31. Null outputs are skipped.
void SplitBuildStamp(unsigned stamp, unsigned* year, unsigned* month, unsigned* day,
                     unsigned* hour);

// ---------------------------------------------------------------------------------------------
// Address texts. The four pieces of an IPv4 text are the non-empty texts between its dots; text
// after a fourth dot is not examined, so "1.2.3.4.5" passes. A piece has at most 3 digits.

// True when the text has at most 3 characters, all decimal digits; `value` (when not null) then
// receives the number (an empty text passes with 0).
bool IsIPv4Part(const char* text, int* value);
// Four pieces, each a part of value 0-255.
bool IsIPv4Text(const char* text);
// At most 15 characters, four pieces, the first 1-223 and the others 0-255.
bool IsUnicastIPv4Text(const char* text);
// 0 unless IsUnicastIPv4Text; 4 for 127.0.0.1; else 1 for a first value of 1-127, 2 for 128-191,
// 3 for 192-223.
int GetIPv4Class(const char* text);
// Both unicast, the first of class 1, 2 or 3, and the first one, two or three pieces (by that
// class) equal as texts.
bool IsSameIPv4Network(const char* first, const char* second);
// The part before the first "%" (at most 127 characters) is an IPv6 address in the standard text
// form, without an embedded IPv4 part, of at least 3 characters. False for a null text.
bool IsIPv6Text(const char* text);

// ---------------------------------------------------------------------------------------------
// Texts

// Appends every piece between separators (empty pieces and the piece after the last separator
// included) to `pieces`, which is not emptied first; an empty text empties `pieces`. An empty
// separator appends the whole text as one piece. Always true.
bool SplitText(const std::string& text, const std::string& separator,
               std::list<std::string>& pieces);
bool SplitText(const std::string& text, const std::string& separator,
               std::vector<std::string>& pieces);

// `out` = the first piece, then separator and piece for each further one; an empty container
// empties `out`. Always true.
bool JoinText(const std::list<std::string>& pieces, const std::string& separator,
              std::string& out);
bool JoinText(const std::vector<std::string>& pieces, const std::string& separator,
              std::string& out);

// Replaces every occurrence of `from`, left to right, by `to`; inserted text is not searched
// again. An empty `from` changes nothing. Returns `text`.
std::string& ReplaceAll(std::string& text, const std::string& from, const std::string& to);

// "a"-"z" to "A"-"Z" in place, all other bytes kept; returns `text` (null stays null).
char* ToUpperAscii(char* text);

// Code-page conversions. The "ANSI" code page is the codeset of the calling thread's locale
// (nl_langinfo(CODESET)); the conversions run through iconv. `length` counts input bytes, or is -1
// for a zero-ended text; 0 and other negative lengths convert nothing. The result is the converted
// text up to its first zero. A byte that is not valid in the source becomes U+FFFD; a character
// that the target cannot hold becomes "?" (U+FFFD in a UTF target).
//
// AnsiToUtf8: only when outSize is at least the result's length plus its terminating zero plus
// one is `out` cleared over outSize bytes and written; otherwise, or when the conversion fails,
// `out` is left as it was.
void AnsiToUtf8(const char* text, int length, char* out, size_t outSize);
// Utf8ToAnsi: `out` is cleared over outSize bytes first, then written under the same room rule.
void Utf8ToAnsi(const char* text, int length, char* out, size_t outSize);

// Windows code-page numbers understood by WideToMultiByte (any other number n is tried as "CPn",
// a few as their ISO or EUC names; see the source).
inline constexpr unsigned CP_ACP = 0;        // the locale's codeset
inline constexpr unsigned CP_OEMCP = 1;      // the locale's codeset (no separate console code page)
inline constexpr unsigned CP_THREAD_ACP = 3; // the locale's codeset
inline constexpr unsigned CP_UTF7 = 65000;
inline constexpr unsigned CP_UTF8 = 65001;
// Converts the whole zero-ended wide text, with its terminating zero, into `out` (outLength bytes)
// in the given code page. Null when either pointer is null, when outLength is 0, when the code
// page is unknown, or when the result does not fit (then `out` is an empty text). Returns `out`.
char* WideToMultiByte(char* out, const wchar_t* text, unsigned outLength, unsigned codePage);

// Length of a UTF-8 sequence by its first byte: 1 below 0x80, 3 for 0xE0-0xEF, 4 for 0xF0-0xF7,
// 2 for every other byte.
int Utf8CharLength(unsigned char lead);

// Replaces the entities &quot; &lt; &gt; &nbsp; &amp; (names as written) by '"', '<', '>', a space
// and '&'. An unknown name is copied as it stands and "Unsupported escape character:%s\n" is
// printed; an unfinished entity is copied as it stands; a name stops at 15 characters. Reads at
// most `length` bytes of `text` (stopping at a zero byte; -1: up to the terminating zero), writes
// at most size - 1 bytes to `out` and ends them with a zero. Returns 0.
int UnescapeEntities(const char* text, int length, char* out, int size);

// A text of "0" and "1", the last character the lowest bit; character i of n sets bit
// (n - 1 - i) mod 64. Any other character: *value = 0 and false. An empty text gives 0 and true.
bool BitTextToValue(const char* text, unsigned long long* value);
// 64 characters "0" or "1", the most significant bit first, and a zero: `out` holds 65 bytes.
// True (false only for a null `out`).
bool ValueToBitText(unsigned long long value, char* out);

double FahrenheitToCelsius(double f);
double CelsiusToFahrenheit(double c);

// ---------------------------------------------------------------------------------------------
// Cached queries and process-wide texts

// True only when the query's answer is yes. No query can find a yes on this platform: the first
// call records "no" and every call answers false.
bool CachedQuery1();
bool CachedQuery2();
bool CachedQuery3();
// A copy of the first or second process-wide text; nothing fills them on this platform, so both
// are empty.
std::string GetSharedText1();
std::string GetSharedText2();
