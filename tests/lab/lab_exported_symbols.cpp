// The shared library as a host sees it: its dynamic symbols are exactly the 18 exported
// functions, a host can bind all of them by name with dlsym and search through them, and the
// example host program finds the devices of a simulator in a network namespace.
#include "labns.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kLibrary = std::string(DOVREL_BINARY_DIR) + "/libDovrel_SearchAndNotify.so";
const std::string kHost = std::string(DOVREL_BINARY_DIR) + "/tools/dovrel_search";

const std::vector<std::string> kExports = {
    "DOVREL_SEARCH_AND_NOTIFY_Initial",
    "DOVREL_SEARCH_AND_NOTIFY_Quit",
    "DOVREL_SEARCH_AND_NOTIFY_Register_OpTelnet",
    "DOVREL_SEARCH_AND_NOTIFY_Register_RestorDefault",
    "DOVREL_SEARCH_AND_NOTIFY_Register_SetMac",
    "DOVREL_SEARCH_AND_NOTIFY_SET_DevMac",
    "DOVREL_SEARCH_AND_NOTIFY_Set_DevIP",
    "DOVREL_SEARCH_AND_NOTIFY_Set_DevRestoreDefault",
    "DOVREL_SEARCH_AND_NOTIFY_Start_Notify",
    "DOVREL_SEARCH_AND_NOTIFY_Start_Notify_Server",
    "DOVREL_SEARCH_AND_NOTIFY_Start_Search",
    "DOVREL_SEARCH_AND_NOTIFY_Start_Search_Server",
    "DOVREL_SEARCH_AND_NOTIFY_Stop_Notify",
    "DOVREL_SEARCH_AND_NOTIFY_Stop_Notify_Server",
    "DOVREL_SEARCH_AND_NOTIFY_Stop_Search",
    "DOVREL_SEARCH_AND_NOTIFY_Stop_Search_Server",
    "DOVREL_SEARCH_AND_NOTIFY_UpdateDeviceInfo",
    "DOVREL_SEARCH_AND_NOTIFY_Device_Active",
};

bool Exists(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> Fields(const std::string& line, char sep)
{
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, sep)) out.push_back(field);
    return out;
}

TEST(ExportedSymbols, AreExactlyTheEighteenFunctions)
{
    ASSERT_TRUE(Exists(kLibrary)) << kLibrary;
    const labns::RunResult r = labns::Run({"nm", "-D", "--defined-only", kLibrary});
    ASSERT_TRUE(r.ok()) << r.err;

    // "ADDRESS TYPE NAME" per line; every defined dynamic symbol counts, whatever its type.
    std::multiset<std::string> names;
    std::map<std::string, std::string> types;
    for (const std::string& line : Lines(r.out)) {
        std::istringstream in(line);
        std::string address, type, name;
        if (!(in >> address >> type >> name)) continue;
        names.insert(name);
        types[name] = type;
    }
    const std::multiset<std::string> expected(kExports.begin(), kExports.end());
    EXPECT_EQ(names, expected) << r.out;
    for (const std::string& name : kExports) {
        EXPECT_EQ(types[name], "T") << name << " is not an exported function";
    }
}

// The host's view of the functions it calls here, from the exported header's signatures.
typedef unsigned int (*StartSearchFn)(void*, void*, void*, unsigned int, int);
typedef void (*StopSearchFn)(unsigned int);
typedef bool (*SetDevMacFn)(char*, const char*);

TEST(ExportedSymbols, HostBindsEveryFunctionByNameAndSearches)
{
    ASSERT_TRUE(Exists(kLibrary)) << kLibrary;
    void* lib = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();

    std::map<std::string, void*> bound;
    for (const std::string& name : kExports) {
        dlerror();
        void* fn = dlsym(lib, name.c_str());
        EXPECT_NE(fn, nullptr) << name << ": " << (dlerror() ? "not found" : "null");
        bound[name] = fn;
    }
    // Internal names stay hidden.
    EXPECT_EQ(dlsym(lib, "g_DevDovrel"), nullptr);
    EXPECT_EQ(dlsym(lib, "g_SearchHandleSeq"), nullptr);

    auto start = reinterpret_cast<StartSearchFn>(bound["DOVREL_SEARCH_AND_NOTIFY_Start_Search"]);
    auto stop = reinterpret_cast<StopSearchFn>(bound["DOVREL_SEARCH_AND_NOTIFY_Stop_Search"]);
    auto setMac = reinterpret_cast<SetDevMacFn>(bound["DOVREL_SEARCH_AND_NOTIFY_SET_DevMac"]);
    if (start != nullptr && stop != nullptr && setMac != nullptr) {
        // A freshly loaded library numbers its searches from 1; mask 0 starts nothing.
        const unsigned int h1 = start(nullptr, nullptr, nullptr, 0, 10);
        const unsigned int h2 = start(nullptr, nullptr, nullptr, 0, 10);
        EXPECT_EQ(h1, 1u);
        EXPECT_EQ(h2, 2u);
        char cur[6] = {2, 0, 0, 0, 0, 1};
        const char next[6] = {2, 0, 0, 0, 0, 2};
        EXPECT_FALSE(setMac(cur, next)) << "no own-protocol search runs";
        stop(h1);
        stop(h2);
        stop(h2);
    }
    EXPECT_EQ(dlclose(lib), 0) << dlerror();
}

// The example host in a namespace of its own, a device simulator with three devices in
// another: each device is reported new once, with its series, MAC, address and adapter, and
// gone when the search ends.
TEST(ExampleHost, ReportsTheDevicesOfTheNetwork)
{
    RequireRoot();
    if (!Exists(kHost)) GTEST_SKIP() << kHost << " is not built (target dovrel_search)";

    labns::Lab lab;
    const std::string host = lab.AddNamespace("host"), dev = lab.AddNamespace("dev");
    ASSERT_FALSE(host.empty());
    ASSERT_FALSE(dev.empty());
    ASSERT_TRUE(lab.AddVeth(host, "e0", dev, "e0"));
    ASSERT_TRUE(lab.Ip(host, {"addr", "add", "10.99.71.1/24", "dev", "e0"}));
    ASSERT_TRUE(lab.Ip(dev, {"addr", "add", "10.99.71.2/24", "dev", "e0"}));
    ASSERT_TRUE(lab.Up(host, "e0") && lab.Up(dev, "e0"));

    const std::string simLog = "/tmp/" + lab.Prefix() + "-sim.log";
    unlink(simLog.c_str());
    labns::BgProcess& sim =
        lab.Start(dev,
                  {"/usr/bin/python3", std::string(DOVREL_LAB_DIR) + "/sim/mhed_devsim.py", "--ifaddr", "10.99.71.2",
                   "--count", "3", "--devName", "cam"},
                  simLog);
    // The simulator says "ready" once it listens.
    bool ready = false;
    for (int i = 0; i < 500 && !ready && sim.Running(); ++i) {
        FILE* f = fopen(simLog.c_str(), "r");
        if (f != nullptr) {
            char line[512];
            while (fgets(line, sizeof line, f) != nullptr) {
                if (std::string(line) == "ready\n") ready = true;
            }
            fclose(f);
        }
        if (!ready) usleep(20000);
    }
    ASSERT_TRUE(ready) << "the simulator did not start; see " << simLog;

    // The first search request goes out at once; 3 s leave room for the answers.
    const labns::RunResult r = lab.Exec(host, {kHost, "--protocols", "mhed", "--seconds", "3"}, 60000);
    ASSERT_EQ(r.status, 0) << r.err;

    std::map<std::string, std::vector<std::string>> states;  // MAC -> states in order
    for (const std::string& line : Lines(r.out)) {
        const std::vector<std::string> f = Fields(line, '\t');
        ASSERT_EQ(f.size(), 9u) << line;
        EXPECT_EQ(f[2], "ORX_IPC") << line;
        EXPECT_EQ(f[5], "cam") << line;
        EXPECT_EQ(f[8], "e0") << line;
        EXPECT_EQ(f[4].rfind("10.99.71.", 0), 0u) << line;
        states[f[3]].push_back(f[1]);
    }
    EXPECT_EQ(states.size(), 3u) << r.out;
    for (const auto& entry : states) {
        EXPECT_EQ(entry.second, (std::vector<std::string>{"new", "gone"})) << entry.first << "\n" << r.out;
    }
    EXPECT_NE(r.err.find("6 reports"), std::string::npos) << r.err;

    // --xml: one header line and one document per report.
    const labns::RunResult x = lab.Exec(host, {kHost, "--protocols", "1", "--seconds", "3", "--xml"}, 60000);
    ASSERT_EQ(x.status, 0) << x.err;
    size_t headers = 0, documents = 0;
    for (const std::string& line : Lines(x.out)) {
        if (line.rfind("==== ", 0) == 0) ++headers;
        if (line.rfind("<multicastSearchResult", 0) == 0) ++documents;
    }
    EXPECT_EQ(headers, 6u) << x.out;
    EXPECT_EQ(documents, 6u) << x.out;
}

// Bad options end the example host with status 2 and a message; --help with 0.
TEST(ExampleHost, RejectsBadOptions)
{
    if (!Exists(kHost)) GTEST_SKIP() << kHost << " is not built (target dovrel_search)";
    const labns::RunResult help = labns::Run({kHost, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--protocols"), std::string::npos);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--protocols", "mhed,foo"},
                                               {"--protocols", ""},
                                               {"--seconds", "-1"},
                                               {"--seconds", "3x"},
                                               {"--max"},
                                               {"--bogus"}}) {
        std::vector<std::string> argv = {kHost};
        argv.insert(argv.end(), args.begin(), args.end());
        const labns::RunResult r = labns::Run(argv);
        EXPECT_EQ(r.status, 2) << labns::Join(argv);
        EXPECT_FALSE(r.err.empty()) << labns::Join(argv);
    }
    // Mask 0 searches nothing and ends at once.
    const labns::RunResult none = labns::Run({kHost, "--protocols", "0", "--seconds", "0"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_TRUE(none.out.empty()) << none.out;
}

}  // namespace
