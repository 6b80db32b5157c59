// dovrel_search: an example host of the search library. It uses only the exported header and the
// shared library. Commands:
//   search   (the default) one search over the chosen protocols, one line or document per report
//   setip    change the network settings of one of the maker's own devices, named by its MAC
//   servers  find the servers of the own protocol and print each server report
//   activate give a new device of the maker its first administrator password
// Passwords come from --password, the environment variable DOVREL_PASSWORD or a prompt on the
// terminal, and are never printed.
#include "dovrel_searchandnotifysdk.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

const char kProg[] = "dovrel_search";
const char kPasswordEnv[] = "DOVREL_PASSWORD";
// Own-protocol searches ask again every 15 s; a device shows a change in its next answer.
const long kDefaultConfirmSeconds = 20;
// The set-IP request carries at most this many characters of the password.
const size_t kSetIpPasswordMax = 27;

std::atomic<bool> g_Stop{false};
std::mutex g_PrintLock;
bool g_PrintXml = false;
unsigned long g_Reports = 0;  // guarded by g_PrintLock

void OnSignal(int) { g_Stop.store(true); }

// SIGINT and SIGTERM set the stop flag (without SA_RESTART, so a blocking read returns EINTR);
// a closed output pipe is seen as a failed write, not as SIGPIPE.
void InstallSignals()
{
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

struct ProtocolName {
    const char* name;
    unsigned int bit;
};

const ProtocolName kProtocols[] = {
    {"mhed", SEARCH_PROTOCOL_MHED},       {"onvif", SEARCH_PROTOCOL_ONVIF},
    {"upnp", SEARCH_PROTOCOL_UPNP},       {"dh", SEARCH_PROTOCOL_DH},
    {"hik", SEARCH_PROTOCOL_HIK},         {"uniview", SEARCH_PROTOCOL_UNIVIEW},
    {"qiv", SEARCH_PROTOCOL_QIV},         {"speco", SEARCH_PROTOCOL_SPECO},
};

unsigned int AllProtocols()
{
    unsigned int mask = 0;
    for (const ProtocolName& p : kProtocols) mask |= p.bit;
    return mask;
}

// ---------------------------------------------------------------------------------------------
// Usage texts.

void Usage(FILE* out)
{
    fprintf(out,
            "usage: dovrel_search [search] [options]\n"
            "       dovrel_search setip --mac MAC --ip A --mask M [options]\n"
            "       dovrel_search servers [--seconds N] [--xml]\n"
            "       dovrel_search activate --ip A --port P --mac MAC [--onvif]\n"
            "       dovrel_search COMMAND --help\n"
            "\n"
            "search (the default) searches the local networks for video devices and prints every\n"
            "report:\n"
            "\n"
            "  --protocols LIST  comma-separated protocol names, or a numeric mask (decimal or 0x...)\n"
            "                    names: mhed, onvif, upnp, dh, hik, uniview, qiv, speco, all\n"
            "                    (default: all)\n"
            "  --seconds N       stop after N seconds (default: run until SIGINT or SIGTERM)\n"
            "  --max N           the most devices to keep per protocol (default: 1000)\n"
            "  --xml             print each report's document, after a line \"==== time state\n"
            "                    MAC IPv4 adapter\", instead of a report line\n"
            "  --help            show this text\n"
            "\n"
            "A report line holds, separated by tabs: time, state (new, changed, gone), product\n"
            "series, MAC text, IPv4 address, name, model, software version and adapter.\n"
            "\n"
            "setip changes the network settings of one of the maker's own devices, servers lists\n"
            "the servers of the own protocol, activate sets a new device's first administrator\n"
            "password. See \"dovrel_search COMMAND --help\".\n");
}

void UsageSetIp(FILE* out)
{
    fprintf(out,
            "usage: dovrel_search setip --mac AA:BB:CC:DD:EE:FF --ip A --mask M [--gateway G]\n"
            "                           [--dns1 D] [--dns2 D] [--dhcp] [--password P]\n"
            "                           [--seconds N] [--confirm-seconds N]\n"
            "Changes the network settings of one of the maker's own devices (series ORX_IPC,\n"
            "ORX_NVR, ORX_DVR, ORX_DECODER, ORX_NETKEYBOARD).\n"
            "\n"
            "It searches with the own protocol until the device with that MAC is reported, prints\n"
            "its report line, sends the request built from that report and the options, and prints\n"
            "\"set-ip: sent\" (exit status 0) or \"set-ip: failed\" (exit status 1). It then keeps\n"
            "searching and prints the device's report once it shows the new address.\n"
            "\n"
            "  --mac MAC           the device's MAC, six hexadecimal pairs separated by ':' or '-'\n"
            "  --ip A, --mask M    the new IPv4 address and subnet mask (dotted; may be left out\n"
            "                      with --dhcp)\n"
            "  --gateway G         the new default gateway\n"
            "  --dns1 D, --dns2 D  DNS servers\n"
            "  --dhcp              switch the device to DHCP\n"
            "  --password P        the device's administrator password. Better: set the\n"
            "                      environment variable DOVREL_PASSWORD, or leave both out and type\n"
            "                      it at the prompt (on a terminal, not echoed). The request carries\n"
            "                      at most 27 characters of it.\n"
            "  --seconds N         how long to search for the device (default 20)\n"
            "  --confirm-seconds N how long to wait for the changed report after sending (default\n"
            "                      20; the device answers the next search request, every 15 s; 0: do\n"
            "                      not wait)\n"
            "  --help              show this text\n");
}

void UsageServers(FILE* out)
{
    fprintf(out,
            "usage: dovrel_search servers [--seconds N] [--xml]\n"
            "Finds the servers of the own protocol (a server query every 3 s) and prints each\n"
            "server report; a server not heard for more than 10 s is gone, and every server is\n"
            "reported gone when the search ends.\n"
            "\n"
            "  --seconds N  stop after N seconds (default 30; SIGINT or SIGTERM stop earlier)\n"
            "  --xml        print each report's multicastSearchServerResult document, after a line\n"
            "               \"==== time state MAC\", instead of a report line\n"
            "  --help       show this text\n"
            "\n"
            "A report line holds, separated by tabs: time, state (new, changed, gone), MAC, id,\n"
            "IPv4 address, port, type, version and used.\n");
}

void UsageActivate(FILE* out)
{
    fprintf(out,
            "usage: dovrel_search activate --ip A --port P --mac MAC [--password P] [--onvif]\n"
            "Activates a new device of the maker: sends it its first administrator password over\n"
            "HTTP and prints \"MAC: activated\" or \"MAC: failed\". Exit status 0 when the device\n"
            "was activated, 1 otherwise.\n"
            "\n"
            "  --ip A        the device's IPv4 address (also a 169.254.x.y address: the library\n"
            "                adds a link-local route for the call, which needs CAP_NET_ADMIN)\n"
            "  --port P      the device's HTTP port\n"
            "  --mac MAC     the device's MAC (six hexadecimal pairs separated by ':' or '-')\n"
            "  --password P  the new password. Better: set the environment variable\n"
            "                DOVREL_PASSWORD, or leave both out and type it twice at the prompt (on a\n"
            "                terminal, not echoed)\n"
            "  --onvif       set the same password for the device's ONVIF user\n"
            "  --help        show this text\n");
}

// ---------------------------------------------------------------------------------------------
// Option values.

// Non-negative decimal number; false for anything else.
bool ParseCount(const char* text, long max, long* out)
{
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || v > max) return false;
    *out = v;
    return true;
}

bool ParseProtocols(const std::string& text, unsigned int* mask)
{
    if (text.empty()) return false;
    if (text[0] >= '0' && text[0] <= '9') {
        errno = 0;
        char* end = nullptr;
        unsigned long v = strtoul(text.c_str(), &end, 0);
        if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFul) return false;
        *mask = static_cast<unsigned int>(v);
        return true;
    }
    unsigned int result = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        std::string name = text.substr(pos, comma - pos);
        bool known = false;
        if (name == "all") {
            result |= AllProtocols();
            known = true;
        }
        for (const ProtocolName& p : kProtocols) {
            if (name == p.name) {
                result |= p.bit;
                known = true;
            }
        }
        if (!known) return false;
        pos = comma + 1;
    }
    *mask = result;
    return true;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "AA:BB:CC:DD:EE:FF" (or with '-'), exactly two hexadecimal digits per byte.
bool ParseMac(const char* text, unsigned char out[6])
{
    if (!text || strlen(text) != 17) return false;
    for (int i = 0; i < 6; ++i) {
        const int hi = HexDigit(text[3 * i]), lo = HexDigit(text[3 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        if (i < 5 && text[3 * i + 2] != ':' && text[3 * i + 2] != '-') return false;
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

// The MAC text of the own protocol's reports and requests: upper case, colons.
std::string MacText(const unsigned char mac[6])
{
    char buf[18];
    snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return buf;
}

// Dotted IPv4 text (numeric only; the library never looks up names).
bool ParseIPv4(const char* text, uint32_t* out = nullptr)
{
    in_addr a{};
    if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
    if (out) *out = a.s_addr;
    return true;
}

std::string IPv4Text(uint32_t networkOrder)
{
    char buf[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = networkOrder;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

bool HasControl(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Text for an XML attribute value or element text: the five markup characters and the white
// space that attribute normalisation would turn into spaces are written as references.
// Callers pass text without other control characters (XML 1.0 allows none).
std::string XmlEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out += c; break;
        }
    }
    return out;
}

// Clears a text that held a secret, so that its bytes do not linger in freed memory.
void Wipe(std::string& secret)
{
    if (!secret.empty()) explicit_bzero(&secret[0], secret.size());
    secret.clear();
}

// Reads a line from the terminal with echo off (the prompt goes to the terminal too). False
// when there is no terminal, or when the read was interrupted (SIGINT, SIGTERM) or ended early.
bool ReadSecretFromTerminal(const char* prompt, std::string* out)
{
    const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    termios saved{};
    const bool haveTermios = tcgetattr(fd, &saved) == 0;
    if (haveTermios) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    if (write(fd, prompt, strlen(prompt)) < 0) {
        // the prompt is a courtesy; reading still works
    }
    out->clear();
    out->reserve(1024);  // no reallocation leaves copies behind
    bool ok = false;
    for (;;) {
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n' || c == '\r') {
                ok = true;
                break;
            }
            if (out->size() < 1023) *out += c;
            continue;
        }
        if (n < 0 && errno == EINTR && !g_Stop.load()) continue;
        break;  // end of input, an error, or a stop signal
    }
    if (haveTermios) tcsetattr(fd, TCSAFLUSH, &saved);
    if (!ok && write(fd, "\n", 1) < 0) {
        // the line end after an interrupted prompt is a courtesy as well
    }
    close(fd);
    if (!ok) Wipe(*out);
    return ok;
}

// The password: --password, else DOVREL_PASSWORD, else the terminal prompt when standard input
// is a terminal (twice with `confirm`). Prints why on failure.
bool GetPassword(const char* given, const char* prompt, bool confirm, std::string* out)
{
    if (given) {
        *out = given;
        return true;
    }
    if (const char* env = getenv(kPasswordEnv)) {
        *out = env;
        return true;
    }
    if (!isatty(STDIN_FILENO)) {
        fprintf(stderr, "%s: no password: set %s, give --password, or run on a terminal\n", kProg, kPasswordEnv);
        return false;
    }
    if (!ReadSecretFromTerminal(prompt, out)) {
        fprintf(stderr, "%s: no password was read\n", kProg);
        return false;
    }
    if (confirm) {
        std::string again;
        const bool read = ReadSecretFromTerminal("Repeat the password: ", &again);
        const bool same = read && again == *out;
        Wipe(again);
        if (!same) {
            Wipe(*out);
            fprintf(stderr, "%s: %s\n", kProg, read ? "the passwords differ" : "no password was read");
            return false;
        }
    }
    return true;
}

// Reads the sub-command's options: Next() gives each argument, Value() the one after it
// (exit status 2 when it is missing).
struct OptionReader {
    int argc;
    char** argv;
    int i = 0;
    bool Next() { return ++i < argc; }
    std::string Arg() const { return argv[i]; }
    char* Value(const char* name)
    {
        if (i + 1 >= argc) {
            fprintf(stderr, "%s: %s needs a value\n", kProg, name);
            exit(2);
        }
        return argv[++i];
    }
};

[[noreturn]] void BadValue(const char* option, const char* what, const char* value)
{
    fprintf(stderr, "%s: %s takes %s, not '%s'\n", kProg, option, what, value);
    exit(2);
}

[[noreturn]] void UnknownOption(const std::string& command, const char* arg)
{
    const std::string where = command.empty() ? "" : " " + command;
    fprintf(stderr, "%s: unknown%s option '%s' (see %s%s --help)\n", kProg, where.c_str(), arg, kProg,
            where.c_str());
    exit(2);
}

// ---------------------------------------------------------------------------------------------
// Output.

const char* StateText(int state)
{
    switch (state) {
    case DEV_STATE_ONLINE: return "new";
    case DEV_STATE_OFFLINE: return "gone";
    case DEV_STATE_CHANGED: return "changed";
    default: return "unknown";
    }
}

// Device texts come from the network: control characters are shown as '?', so that a device
// name cannot move the cursor or recolour the terminal. Empty texts print as "-".
std::string Printable(const char* text, size_t width, bool keepLines = false)
{
    if (!text) return "-";
    std::string out;
    for (size_t i = 0; i < width && text[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (keepLines && (c == '\n' || c == '\t' || c == '\r'))
            out += static_cast<char>(c);
        else if (c < 0x20 || c == 0x7F)
            out += '?';
        else
            out += static_cast<char>(c);
    }
    return out.empty() ? std::string("-") : out;
}

template <size_t N>
std::string Field(const char (&field)[N])
{
    return Printable(field, N);
}

// A record field as it is (up to its NUL, never beyond the field), control characters as '?'.
template <size_t N>
std::string RawField(const char (&field)[N])
{
    std::string out;
    for (size_t i = 0; i < N && field[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(field[i]);
        out += (c < 0x20 || c == 0x7F) ? '?' : field[i];
    }
    return out;
}

std::string Now()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(buf + n, sizeof buf - n, ".%03ld", static_cast<long>(tv.tv_usec / 1000));
    return buf;
}

void PrintLine(const std::string& line)
{
    std::lock_guard<std::mutex> guard(g_PrintLock);
    // A reader that went away (a closed pipe) ends the command.
    if (fputs(line.c_str(), stdout) < 0 || fflush(stdout) != 0) g_Stop.store(true);
    ++g_Reports;
}

unsigned long ReportCount()
{
    std::lock_guard<std::mutex> guard(g_PrintLock);
    return g_Reports;
}

// One device report as a line: time, state, series, MAC, IPv4, name, model, version, adapter.
std::string ReportLine(const char* mac, const char* ip, int state, const _deviceInfo* info, const char* nicName)
{
    std::string line = Now();
    line += '\t';
    line += StateText(state);
    line += '\t';
    if (info) {
        line += Field(info->productSeries) + '\t' + Field(info->mac) + '\t' +
                (info->ip ? IPv4Text(info->ip) : Printable(ip, 64)) + '\t' + Field(info->devName) + '\t' +
                Field(info->productModel) + '\t' + Field(info->softwareVer) + '\t' +
                (info->nicName[0] ? Field(info->nicName) : Printable(nicName, 64));
    } else {
        line += "-\t" + Printable(mac, 64) + '\t' + Printable(ip, 64) + "\t-\t-\t-\t" + Printable(nicName, 64);
    }
    line += '\n';
    return line;
}

// Milliseconds since start on the monotonic clock.
long ElapsedMs(const std::chrono::steady_clock::time_point& start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

void SleepMs(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);  // a signal ends it early; the caller checks the flag
}

// Sleeps in short steps until `seconds` have passed (negative: until a stop signal) or the
// stop flag is set.
void RunFor(long seconds)
{
    const auto start = std::chrono::steady_clock::now();
    while (!g_Stop.load()) {
        if (seconds < 0) {
            SleepMs(100);
            continue;
        }
        const long leftMs = seconds * 1000L - ElapsedMs(start);
        if (leftMs <= 0) break;
        SleepMs(leftMs < 100 ? leftMs : 100);
    }
}

// ---------------------------------------------------------------------------------------------
// search

void OnInfo(char* mac, char* ip, int state, const _deviceInfo* info, void* /*user*/, const char* nicName)
{
    if (g_PrintXml) return;
    // Everything is copied into the line before the callback returns.
    PrintLine(ReportLine(mac, ip, state, info, nicName));
}

void OnXml(char* mac, char* ip, int state, const char* xml, void* /*user*/, const char* nicName)
{
    if (g_PrintXml) {
        // A header line, then the document.
        std::string text = "==== " + Now() + " " + StateText(state) + " " + Printable(mac, 64) + " " +
                           Printable(ip, 64) + " " + Printable(nicName, 64) + "\n";
        text += Printable(xml, static_cast<size_t>(-1), true);
        text += '\n';
        PrintLine(text);
        return;
    }
    // Reports without an adapter name (UPnP) reach only this callback: print what the call carries.
    if (!nicName) {
        std::string line = Now() + '\t' + StateText(state) + "\tUPNP\t" + Printable(mac, 64) + '\t' +
                           Printable(ip, 64) + "\t-\t-\t-\t-\n";
        PrintLine(line);
    }
}

int RunSearch(OptionReader opts)
{
    unsigned int mask = AllProtocols();
    long seconds = -1;
    long maxDevices = 1000;

    while (opts.Next()) {
        const std::string arg = opts.Arg();
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--xml") {
            g_PrintXml = true;
        } else if (arg == "--protocols") {
            const char* v = opts.Value("--protocols");
            if (!ParseProtocols(v, &mask)) {
                fprintf(stderr, "%s: unknown protocol list '%s'\n", kProg, v);
                return 2;
            }
        } else if (arg == "--seconds") {
            const char* v = opts.Value("--seconds");
            if (!ParseCount(v, 100L * 365 * 24 * 3600, &seconds)) BadValue("--seconds", "a whole number", v);
        } else if (arg == "--max") {
            const char* v = opts.Value("--max");
            if (!ParseCount(v, 0x7FFFFFFF, &maxDevices)) BadValue("--max", "a whole number", v);
        } else {
            UnknownOption("", arg.c_str());
        }
    }

    InstallSignals();
    if (seconds >= 0)
        fprintf(stderr, "%s: protocol mask 0x%x, up to %ld devices, %ld s\n", kProg, mask, maxDevices, seconds);
    else
        fprintf(stderr, "%s: protocol mask 0x%x, up to %ld devices, until Ctrl-C\n", kProg, mask, maxDevices);

    // The adapter watch lets the search follow adapters that come and go during a long run.
    DOVREL_SEARCH_AND_NOTIFY_Initial();
    unsigned int handle = DOVREL_SEARCH_AND_NOTIFY_Start_Search(OnXml, OnInfo, nullptr, mask,
                                                                 static_cast<int>(maxDevices));
    RunFor(seconds);

    // The goodbye of the own protocol ("gone" for every device) arrives inside this call.
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(handle);
    DOVREL_SEARCH_AND_NOTIFY_Quit();

    fprintf(stderr, "%s: %lu reports\n", kProg, ReportCount());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// setip

// The reports of one device, by MAC, as the info callback gives them.
struct DeviceWatch {
    unsigned char mac[6] = {};
    std::mutex lock;
    std::condition_variable changed;
    unsigned long count = 0;  // reports of the device so far
    int state = 0;            // of the last one
    _deviceInfo info{};       // of the last one
    std::string line;         // of the last one, as a report line
};

void OnWatchInfo(char* mac, char* ip, int state, const _deviceInfo* info, void* user, const char* nicName)
{
    DeviceWatch* watch = static_cast<DeviceWatch*>(user);
    unsigned char reported[6];
    if (!watch || !info || !ParseMac(info->mac, reported) || memcmp(reported, watch->mac, 6) != 0) return;
    std::string line = ReportLine(mac, ip, state, info, nicName);
    std::lock_guard<std::mutex> guard(watch->lock);
    ++watch->count;
    watch->state = state;
    watch->info = *info;
    watch->line = std::move(line);
    watch->changed.notify_all();
}

// Waits until `accept` holds for a report after the first `after` ones, at most `seconds`, or
// until a stop signal. True when it held; the watch's lock is held by `guard` on return.
template <typename Accept>
bool WaitForReport(DeviceWatch& watch, std::unique_lock<std::mutex>& guard, unsigned long after, long seconds,
                   Accept accept)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    unsigned long seen = after;
    for (;;) {
        if (watch.count > seen) {
            seen = watch.count;
            if (accept()) return true;
        }
        if (g_Stop.load() || std::chrono::steady_clock::now() >= deadline) return false;
        watch.changed.wait_for(guard, std::chrono::milliseconds(100));
    }
}

int RunSetIp(OptionReader opts)
{
    DeviceWatch watch;
    bool haveMac = false, dhcp = false;
    const char* ip = nullptr;
    const char* mask = nullptr;
    const char* gateway = nullptr;
    const char* dns1 = nullptr;
    const char* dns2 = nullptr;
    const char* givenPassword = nullptr;
    std::string passwordArg;
    long seconds = 20, confirmSeconds = kDefaultConfirmSeconds;
    uint32_t wantIp = 0;

    auto address = [&](const char* option) -> const char* {
        const char* v = opts.Value(option);
        if (!ParseIPv4(v)) BadValue(option, "a dotted IPv4 address", v);
        return v;
    };
    while (opts.Next()) {
        const std::string arg = opts.Arg();
        if (arg == "--help" || arg == "-h") {
            UsageSetIp(stdout);
            return 0;
        } else if (arg == "--mac") {
            const char* v = opts.Value("--mac");
            if (!ParseMac(v, watch.mac)) BadValue("--mac", "a MAC such as AA:BB:CC:DD:EE:FF", v);
            haveMac = true;
        } else if (arg == "--ip") {
            ip = address("--ip");
            ParseIPv4(ip, &wantIp);
        } else if (arg == "--mask") {
            mask = address("--mask");
        } else if (arg == "--gateway") {
            gateway = address("--gateway");
        } else if (arg == "--dns1") {
            dns1 = address("--dns1");
        } else if (arg == "--dns2") {
            dns2 = address("--dns2");
        } else if (arg == "--dhcp") {
            dhcp = true;
        } else if (arg == "--password") {
            char* v = opts.Value("--password");
            passwordArg = v;
            givenPassword = passwordArg.c_str();
            explicit_bzero(v, strlen(v));  // out of the process's visible command line
        } else if (arg == "--seconds") {
            const char* v = opts.Value("--seconds");
            if (!ParseCount(v, 24L * 3600, &seconds)) BadValue("--seconds", "a whole number", v);
        } else if (arg == "--confirm-seconds") {
            const char* v = opts.Value("--confirm-seconds");
            if (!ParseCount(v, 24L * 3600, &confirmSeconds)) BadValue("--confirm-seconds", "a whole number", v);
        } else {
            UnknownOption("setip", arg.c_str());
        }
    }
    if (!haveMac || (!dhcp && (!ip || !mask))) {
        fprintf(stderr, "%s: setip needs --mac, and --ip and --mask unless --dhcp is given (see %s setip --help)\n",
                kProg, kProg);
        return 2;
    }
    const std::string macText = MacText(watch.mac);

    InstallSignals();
    std::string password;
    const std::string prompt = "Password of " + macText + ": ";
    const bool havePassword = GetPassword(givenPassword, prompt.c_str(), false, &password);
    Wipe(passwordArg);
    if (!havePassword) return 2;
    if (HasControl(password)) {
        Wipe(password);
        fprintf(stderr, "%s: the password holds a control character\n", kProg);
        return 2;
    }
    if (password.size() > kSetIpPasswordMax)
        fprintf(stderr, "%s: the request carries only the first %zu characters of the password\n", kProg,
                kSetIpPasswordMax);

    fprintf(stderr, "%s: searching for %s for up to %ld s\n", kProg, macText.c_str(), seconds);
    DOVREL_SEARCH_AND_NOTIFY_Initial();
    const unsigned int handle =
        DOVREL_SEARCH_AND_NOTIFY_Start_Search(nullptr, OnWatchInfo, &watch, SEARCH_PROTOCOL_MHED, 1000);

    int status = 1;
    std::unique_lock<std::mutex> guard(watch.lock);
    const bool found = WaitForReport(watch, guard, 0, seconds, [&] { return watch.state != DEV_STATE_OFFLINE; });
    if (!found) {
        guard.unlock();
        fprintf(stderr, "%s: %s\n", kProg,
                g_Stop.load() ? "stopped" : ("no device " + macText + " was reported").c_str());
        PrintLine("set-ip: failed\n");
    } else {
        const _deviceInfo device = watch.info;
        const unsigned long reportsBefore = watch.count;
        PrintLine(watch.line);
        guard.unlock();

        // The request, from the device's report and the options. Every text is escaped: the
        // series and version come from the network, the password from the user.
        std::string xml = "<searchSetIP serialNo=\"" + XmlEscape(macText) + "\" productSeries=\"" +
                          XmlEscape(RawField(device.productSeries)) + "\" version=\"" +
                          XmlEscape(RawField(device.softwareVer)) + "\" password=\"" + XmlEscape(password) + "\"";
        Wipe(password);
        if (ip) xml += std::string(" ipAddr=\"") + ip + "\"";
        if (mask) xml += std::string(" maskAddr=\"") + mask + "\"";
        if (gateway) xml += std::string(" route=\"") + gateway + "\"";
        if (dns1) xml += std::string(" dns1=\"") + dns1 + "\"";
        if (dns2) xml += std::string(" dns2=\"") + dns2 + "\"";
        xml += std::string(" dhcpSwitch=\"") + (dhcp ? "true" : "false") + "\"/>";

        char mac[6];
        memcpy(mac, watch.mac, sizeof mac);
        const bool sent = DOVREL_SEARCH_AND_NOTIFY_Set_DevIP(mac, xml.c_str());
        Wipe(xml);
        PrintLine(sent ? "set-ip: sent\n" : "set-ip: failed\n");
        status = sent ? 0 : 1;
        if (!sent) {
            const std::string series = RawField(device.productSeries);
            if (series != "ORX_IPC" && series != "ORX_NVR" && series != "ORX_DVR" && series != "ORX_DECODER" &&
                series != "ORX_NETKEYBOARD")
                fprintf(stderr, "%s: the library does not change devices of the series %s\n", kProg,
                        series.c_str());
        }

        // The device shows its new settings in its next answer: the report with the new address
        // (with DHCP and no address given: with another address than before).
        if (sent && confirmSeconds > 0) {
            guard.lock();
            const bool confirmed = WaitForReport(watch, guard, reportsBefore, confirmSeconds, [&] {
                if (watch.state == DEV_STATE_OFFLINE) return false;
                return wantIp != 0 ? watch.info.ip == wantIp : watch.info.ip != device.ip;
            });
            const std::string line = watch.line;
            guard.unlock();
            if (confirmed)
                PrintLine(line);
            else if (!g_Stop.load())
                fprintf(stderr, "%s: %s reported no new address within %ld s\n", kProg, macText.c_str(),
                        confirmSeconds);
        }
    }
    Wipe(password);

    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(handle);
    DOVREL_SEARCH_AND_NOTIFY_Quit();
    return status;
}

// ---------------------------------------------------------------------------------------------
// servers

// The text of the first element `name` of a small document: tolerant of attributes, CDATA and
// the predefined and numeric character references; "" when there is none.
std::string ElementText(const char* xml, const std::string& name)
{
    if (!xml) return "";
    const std::string doc = xml;
    size_t at = 0;
    for (;;) {
        at = doc.find("<" + name, at);
        if (at == std::string::npos) return "";
        const size_t after = at + 1 + name.size();
        if (after < doc.size() && (doc[after] == '>' || doc[after] == '/' || isspace(static_cast<unsigned char>(doc[after]))))
            break;
        at = after;
    }
    const size_t open = doc.find('>', at);
    if (open == std::string::npos || doc[open - 1] == '/') return "";
    const size_t close = doc.find("</" + name, open);
    std::string raw = doc.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);

    std::string out;
    for (size_t i = 0; i < raw.size();) {
        if (raw.compare(i, 9, "<![CDATA[") == 0) {
            const size_t end = raw.find("]]>", i + 9);
            out += raw.substr(i + 9, end == std::string::npos ? std::string::npos : end - i - 9);
            if (end == std::string::npos) break;
            i = end + 3;
        } else if (raw[i] == '&') {
            const size_t semi = raw.find(';', i);
            const std::string ref = semi == std::string::npos ? "" : raw.substr(i + 1, semi - i - 1);
            static const std::map<std::string, char> kNamed = {
                {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
            const auto named = kNamed.find(ref);
            unsigned long code = 0;
            char* end = nullptr;
            if (named != kNamed.end()) {
                out += named->second;
            } else if (ref.size() > 1 && ref[0] == '#' &&
                       (code = strtoul(ref.c_str() + 1 + (ref[1] == 'x'), &end, ref[1] == 'x' ? 16 : 10),
                        end && *end == '\0') &&
                       code > 0 && code < 0x80) {
                out += static_cast<char>(code);
            } else {
                out += '&';
                ++i;
                continue;
            }
            i = semi + 1;
        } else {
            out += raw[i++];
        }
    }
    return out;
}

void OnServer(char* mac, int state, const char* xml, void* /*user*/)
{
    if (g_PrintXml) {
        std::string text = "==== " + Now() + " " + StateText(state) + " " + Printable(mac, 64) + "\n";
        text += Printable(xml, static_cast<size_t>(-1), true);
        text += '\n';
        PrintLine(text);
        return;
    }
    std::string line = Now() + '\t' + StateText(state) + '\t' + Printable(mac, 64);
    for (const char* name : {"id", "ip", "port", "type", "version", "used"}) {
        const std::string value = ElementText(xml, name);
        line += '\t' + Printable(value.c_str(), value.size());
    }
    line += '\n';
    PrintLine(line);
}

int RunServers(OptionReader opts)
{
    long seconds = 30;
    while (opts.Next()) {
        const std::string arg = opts.Arg();
        if (arg == "--help" || arg == "-h") {
            UsageServers(stdout);
            return 0;
        } else if (arg == "--xml") {
            g_PrintXml = true;
        } else if (arg == "--seconds") {
            const char* v = opts.Value("--seconds");
            if (!ParseCount(v, 100L * 365 * 24 * 3600, &seconds)) BadValue("--seconds", "a whole number", v);
        } else {
            UnknownOption("servers", arg.c_str());
        }
    }

    InstallSignals();
    fprintf(stderr, "%s: searching for servers, %ld s\n", kProg, seconds);
    DOVREL_SEARCH_AND_NOTIFY_Initial();
    if (!DOVREL_SEARCH_AND_NOTIFY_Start_Search_Server(OnServer, nullptr)) {
        fprintf(stderr, "%s: the server search did not start\n", kProg);
        DOVREL_SEARCH_AND_NOTIFY_Quit();
        return 1;
    }
    RunFor(seconds);
    // Every server still known is reported gone inside this call.
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search_Server();
    DOVREL_SEARCH_AND_NOTIFY_Quit();
    fprintf(stderr, "%s: %lu server reports\n", kProg, ReportCount());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// activate

int RunActivate(OptionReader opts)
{
    const char* ip = nullptr;
    long port = -1;
    unsigned char macBytes[6];
    bool haveMac = false, onvif = false;
    const char* givenPassword = nullptr;
    std::string passwordArg;

    while (opts.Next()) {
        const std::string arg = opts.Arg();
        if (arg == "--help" || arg == "-h") {
            UsageActivate(stdout);
            return 0;
        } else if (arg == "--ip") {
            ip = opts.Value("--ip");
            if (!ParseIPv4(ip)) BadValue("--ip", "a dotted IPv4 address", ip);
        } else if (arg == "--port") {
            const char* v = opts.Value("--port");
            if (!ParseCount(v, 65535, &port) || port == 0) BadValue("--port", "a port number from 1 to 65535", v);
        } else if (arg == "--mac") {
            const char* v = opts.Value("--mac");
            if (!ParseMac(v, macBytes)) BadValue("--mac", "a MAC such as AA:BB:CC:DD:EE:FF", v);
            haveMac = true;
        } else if (arg == "--password") {
            char* v = opts.Value("--password");
            passwordArg = v;
            givenPassword = passwordArg.c_str();
            explicit_bzero(v, strlen(v));  // out of the process's visible command line
        } else if (arg == "--onvif") {
            onvif = true;
        } else {
            UnknownOption("activate", arg.c_str());
        }
    }
    if (!ip || port < 0 || !haveMac) {
        fprintf(stderr, "%s: activate needs --ip, --port and --mac (see %s activate --help)\n", kProg, kProg);
        return 2;
    }
    const std::string macText = MacText(macBytes);

    InstallSignals();
    std::string password;
    const std::string prompt = "New password of " + macText + ": ";
    const bool havePassword = GetPassword(givenPassword, prompt.c_str(), true, &password);
    Wipe(passwordArg);
    if (!havePassword) return 2;
    if (password.empty() || HasControl(password)) {
        Wipe(password);
        fprintf(stderr, "%s: the password must not be empty or hold control characters\n", kProg);
        return 2;
    }

    std::string xml = "<deviceActive><item><ip>" + std::string(ip) + "</ip><mac>" + macText + "</mac><password>" +
                      XmlEscape(password) + "</password><port>" + std::to_string(port) +
                      "</port><onvifPassword status=\"" + (onvif ? "true" : "false") +
                      "\"/></item></deviceActive>";
    Wipe(password);

    std::map<std::string, bool> result;
    const bool called = DOVREL_SEARCH_AND_NOTIFY_Device_Active(xml.c_str(), result);
    Wipe(xml);
    if (!called || result.empty()) {
        fprintf(stderr, "%s: no activation request was sent\n", kProg);
        PrintLine(macText + ": failed\n");
        return 1;
    }
    bool all = true;
    for (const auto& entry : result) {
        PrintLine(Printable(entry.first.c_str(), entry.first.size()) + (entry.second ? ": activated\n" : ": failed\n"));
        all = all && entry.second;
    }
    return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // The first argument may name a command; anything else is the search's options.
    OptionReader opts{argc, argv};
    if (argc >= 2) {
        const std::string command = argv[1];
        OptionReader rest{argc - 1, argv + 1};
        if (command == "search") return RunSearch(rest);
        if (command == "setip") return RunSetIp(rest);
        if (command == "servers") return RunServers(rest);
        if (command == "activate") return RunActivate(rest);
        if (!command.empty() && command[0] != '-') {
            fprintf(stderr, "%s: unknown command '%s' (see %s --help)\n", kProg, command.c_str(), kProg);
            return 2;
        }
    }
    return RunSearch(opts);
}
