#!/usr/bin/python3
"""Self-test of mhed_devsim.py in two network namespaces joined by a veth pair.

    /usr/bin/python3 selftest_devsim.py        (as root; exit 0 pass, 1 fail, 77 skipped)

The outer run creates the namespaces "dvs<pid>l" (searcher, 10.99.0.1) and "dvs<pid>d" (device,
10.99.0.2), runs the checks inside the searcher namespace, and removes both namespaces whatever
happens. Neither namespace has a multicast route, so every send must name its interface.
The checks read the replies with a literal struct layout of their own, not with mhed_wire's.
"""

import json
import os
import queue
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "mhed_devsim.py")
PY = "/usr/bin/python3"
sys.path.insert(0, HERE)
import mhed_wire as W  # noqa: E402

LIB_IP, DEV_IP = "10.99.0.1", "10.99.0.2"
IP_MULTICAST_ALL = getattr(socket, "IP_MULTICAST_ALL", 49)
IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)    # Linux values where the module lacks them
IP_TTL = getattr(socket, "IP_TTL", 2)

# The 240-byte reply, written out from the wire table once more: header, devName, mac, dataPort,
# ip, mask, route, softwareVer, softwareBuildDate, httpPort, productSeries, productType, kernelVer,
# hardwareVer, bootTime, runningTime, beta, deviceActivated, customerAdminPasswdLevel, dns1, dns2,
# ip2, mask2, model suffix, model prefix, factory name; "x" are the bytes no table names.
LAYOUT = struct.Struct("<4sII20s6sH4s4s4sIIH2xIII4xIQIBBB13x4s4s8x4s4s44x16s16s28s")
NAMES = ("magic", "version", "command", "devName", "mac", "dataPort", "ip", "mask", "route",
         "softwareVer", "softwareBuildDate", "httpPort", "productSeries", "productType", "kernelVer",
         "hardwareVer", "bootTime", "runningTime", "beta", "deviceActivated", "customerAdminPasswdLevel",
         "dns1", "dns2", "ip2", "mask2", "modelSuffix", "modelPrefix", "factoryName")
assert LAYOUT.size == 240


def literal_fields(data):
    """Every field of a reply by the literal layout (a shorter reply is zero-extended)."""
    buf = data[:240] + bytes(max(0, 240 - len(data)))
    vals = dict(zip(NAMES, LAYOUT.unpack(buf)))
    out = {"_padZero": LAYOUT.pack(*LAYOUT.unpack(buf)) == buf}
    for k, v in vals.items():
        if k in ("devName", "modelSuffix", "modelPrefix", "factoryName"):
            out[k] = v.split(b"\0", 1)[0].decode("latin-1")
        elif k == "mac":
            out[k] = ":".join("%02X" % b for b in v)
        elif k in ("ip", "mask", "route", "dns1", "dns2", "ip2", "mask2"):
            out[k] = socket.inet_ntoa(v)
        else:
            out[k] = v
    return out


# ---------------------------------------------------------------------------------------------

FAILS = []


def check(cond, what):
    if cond:
        print("  ok   %s" % what)
    else:
        print("  FAIL %s" % what)
        FAILS.append(what)
    sys.stdout.flush()
    return cond


class Searcher:
    """Sends search requests to 234.55.55.55 and collects replies from 234.55.55.56 on LIB_IP."""

    def __init__(self, ifaddr):
        self.rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        self.rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.rx.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 8 << 20)
        except OSError:
            self.rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.rx.bind((W.ANSWER_GROUP, W.SEARCH_PORT))
        self.rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                           socket.inet_aton(W.ANSWER_GROUP) + socket.inet_aton(ifaddr))
        self.rx.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        self.rx.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
        self.tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        self.tx.bind((ifaddr, 0))
        self.tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
        self.tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)

    def send(self, data):
        self.tx.sendto(data, (W.SEARCH_GROUP, W.SEARCH_PORT))

    def search(self, version=W.VER_REQUEST):
        self.send(W.build_search_request(version))

    def collect(self, want=None, timeout=5.0, quiet=None):
        """Replies as (data, src, ttl, t) until `want` arrived, `timeout` passed, or `quiet` s without one."""
        got = []
        deadline = time.monotonic() + timeout
        last = time.monotonic()
        while want is None or len(got) < want:
            now = time.monotonic()
            left = deadline - now
            if quiet is not None:
                left = min(left, last + quiet - now)
            if left <= 0:
                break
            self.rx.settimeout(left)
            try:
                data, anc, _, src = self.rx.recvmsg(65535, socket.CMSG_SPACE(4))
            except socket.timeout:
                break
            ttl = None
            for level, typ, cdata in anc:
                if level == socket.IPPROTO_IP and typ == IP_TTL:
                    ttl = struct.unpack("i", cdata[:4])[0]
            last = time.monotonic()
            got.append((data, src, ttl, last))
        return got

    def drain(self):
        self.collect(timeout=0.2, quiet=0.1)

    def close(self):
        self.rx.close()
        self.tx.close()


class Sim:
    """One simulator process in the device namespace, with its stdout lines in a queue."""

    def __init__(self, devns, tmp, name, *args):
        self.ctl = os.path.join(tmp, name + ".sock")
        cmd = ["ip", "netns", "exec", devns, PY, SIM, "--ifaddr", DEV_IP, "--control", self.ctl] + list(args)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.log = []
        threading.Thread(target=self._read, daemon=True).start()
        if not self.wait_line("ready", 15.0):
            raise RuntimeError("simulator did not get ready: %s %s" % (self.log, self.proc.stderr.read()))

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_line(self, prefix, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                return None
            self.log.append(line)
            if line.startswith(prefix):
                return line

    def cmd(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10.0)
            s.connect(self.ctl)
            s.sendall((line + "\n").encode())
            buf = b""
            while not buf.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
        return buf.decode().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# ---------------------------------------------------------------------------------------------

FULL = {
    "devName": "Cam-Lobby-01", "mac": "02:11:22:33:44:55", "dataPort": 37777, "ip": "10.99.0.2",
    "mask": "255.255.255.0", "route": "10.99.0.254", "softwareVer": "4.1.2.3", "softwareBuildDate": 20230412,
    "httpPort": 8080, "productSeries": 3, "productType": 8192, "kernelVer": 171, "hardwareVer": "1.2.3.4",
    "bootTime": 1712345678901234, "runningTime": 4242, "beta": 5, "deviceActivated": 1,
    "customerAdminPasswdLevel": 2, "dns1": "8.8.4.4", "dns2": "10.99.0.53", "ip2": "192.168.7.9",
    "mask2": "255.255.0.0", "modelPrefix": "NVR-5216-16P", "modelSuffix": "-4KS2-EXT", "factoryName": "Acme Vision",
}
WIRE_VALUES = dict(FULL, softwareVer=0x04010203, hardwareVer=0x01020304)

CASES = [  # (version, size, carried field groups)
    (0x10003, 140, ()),
    (0x10004, 140, ("dns",)),
    (0x10007, 140, ("dns", "ext")),
    (0x10007, 240, ("dns", "ext", "model")),
    (0x10008, 240, ("dns", "ext", "model", "time")),
    (0x10008, 140, ("dns", "ext", "time")),
]
GROUP = {"dns": ("dns1", "dns2", "ip2", "mask2"),
         "ext": ("beta", "deviceActivated", "customerAdminPasswdLevel"),
         "model": ("modelPrefix", "modelSuffix", "factoryName"),
         "time": ("bootTime", "runningTime")}
BASE_KEYS = [k for k in FULL if not any(k in g for g in GROUP.values())]


def one_reply(searcher, what, version=W.VER_REQUEST):
    searcher.drain()
    searcher.search(version)
    got = searcher.collect(want=2, timeout=5.0, quiet=1.0)
    check(len(got) == 1, "%s: exactly one reply (got %d)" % (what, len(got)))
    return got[0] if got else (b"", None, None, 0)


def test_versions(devns, tmp, s):
    print("versions and fields")
    args = []
    for k, v in FULL.items():
        args.append("--%s=%s" % (k, v))  # "=" form: a value may begin with "-"
    args += ["--running", "frozen", "--version", "0x10003", "--size", "140"]
    sim = Sim(devns, tmp, "ver", *args)
    try:
        for i, (version, size, groups) in enumerate(CASES):
            what = "0x%05x/%d" % (version, size)
            if i:
                check(sim.cmd("set version=0x%x size=%d" % (version, size)) == "ok n=1", what + ": set")
            data, src, ttl, _ = one_reply(s, what)
            if not data:
                continue
            check(len(data) == size, "%s: length %d" % (what, len(data)))
            check(src is not None and src[0] == DEV_IP, "%s: from %s" % (what, src))
            check(ttl == 1, "%s: TTL %s" % (what, ttl))
            lit = literal_fields(data)
            check(lit["magic"] == b"MHED" and lit["version"] == version and lit["command"] == 2,
                  "%s: header" % what)
            check(lit["_padZero"], "%s: bytes that no field names are zero" % what)
            carried = set(BASE_KEYS).union(*(GROUP[g] for g in groups))
            # every given field is in the bytes (within the length), whatever the version
            within = [k for k in FULL if W.REPLY_FIELDS[k][0] + W.REPLY_FIELDS[k][2] <= size]
            bad = [k for k in within if lit[k] != WIRE_VALUES[k]]
            check(not bad, "%s: literal layout holds the given values (bad: %s)" % (what, bad))
            # the reader's rules take exactly the carried fields
            parsed = W.parse_search_reply(data)
            taken = set(parsed) - {"version", "command", "length"}
            check(taken == carried, "%s: carried fields %s" % (what, sorted(taken ^ carried) or "match"))
            bad = [k for k in taken if parsed[k] != WIRE_VALUES[k]]
            check(not bad, "%s: parsed values (bad: %s)" % (what, bad))
        check(W.software_version_text(0x10007, 0x04010203, 5) == "4.1.2.3.beta5"
              and W.software_version_text(0x10004, 0x04010203, 5) == "4.1.2.beta3"
              and W.software_version_text(0x10008, 0x03020100, 0) == "3.2.1", "software version texts")
        # texts that fill their field have no NUL; longer ones are cut
        check(sim.cmd("set 'devName=ABCDEFGHIJKLMNOPQRSTUVWXYZ' 'model=P234567890123456S2345678901234567'"
                      " factoryName=F234567890123456789012345678XYZ size=240") == "ok n=1", "set long texts")
        data, _, _, _ = one_reply(s, "long texts")
        check(data[12:32] == b"ABCDEFGHIJKLMNOPQRST" and data[196:212] == b"P234567890123456"
              and data[180:196] == b"S234567890123456" and data[212:240] == b"F234567890123456789012345678",
              "full text fields, no NUL, cut to width")
        # a reply with a space in the name, and the malformed-header overrides
        check(sim.cmd("set \"devName=Front Door\" magic=XHED size=196") == "ok n=1", "set magic/size")
        data, _, _, _ = one_reply(s, "magic override")
        check(len(data) == 196 and data[:4] == b"XHED" and data[12:23] == b"Front Door\0", "magic and size override")
        check(sim.cmd("set version=nonsense").startswith("err "), "bad value refused")
        check(sim.cmd("set bogus=1").startswith("err "), "unknown field refused")
        check(sim.cmd("set dataPort=70000").startswith("err "), "out-of-range value refused")
        got = json.loads(sim.cmd("get")[3:])
        check(got["magic"] == "XHED" and got["version"] == "0x10008", "failed set changed nothing")
    finally:
        sim.stop()


def test_control(devns, tmp, s):
    print("control: silent, resume, repeat, send, requests")
    sim = Sim(devns, tmp, "ctl", "--min-search-version", "0x10004")
    try:
        check(sim.cmd("ping") == "ok pong", "ping")
        out = subprocess.run([PY, SIM, "ctl", sim.ctl, "stats"], capture_output=True, text=True)
        check(out.returncode == 0 and out.stdout.startswith("ok devices=1 "), "ctl client mode: %s" % out.stdout.strip())
        out = subprocess.run([PY, SIM, "ctl", sim.ctl, "frobnicate"], capture_output=True, text=True)
        check(out.returncode == 1 and out.stdout.startswith("err "), "ctl client mode error")

        data, _, _, _ = one_reply(s, "default device")
        p = W.parse_search_reply(data) or {}
        check(len(data) == 240 and p.get("version") == 0x10008 and p.get("ip") == DEV_IP
              and p.get("devName") == "MHED-SIM" and p.get("productSeries") == 2, "default device fields")
        check(sim.wait_line("sent 1 replies") is not None, "event line 'sent 1 replies'")

        check(sim.cmd("silent") == "ok n=1", "silent")
        s.drain()
        s.search()
        check(sim.wait_line("sent 0 replies") is not None, "silent: 'sent 0 replies'")
        check(not s.collect(timeout=0.5), "silent: no reply")
        check(sim.cmd("resume") == "ok n=1", "resume")
        one_reply(s, "resumed")

        # requests the simulator must not answer
        s.drain()
        s.search(0x10003)
        check(sim.wait_line("search ignored version=0x00010003") is not None, "old search version ignored")
        s.send(W.build_search_request()[:139])
        check(sim.wait_line("ignored from %s" % LIB_IP) is not None, "short datagram ignored")
        s.send(b"XHED" + W.build_search_request()[4:])
        check(sim.wait_line("ignored from %s" % LIB_IP) is not None, "bad magic ignored")
        s.send(W.build_server_query())
        check(sim.wait_line("request cmd=24 ") is not None, "a command without a handler is logged")
        check(not s.collect(timeout=0.5), "no reply to those")

        # repeats, frozen and advancing running time
        check(sim.cmd("repeat ms=100 running=frozen") == "ok n=1", "repeat frozen")
        got = s.collect(want=5, timeout=5.0)
        rts = {W.parse_search_reply(d)["runningTime"] for d, _, _, _ in got}
        check(len(got) == 5 and len(rts) == 1, "frozen repeats: %d replies, running times %s" % (len(got), rts))
        check(sim.cmd("repeat ms=250 running=advance") == "ok n=1", "repeat advance")
        s.drain()
        got = s.collect(timeout=2.6)
        rts = [W.parse_search_reply(d)["runningTime"] for d, _, _, _ in got]
        check(len(got) >= 4 and rts == sorted(rts) and rts[-1] - rts[0] >= 2,
              "advancing repeats: %d replies, running times %s" % (len(got), rts))
        check(sim.cmd("repeat ms=0") == "ok n=1", "repeat off")
        s.drain()
        check(not s.collect(timeout=0.7), "no repeats after repeat ms=0")
        check(sim.cmd("send") == "ok sent=1" and len(s.collect(want=1, timeout=3.0)) == 1, "send now")

        # add and remove devices at run time
        check(sim.cmd("add mac=02:4D:48:00:00:02 devName=second").startswith("ok index=1 devices=2"), "add")
        s.drain()
        s.search()
        macs = sorted(W.parse_search_reply(d)["mac"] for d, _, _, _ in s.collect(want=2, timeout=5.0))
        check(macs == ["02:4D:48:00:00:01", "02:4D:48:00:00:02"], "two devices answer: %s" % macs)
        check(sim.cmd("silent dev=02:4d:48:00:00:01") == "ok n=1", "silent by MAC")
        data, _, _, _ = one_reply(s, "one silent")
        check(W.parse_search_reply(data)["devName"] == "second", "the other one answers")
        check(sim.cmd("remove dev=#1") == "ok n=1 devices=1", "remove")
        check(sim.cmd("stats").startswith("ok devices=1 silent=1 "), "stats")
        check(sim.cmd("quit") == "ok", "quit")
        check(sim.wait_line("stopped") is not None and sim.proc.wait(10) == 0, "stopped")
        check(not os.path.exists(sim.ctl), "control socket removed")
    finally:
        sim.stop()


def test_many(devns, tmp, s):
    print("many devices")
    sim = Sim(devns, tmp, "many", "--count", "1000", "--spread-ms", "1000", "--seed", "7",
              "--mac", "02:AA:00:00:FF:F0", "--ip", "10.99.8.250", "--devName", "cam-{i}")
    try:
        s.drain()
        t0 = time.monotonic()
        s.search()
        got = s.collect(want=1001, timeout=20.0, quiet=3.0)
        check(sim.wait_line("sent 1000 replies", 20.0) is not None, "'sent 1000 replies'")
        parsed = [W.parse_search_reply(d) for d, _, _, _ in got]
        macs = {p["mac"] for p in parsed}
        check(len(got) == 1000 and len(macs) == 1000, "1000 replies, %d distinct MACs" % len(macs))
        by_name = {p["devName"]: p for p in parsed}
        p0, p9 = by_name.get("cam-0", {}), by_name.get("cam-999", {})
        check(p0.get("mac") == "02:AA:00:00:FF:F0" and p0.get("ip") == "10.99.8.250", "device 0: %s" % p0.get("mac"))
        check(p9.get("mac") == "02:AA:00:01:03:D7" and p9.get("ip") == "10.99.12.225", "device 999: %s %s"
              % (p9.get("mac"), p9.get("ip")))
        times = sorted(t for _, _, _, t in got)
        if times:
            check(times[-1] - times[0] > 0.3, "answers spread over %.2f s" % (times[-1] - t0))
        check(sim.cmd("spread ms=0") == "ok spread=0", "spread 0")
        check(sim.cmd("set dev=#500-999 silent=true") == "ok n=500", "silence a range")
        s.drain()
        s.search()
        got = s.collect(want=501, timeout=10.0, quiet=2.0)
        check(len(got) == 500, "burst of 500 replies (got %d)" % len(got))
    finally:
        sim.stop()


def test_spec(devns, tmp, s):
    print("JSON device profile")
    profile = {
        "defaults": {"productSeries": 0, "factoryName": "SpecFab", "running": "frozen"},
        "devices": [
            {"mac": "02:00:00:00:0A:01", "version": "0x10003", "devName": "old"},
            {"mac": "02:00:00:00:0A:02", "version": 65543, "model": "M" * 20, "productSeries": 5},
            {"mac": "02:00:00:00:0A:03", "version": "0x10008", "size": 140, "runningTime": 9},
        ],
    }
    path = os.path.join(tmp, "profile.json")
    with open(path, "w") as fh:
        json.dump(profile, fh)
    sim = Sim(devns, tmp, "profile", "--profile", path, "--dataPort", "4000")
    try:
        s.drain()
        s.search()
        got = {}
        for d, _, _, _ in s.collect(want=3, timeout=5.0):
            p = W.parse_search_reply(d)
            got[p["mac"]] = (len(d), p)
        a, b, c = (got.get("02:00:00:00:0A:0%d" % i, (0, {})) for i in (1, 2, 3))
        check(a[0] == 140 and a[1].get("version") == 0x10003 and a[1].get("devName") == "old"
              and a[1].get("dataPort") == 4000 and a[1].get("productSeries") == 0, "device 1 (0x10003)")
        check(b[0] == 240 and b[1].get("productSeries") == 5 and b[1].get("modelPrefix") == "M" * 16
              and b[1].get("modelSuffix") == "MMMM" and b[1].get("factoryName") == "SpecFab", "device 2 (0x10007)")
        check(c[0] == 140 and c[1].get("runningTime") == 9 and "factoryName" not in c[1], "device 3 (0x10008/140)")
        spec2 = [{"mac": "02:00:00:00:0B:01"}]
        with open(path, "w") as fh:
            json.dump(spec2, fh)
        check(sim.cmd("load %s" % path) == "ok devices=1", "load")
        data, _, _, _ = one_reply(s, "after load")
        check(W.parse_search_reply(data)["mac"] == "02:00:00:00:0B:01", "loaded device answers")
    finally:
        sim.stop()


def inner(devns, tmp):
    s = Searcher(LIB_IP)
    try:
        test_versions(devns, tmp, s)
        test_control(devns, tmp, s)
        test_spec(devns, tmp, s)
        test_many(devns, tmp, s)
    finally:
        s.close()
    print("%d failure(s)" % len(FAILS))
    return 1 if FAILS else 0


def run(*cmd):
    subprocess.run(cmd, check=True)


def outer():
    if os.geteuid() != 0:
        print("SKIP: needs root (network namespaces)")
        return 77
    prefix = "dvs%d" % os.getpid()
    lib, dev = prefix + "l", prefix + "d"
    made = []
    tmp = tempfile.mkdtemp(prefix="dvs")
    try:
        # refuses to answer outside a lab namespace
        r = subprocess.run([PY, SIM, "--ifaddr", "10.99.0.2"], capture_output=True, text=True, timeout=30)
        check(r.returncode == 2 and "refusing" in r.stderr, "refuses to run outside a lab namespace")
        for ns in (lib, dev):
            run("ip", "netns", "add", ns)
            made.append(ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "link", "add", prefix + "a", "netns", lib, "type", "veth", "peer", "name", prefix + "b",
            "netns", dev)
        run("ip", "-n", lib, "addr", "add", LIB_IP + "/24", "dev", prefix + "a")
        run("ip", "-n", dev, "addr", "add", DEV_IP + "/24", "dev", prefix + "b")
        run("ip", "-n", lib, "link", "set", prefix + "a", "up")
        run("ip", "-n", dev, "link", "set", prefix + "b", "up")
        r = subprocess.run(["ip", "netns", "exec", lib, PY, os.path.abspath(__file__), "--inner", dev, tmp])
        return r.returncode if not FAILS else 1
    finally:
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns])
        for name in os.listdir(tmp):
            os.unlink(os.path.join(tmp, name))
        os.rmdir(tmp)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2], sys.argv[3]))
    sys.exit(outer())
