// dovrel_search: an example host of the search library. It uses only the exported header and the
// shared library: it starts one search over the chosen protocols, prints one line (or with --xml
// one document) per device report, and stops the search after --seconds or at SIGINT/SIGTERM.
#include "dovrel_searchandnotifysdk.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::atomic<bool> g_Stop{false};
std::mutex g_PrintLock;
bool g_PrintXml = false;
unsigned long g_Reports = 0;  // guarded by g_PrintLock

void OnSignal(int) { g_Stop.store(true); }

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

void Usage(FILE* out)
{
    fprintf(out,
            "usage: dovrel_search [options]\n"
            "Searches the local networks for video devices and prints every report.\n"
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
            "series, MAC text, IPv4 address, name, model, software version and adapter.\n");
}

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
    // A reader that went away (a closed pipe) ends the search.
    if (fputs(line.c_str(), stdout) < 0 || fflush(stdout) != 0) g_Stop.store(true);
    ++g_Reports;
}

void OnInfo(char* mac, char* ip, int state, const _deviceInfo* info, void* /*user*/, const char* nicName)
{
    if (g_PrintXml) return;
    // Everything is copied into the line before the callback returns.
    std::string line = Now();
    line += '\t';
    line += StateText(state);
    line += '\t';
    if (info) {
        char addr[INET_ADDRSTRLEN] = "";
        in_addr a{};
        a.s_addr = info->ip;
        inet_ntop(AF_INET, &a, addr, sizeof addr);
        line += Field(info->productSeries) + '\t' + Field(info->mac) + '\t' +
                (info->ip ? std::string(addr) : Printable(ip, 64)) + '\t' + Field(info->devName) + '\t' +
                Field(info->productModel) + '\t' + Field(info->softwareVer) + '\t' +
                (info->nicName[0] ? Field(info->nicName) : Printable(nicName, 64));
    } else {
        line += "-\t" + Printable(mac, 64) + '\t' + Printable(ip, 64) + "\t-\t-\t-\t" + Printable(nicName, 64);
    }
    line += '\n';
    PrintLine(line);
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

void SleepMs(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);  // a signal ends it early; the caller checks the flag
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned int mask = AllProtocols();
    long seconds = -1;
    long maxDevices = 1000;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "dovrel_search: %s needs a value\n", name);
                exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--xml") {
            g_PrintXml = true;
        } else if (arg == "--protocols") {
            const char* v = value("--protocols");
            if (!ParseProtocols(v, &mask)) {
                fprintf(stderr, "dovrel_search: unknown protocol list '%s'\n", v);
                return 2;
            }
        } else if (arg == "--seconds") {
            const char* v = value("--seconds");
            if (!ParseCount(v, 100L * 365 * 24 * 3600, &seconds)) {
                fprintf(stderr, "dovrel_search: --seconds takes a whole number, not '%s'\n", v);
                return 2;
            }
        } else if (arg == "--max") {
            const char* v = value("--max");
            if (!ParseCount(v, 0x7FFFFFFF, &maxDevices)) {
                fprintf(stderr, "dovrel_search: --max takes a whole number, not '%s'\n", v);
                return 2;
            }
        } else {
            fprintf(stderr, "dovrel_search: unknown option '%s' (see --help)\n", argv[i]);
            return 2;
        }
    }

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (seconds >= 0)
        fprintf(stderr, "dovrel_search: protocol mask 0x%x, up to %ld devices, %ld s\n", mask, maxDevices, seconds);
    else
        fprintf(stderr, "dovrel_search: protocol mask 0x%x, up to %ld devices, until Ctrl-C\n", mask, maxDevices);

    // The adapter watch lets the search follow adapters that come and go during a long run.
    DOVREL_SEARCH_AND_NOTIFY_Initial();
    unsigned int handle = DOVREL_SEARCH_AND_NOTIFY_Start_Search(OnXml, OnInfo, nullptr, mask,
                                                                 static_cast<int>(maxDevices));

    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!g_Stop.load()) {
        if (seconds >= 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long elapsedMs = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
            long leftMs = seconds * 1000L - elapsedMs;
            if (leftMs <= 0) break;
            SleepMs(leftMs < 100 ? leftMs : 100);
        } else {
            SleepMs(100);
        }
    }

    // The goodbye of the own protocol ("gone" for every device) arrives inside this call.
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(handle);
    DOVREL_SEARCH_AND_NOTIFY_Quit();

    unsigned long reports;
    {
        std::lock_guard<std::mutex> guard(g_PrintLock);
        reports = g_Reports;
    }
    fprintf(stderr, "dovrel_search: %lu reports\n", reports);
    return 0;
}
