#!/usr/bin/python3
"""Self-test of mhed_serversim.py (server mode and query mode).

    /usr/bin/python3 selftest_servers.py        (as root; exit 0 pass, 1 fail, 77 skipped)

Two namespaces "dvs<pid>l" (query side, 10.99.0.1) and "dvs<pid>d" (servers, 10.99.0.2) joined by
a veth pair, removed at the end. Announcements are read with a literal layout of their own here,
and the GUID bytes are worked out by hand from the text (Windows layout: Data1 u32, Data2 u16,
Data3 u16 little-endian, then 8 bytes).
"""

import os
import signal
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from simtest_common import (DEV_IP, LIB_IP, PY, Capture, Proc, check, events, lab_main, ns_cmd,  # noqa: E402
                            run_json, section)

SIM = os.path.join(HERE, "mhed_serversim.py")
QUERY_GROUP, ANSWER_GROUP, PORT = "234.55.55.57", "234.55.55.58", 23457
GUID = "{1A2B3C4D-5E6F-4789-ABCD-EF0123456789}"
# used, 3 pad, GUID, ip char[64], mac, port u16, type u32, version char[76], 12 pad
LAYOUT = struct.Struct("<4sIIB3x16s64s6sHI76s12x")
assert LAYOUT.size == 196


def guid_le(text):
    h = text.strip("{}").replace("-", "")
    return struct.pack("<IHH", int(h[0:8], 16), int(h[8:12], 16), int(h[12:16], 16)) + bytes.fromhex(h[16:32])


def literal(data):
    magic, ver, cmd, used, guid, ip, mac, port, typ, version = LAYOUT.unpack(data)
    return {"magic": magic, "wireVersion": ver, "command": cmd, "used": used, "guid": guid,
            "ip": ip.split(b"\0", 1)[0].decode("latin-1"), "ipRaw": ip, "mac": mac, "port": port, "type": typ,
            "version": version.split(b"\0", 1)[0].decode("latin-1"), "versionRaw": version,
            "padZero": not any(data[13:16]) and not any(data[184:196])}


def query(*args, wait_ms=1500):
    rc, objs, err = run_json([PY, SIM, "query", "--ifaddr", LIB_IP, "--wait-ms", str(wait_ms)] + list(args))
    if rc == 2:
        print("    query error: %s" % err.strip())
    return rc, objs


class Srv:
    def __init__(self, devns, tmp, name, *args):
        self.ctl = os.path.join(tmp, name + ".sock")
        self.p = Proc(ns_cmd(devns, SIM, "--ifaddr", DEV_IP, "--control", self.ctl) + list(args), self.ctl)

    def __getattr__(self, name):
        return getattr(self.p, name)


def send_raw(data, group=QUERY_GROUP):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP) as s:
        s.bind((LIB_IP, 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(LIB_IP))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        s.sendto(data, (group, PORT))


def query_packet(version=0x20000, size=140, magic=b"MHED", command=24):
    return (magic + struct.pack("<II", version, command) + bytes(max(0, size - 12)))[:size]


def dev_mac(devns):
    path = "/sys/class/net/%s/address" % (devns[:-1] + "b")
    out = subprocess.run(["ip", "netns", "exec", devns, "cat", path], capture_output=True, text=True)
    return out.stdout.strip().lower()


def test_layout(devns, tmp):
    section("one server: announcement layout, query client")
    cap = Capture(ANSWER_GROUP, PORT, LIB_IP)
    srv = Srv(devns, tmp, "one", "--guid", GUID, "--used", "false", "--port", "8021", "--type", "70000",
              "--version", "V2.3.1 build 20240102", "--ip", "10.99.0.2")
    try:
        cap.drain()
        rc, objs = query("--count", "1")
        got = cap.collect(want=2, timeout=3.0, quiet=1.0)
        check(len(got) == 1, "one announcement per query (got %d)" % len(got))
        d, src, ttl = got[0] if got else (bytes(196), None, None)
        check(len(d) == 196 and src is not None and src[0] == DEV_IP and ttl == 1,
              "196 bytes from %s, TTL %s" % (src, ttl))
        lit = literal(d) if len(d) == 196 else {}
        check(lit.get("magic") == b"MHED" and lit.get("wireVersion") == 0x20000 and lit.get("command") == 25,
              "header MHED 0x20000 cmd 25")
        check(lit.get("used") == 0 and lit.get("guid") == guid_le(GUID) and lit.get("ip") == "10.99.0.2"
              and lit.get("port") == 8021 and lit.get("type") == 70000
              and lit.get("version") == "V2.3.1 build 20240102" and lit.get("padZero"),
              "record: used, GUID (Windows layout), ip, port, type, version; pad bytes zero")
        mac = dev_mac(devns)
        check(lit.get("mac") == bytes.fromhex(mac.replace(":", "")), "default MAC is the interface's (%s)" % mac)
        check(srv.wait_line("query from %s:" % LIB_IP) is not None and srv.wait_line("sent 1 announcements"),
              "event lines 'query from', 'sent 1 announcements'")
        a = events(objs, "announce")
        want = {"used": 0, "id": GUID, "ip": "10.99.0.2", "mac": mac, "port": 8021, "type": 70000,
                "version": "V2.3.1 build 20240102", "length": 196, "wireVersion": 0x20000, "padZero": True,
                "ttl": 1, "group": ANSWER_GROUP}
        check(rc == 0 and len(a) == 1 and all(a[0].get(k) == v for k, v in want.items()),
              "query client line: %s" % (a[:1],))
        s = events(objs, "sent")
        check(len(s) == 1 and s[0]["to"] == "%s:%d" % (QUERY_GROUP, PORT) and s[0]["length"] == 140
              and s[0]["version"] == 0x20000, "query client sent one query")

        # what a reader must ignore, and what it must still answer
        cases = [  # (datagram, group, answered, what)
            (query_packet(version=0x10008), QUERY_GROUP, True, "query of another version"),
            (query_packet(size=139), QUERY_GROUP, False, "query of 139 bytes"),
            (query_packet(size=300), QUERY_GROUP, True, "query of 300 bytes"),
            (query_packet(magic=b"XHED"), QUERY_GROUP, False, "bad magic"),
            (query_packet(command=1), QUERY_GROUP, False, "search request on the server group"),
            (query_packet(), ANSWER_GROUP, True, "query on the answer group"),
        ]
        for data, group, answered, what in cases:
            cap.drain()
            send_raw(data, group)
            got = cap.collect(want=1, timeout=2.0 if answered else 1.0)
            check(len(got) == (1 if answered else 0), "%s: %s" % (what, "answered" if answered else "ignored"))
        srv.pending()
        rc, objs = query("--group", "answer", "--count", "1")
        line = srv.wait_line("query from %s:" % LIB_IP)
        check(rc == 0 and line and "group=234.55.55.58" in line, "query mode --group answer: %s" % line)

        # texts that fill or pass their fields
        long_version = "".join(chr(ord("a") + i % 26) for i in range(100))
        check(srv.cmd("set 'version=%s' used=1" % long_version) == "ok n=1", "set a 100-character version")
        cap.drain()
        rc, objs = query("--count", "1")
        got = cap.collect(want=1, timeout=3.0)
        lit = literal(got[0][0]) if got else {}
        check(lit.get("versionRaw") == long_version[:76].encode() and lit.get("padZero") and lit.get("used") == 1,
              "version cut to its 76-byte field (no NUL), bytes 184..195 zero")
        a = events(objs, "announce")
        check(a and a[0]["version"] == long_version[:76], "query client reads at most 76 characters")
        check(srv.cmd("set port=70000").startswith("err ") and srv.cmd("set guid=nonsense").startswith("err ")
              and srv.cmd("set colour=red").startswith("err "), "bad values refused")
        check(srv.get_json("get").get("port") == 8021, "a refused set changed nothing")
        check(srv.cmd("newguid") == "ok n=1", "newguid")
        rc, objs = query("--count", "1")
        a = events(objs, "announce")
        check(a and a[0]["id"] != GUID and a[0]["id"] == srv.get_json("get")["guid"], "a new GUID is announced")

        # malformed announcements on purpose
        check(srv.cmd("set size=197") == "ok n=1", "size=197")
        rc, objs = query("--count", "1", wait_ms=1000)
        check(rc == 1 and not events(objs, "announce"), "a 197-byte announcement is not taken")
        rc, objs = query("--count", "1", "--strict-off")
        a = events(objs, "announce")
        check(a and a[0]["length"] == 197, "--strict-off shows it (length 197)")
        check(srv.cmd("set size=196 magic=XHED") == "ok n=1", "magic=XHED")
        rc, objs = query("--all", wait_ms=1000)
        o = [x for x in events(objs, "other") if x["group"] == ANSWER_GROUP]
        check(not events(objs, "announce") and o and o[0]["hex"].startswith(b"XHED".hex()),
              "a 196-byte datagram without the magic is no announcement")
        check(srv.cmd("stats").startswith("ok servers=1 silent=0 queries="), "stats: %s" % srv.cmd("stats"))
        check(srv.cmd("quit") == "ok" and srv.wait_line("stopped") and srv.proc.wait(10) == 0
              and not os.path.exists(srv.ctl), "quit removes the control socket")
    finally:
        srv.stop()
        cap.close()


def test_many(devns, tmp):
    section("several servers, periodic announcements, falling silent")
    srv = Srv(devns, tmp, "many", "--count", "3", "--version", "srv-{i}", "--port", "7000",
              "--server", "guid=%s 'version=extra one' port=9000 type=5" % GUID)
    other = Srv(devns, tmp, "other", "--guid", "{00000000-0000-4000-8000-000000000001}")
    try:
        rc, objs = query("--count", "5")
        a = events(objs, "announce")
        ids = {x["id"] for x in a}
        versions = sorted(x["version"] for x in a)
        check(rc == 0 and len(a) == 5 and len(ids) == 5, "two processes, five servers, five GUIDs (%d)" % len(ids))
        check(versions == ["1.0.0", "extra one", "srv-0", "srv-1", "srv-2"], "versions %s" % versions)
        ex = [x for x in a if x["id"] == GUID]
        check(ex and ex[0]["port"] == 9000 and ex[0]["type"] == 5, "--server entry")
        other.stop()

        check(srv.cmd("silent srv=%s" % GUID) == "ok n=1", "silent one server by GUID")
        rc, objs = query("--count", "3", wait_ms=1500)
        check(len(events(objs, "announce")) == 3 and GUID not in {x["id"] for x in events(objs, "announce")},
              "the silent one is not announced")
        check(srv.cmd("silent") == "ok n=4", "silent all")
        rc, objs = query(wait_ms=1000)
        check(not events(objs, "announce") and srv.wait_line("sent 0 announcements"), "all silent: none")
        check(srv.cmd("resume srv=#1-2") == "ok n=2", "resume a range")
        rc, objs = query(wait_ms=1200)
        check(sorted(x["version"] for x in events(objs, "announce")) == ["srv-1", "srv-2"], "the range answers")
        srv.cmd("resume")

        # unprompted announcements, stopped by a signal and resumed by another
        check(srv.cmd("announce ms=200") == "ok ms=200", "announce every 200 ms")
        rc, objs = query("--no-send", wait_ms=1500)
        a = events(objs, "announce")
        check(not events(objs, "sent") and len(a) >= 4 * 4 and len({x["id"] for x in a}) == 4,
              "periodic announcements without a query: %d" % len(a))
        os.kill(srv.proc.pid, signal.SIGUSR1)
        check(srv.wait_line("signal silent n=4") is not None, "SIGUSR1: 'signal silent n=4'")
        rc, objs = query(wait_ms=1000)
        check(not events(objs, "announce"), "after SIGUSR1: no announcement, also not to a query")
        os.kill(srv.proc.pid, signal.SIGUSR2)
        check(srv.wait_line("signal resume n=4") is not None, "SIGUSR2: 'signal resume n=4'")
        rc, objs = query("--no-send", "--count", "4", wait_ms=3000)
        check(rc == 0, "announcements again after SIGUSR2")
        check(srv.cmd("announce ms=0") == "ok ms=0", "announce off")
        time.sleep(0.3)
        rc, objs = query("--no-send", wait_ms=800)
        check(not events(objs, "announce"), "no announcement after announce ms=0")

        check(srv.cmd("send srv=#0") == "ok sent=1" and srv.wait_line("ctl sent 1 announcements"), "send now")
        check(srv.cmd("add guid=%s port=1" % "{00000000-0000-4000-8000-0000000000AA}").startswith("ok index=4 servers=5")
              and srv.cmd("remove srv=#0-1") == "ok n=2 servers=3", "add and remove")
        rc, objs = query("--count", "3")
        check(rc == 0 and len(events(objs, "announce")) == 3, "three servers left")
        lst = srv.get_json("list")
        check(lst and [x["version"] for x in lst] == ["srv-2", "extra one", "srv-4"], "list: %s" % lst)

        # query mode: repeated queries, and hearing the queries of others
        rc, objs = query("--interval-ms", "300", wait_ms=1400)
        check(len(events(objs, "sent")) >= 4 and len(events(objs, "announce")) >= 4 * 3,
              "--interval-ms repeats the query (%d sent)" % len(events(objs, "sent")))
        spy = subprocess.Popen([PY, SIM, "query", "--ifaddr", LIB_IP, "--no-send", "--show-queries",
                                "--wait-ms", "3000"], stdout=subprocess.PIPE, text=True)
        time.sleep(0.8)
        send_raw(query_packet(version=0x20000))
        out, _ = spy.communicate(timeout=30)
        qs = [line for line in out.splitlines() if '"event": "query"' in line]
        check(len(qs) == 1 and '"version": 131072' in qs[0], "--show-queries prints another's query")
    finally:
        srv.stop()
        other.stop()


def inner(devns, tmp):
    test_layout(devns, tmp)
    test_many(devns, tmp)


def outer():
    for argv in ([PY, SIM, "--ifaddr", "10.99.0.2"], [PY, SIM, "query", "--ifaddr", "10.99.0.2"]):
        r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        check(r.returncode == 2 and "refusing" in r.stderr, "refuses outside a lab namespace: %s" % argv[2])


if __name__ == "__main__":
    sys.exit(lab_main(__file__, inner, outer))
