// The own-protocol dispatch path, CDevDovrel::OnRecvMsg, with one registered search handle whose
// callbacks do minimal work. The engine runs with its send hook set, so it opens no socket and
// sends nothing (its two search threads run, their requests go to the hook).
//
//   BM_DispatchRepeat            a device's repeat answer: same length, version 0x10008, running
//                                time advanced by less than 5 s: dropped before any comparison
//   BM_DispatchUnchangedCompare  the same answer with running time 0: one 140-byte comparison,
//                                nothing stored, no report
//   BM_DispatchChangedReport     an answer that differs in the first 140 bytes: stored, and
//                                reported with state 3 (document and record built)
//
// The goals are printed beside the figures; they are measured, not asserted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "devdovrel.h"
#include "dovrelmessage.h"

namespace {

struct Sink {
    std::atomic<uint64_t> xmlCalls{0};
    std::atomic<uint64_t> infoCalls{0};
    std::atomic<uint64_t> xmlBytes{0};
};

void OnXml(char*, char*, int, const char* xml, void* user, const char*)
{
    Sink* s = static_cast<Sink*>(user);
    s->xmlCalls.fetch_add(1, std::memory_order_relaxed);
    s->xmlBytes.fetch_add(xml != nullptr ? static_cast<uint64_t>(xml[0]) : 0, std::memory_order_relaxed);
}

void OnInfo(char*, char*, int, const _deviceInfo* info, void* user, const char*)
{
    Sink* s = static_cast<Sink*>(user);
    s->infoCalls.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(info->ip);
}

bool DropRequest(void*, const char*, int) { return true; }

// One engine with one handle, shared by every benchmark of the run.
struct Engine {
    CDevDovrel engine;
    Sink sink;
    Engine()
    {
        engine.SetSearchSendHookForTest(DropRequest, nullptr);
        engine.Start_Search(1, OnXml, OnInfo, &sink, 1000);
    }
    ~Engine() { engine.Stop_Search(1); }
    static Engine& Get()
    {
        static Engine e;
        return e;
    }
};

// A full 240-byte reply of version 0x10008 of an IP camera with every field set.
std::vector<char> MakeReply(uint8_t macLast, const char* devName, uint32_t runningTime)
{
    _mhedSearchReply r;
    r.version = MHED_VER_TIME;
    snprintf(r.devName, sizeof r.devName, "%s", devName);
    const unsigned char mac[6] = {0x02, 0x4D, 0x48, 0x42, 0x00, macLast};
    memcpy(r.mac, mac, sizeof mac);
    r.dataPort = 34567;
    r.ip = 0x0B01630A;  // 10.99.1.11
    r.mask = 0x00FFFFFF;
    r.route = 0x0101630A;
    r.softwareVer = 0x04010203;
    r.softwareBuildDate = 20240115;
    r.httpPort = 80;
    r.productSeries = MHED_SERIES_IPC;
    r.productType = 7;
    r.kernelVer = 171;
    r.hardwareVer = 0x01020304;
    r.bootTime = 1700000000000000ull;
    r.runningTime = runningTime;
    r.beta = 5;
    r.deviceActivated = 1;
    r.customerAdminPasswdLevel = 2;
    r.dns1 = 0x08080808;
    r.dns2 = 0x04040808;
    r.ip2 = 0x0B02630A;
    r.mask2 = 0x00FFFFFF;
    snprintf(r.modelPrefix, sizeof r.modelPrefix, "%s", "SIM-IPC");
    snprintf(r.modelSuffix, sizeof r.modelSuffix, "%s", "-4MP");
    snprintf(r.factoryName, sizeof r.factoryName, "%s", "SimFactory");
    std::vector<char> buf(MHED_REPLY_EXT_SIZE);
    MhedBuildSearchReply(buf.data(), buf.size(), r, MHED_REPLY_EXT_SIZE);
    return buf;
}

const uint8_t kAdapterMac[6] = {0x02, 0, 0, 0, 0, 1};
const uint32_t kAdapterIp = 0x0101630A;

void Dispatch(Engine& e, std::vector<char>& reply)
{
    e.engine.OnRecvMsg(reply.data(), static_cast<int>(reply.size()), "e1", true, kAdapterIp, kAdapterMac);
}

void BM_DispatchRepeat(benchmark::State& state)
{
    Engine& e = Engine::Get();
    std::vector<char> reply = MakeReply(1, "repeat", 100);
    Dispatch(e, reply);  // stored (new); every later call is a repeat
    const uint64_t before = e.sink.xmlCalls.load();
    for (auto _ : state) Dispatch(e, reply);
    state.counters["reports"] = static_cast<double>(e.sink.xmlCalls.load() - before);
    state.SetLabel("goal < 1 us per repeat");
}
BENCHMARK(BM_DispatchRepeat);

void BM_DispatchUnchangedCompare(benchmark::State& state)
{
    Engine& e = Engine::Get();
    std::vector<char> reply = MakeReply(2, "unchanged", 0);
    Dispatch(e, reply);
    const uint64_t before = e.sink.xmlCalls.load();
    for (auto _ : state) Dispatch(e, reply);
    state.counters["reports"] = static_cast<double>(e.sink.xmlCalls.load() - before);
    state.SetLabel("140-byte compare, no report (no goal)");
}
BENCHMARK(BM_DispatchUnchangedCompare);

void BM_DispatchChangedReport(benchmark::State& state)
{
    Engine& e = Engine::Get();
    // Two answers of one device that differ in name and running time (by more than 5 s either
    // way), so each one is a change of the other.
    std::vector<char> a = MakeReply(3, "changed-a", 100);
    std::vector<char> b = MakeReply(3, "changed-b", 200);
    Dispatch(e, a);
    const uint64_t before = e.sink.xmlCalls.load();
    const uint64_t infoBefore = e.sink.infoCalls.load();
    bool flip = false;
    for (auto _ : state) {
        Dispatch(e, flip ? a : b);
        flip = !flip;
    }
    state.counters["reports"] = static_cast<double>(e.sink.xmlCalls.load() - before);
    state.counters["records"] = static_cast<double>(e.sink.infoCalls.load() - infoBefore);
    state.SetLabel("goal < 20 us per changed reply with its report");
}
BENCHMARK(BM_DispatchChangedReport);

}  // namespace

BENCHMARK_MAIN();
