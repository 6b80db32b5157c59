#!/usr/bin/python3
"""Self-test of foreign_devsim.py (hik, speco, dahua, uniview, topsee) in network namespaces.

    /usr/bin/python3 selftest_foreign.py        (as root; exit 0 pass, 1 fail, 77 skipped)

Namespaces "dvf<pid>l" (searcher, 10.99.0.1), "dvf<pid>d" (devices, 10.99.0.2 towards l and
10.99.9.2 towards x) and "dvf<pid>x" (another LAN, 10.99.9.1), joined by two veth pairs and
removed at the end; no namespace has a multicast or default route, so every send must name
its interface. The clients below build their probes and set-IP requests and read the answers
from the protocols' own wire descriptions (the searchers' reading rules), not with the
simulator's code.
"""

import base64
import hashlib
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from simtest_common import FAILS, PY, Proc, check, ns_cmd, section  # noqa: E402

SIM = os.path.join(HERE, "foreign_devsim.py")
LIB_IP, DEV_IP, DEV_IP2, X_IP = "10.99.0.1", "10.99.0.2", "10.99.9.2", "10.99.9.1"
IP_MULTICAST_ALL = getattr(socket, "IP_MULTICAST_ALL", 49)
IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)
IP_TTL = getattr(socket, "IP_TTL", 2)
PASSWORD = "s3cret"


# ---- client plumbing --------------------------------------------------------------------------

class Udp:
    """A client socket: bound where the searcher binds, joined to a group on LIB_IP if given."""

    def __init__(self, bind, group=None, bcast=False, ifaddr=LIB_IP):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
        s.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, 1)
        if bcast:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind(bind)
        if group:
            s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton(ifaddr))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        self.sock = s

    def send(self, data, dest):
        self.sock.sendto(data, dest)

    def collect(self, want=None, timeout=5.0, quiet=None, keep=None):
        """[(data, src, ttl)] kept by `keep`, until `want` came, `timeout` passed or `quiet` s passed."""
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
            self.sock.settimeout(left)
            try:
                data, anc, _, src = self.sock.recvmsg(65535, socket.CMSG_SPACE(4))
            except socket.timeout:
                break
            ttl = None
            for level, typ, cdata in anc:
                if level == socket.IPPROTO_IP and typ == IP_TTL:
                    ttl = struct.unpack("i", cdata[:4])[0]
            if keep is None or keep(data, src):
                got.append((data, src, ttl))
                last = time.monotonic()
        return got

    def drain(self):
        self.collect(timeout=0.5, quiet=0.2)

    def close(self):
        self.sock.close()


def http(port, request, timeout=5.0, host=DEV_IP):
    """One request on its own connection; the reply bytes up to the peer's close or the time-out."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(request if isinstance(request, bytes) else request.encode())
        out = b""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
    return out.decode("latin-1")


def status_of(reply):
    m = re.match(r"HTTP/1\.1 (\d+)", reply)
    return int(m.group(1)) if m else 0


def content_length_ok(reply):
    head, _, body = reply.partition("\r\n\r\n")
    m = re.search(r"(?im)^content-length:\s*(\d+)\s*$", head)
    return m is not None and int(m.group(1)) == len(body.encode("latin-1"))


def b64(text):
    return base64.b64encode(text.encode()).decode()


def guid_text():
    """A GUID as "%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X" (third group lower case)."""
    b = os.urandom(16)
    d1, d2, d3 = struct.unpack("<IHH", b[:8])
    return "%08X-%04X-%04x-" % (d1, d2, d3) + "%02X%02X-" % tuple(b[8:10]) + "%02X" * 6 % tuple(b[10:16])


class Sim:
    def __init__(self, devns, tmp, proto, *args):
        self.ctl = os.path.join(tmp, proto + ".sock")
        self.p = Proc(ns_cmd(devns, SIM, proto, "--ifaddr", DEV_IP, "--control", self.ctl) + list(args), self.ctl)

    def __getattr__(self, name):
        return getattr(self.p, name)


def write_spec(tmp, name, doc):
    path = os.path.join(tmp, name)
    with open(path, "w") as fh:
        json.dump(doc, fh)
    return path


class XCapture:
    """A receiver in the other LAN's namespace: nothing the device sends may reach it."""

    def __init__(self, xns, kind, addr, port):
        self.p = Proc(["ip", "netns", "exec", xns, PY, os.path.abspath(__file__), "--capture", kind, addr,
                       str(port), X_IP], ready="listening")

    def count(self):
        self.p.proc.terminate()
        line = self.p.wait_line("captured", 15)
        self.p.stop()
        return int(line.split()[1]) if line else -1


def capture_main(kind, addr, port, ifaddr):
    """Runs in the x namespace: counts datagrams on the group or broadcast port until SIGTERM."""
    import signal
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if kind == "group":
        s.bind((addr, port))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(addr) + socket.inet_aton(ifaddr))
    else:
        s.bind(("", port))
    done = []
    signal.signal(signal.SIGTERM, lambda *_: done.append(1))
    s.settimeout(0.1)
    print("listening", flush=True)
    n = 0
    deadline = time.monotonic() + 60
    while not done and time.monotonic() < deadline:
        try:
            s.recvfrom(65535)
            n += 1
        except (socket.timeout, InterruptedError):
            pass
    print("captured %d" % n, flush=True)
    return 0


# ---- Hikvision ----------------------------------------------------------------------------------

HIK_GROUP, HIK_PORT = "239.255.255.250", 37020


def hik_probe(uuid_text):
    return ('<?xml version="1.0" encoding="utf-8"?><Probe><Uuid>%s</Uuid><Types>inquiry</Types></Probe>'
            % uuid_text).encode()


def marker(text, name):
    """The text after the first "name" up to the next "<" (None when the marker is missing)."""
    i = text.find(name)
    if i < 0:
        return None
    j = text.find("<", i + len(name))
    return text[i + len(name):j if j >= 0 else len(text)]


def hik_record(data):
    """The searcher's reading of an answer: None when a required marker or value is missing."""
    text = data.split(b"\0", 1)[0].decode("utf-8", "replace")
    mac, ip, port, cmd = (marker(text, m) for m in ("MAC>", "IPv4Address>", "HttpPort>", "CommandPort>"))
    if not mac or not ip or not port or cmd is None or not cmd.strip():
        return None
    desc = marker(text, "DeviceDescription>")
    return {"key": mac.replace("-", ""), "mac": mac, "ip": ip, "port": int(port),
            "model": desc if desc is not None else "", "hasModel": desc is not None,
            "uuid": marker(text, "<Uuid>"), "mask": marker(text, "IPv4SubnetMask>"),
            "dhcp": marker(text, "<DHCP>")}


def hik_setip_request(user, password, old_ip, port, ip, mask, dhcp=False):
    body = ('<IPAddress version="1.0" xmlns="http://www.sim.invalid/ver10/XMLSchema">'
            "\t\t<ipVersion>v4</ipVersion> \t\t<addressingType>%s</addressingType> \t\t<ipAddress>%s</ipAddress>"
            " \t\t<subnetMask>%s</subnetMask> \t</IPAddress>" % ("dynamic" if dhcp else "static", ip, mask))
    return ("PUT /Network/interfaces/1/ipAddress HTTP/1.1\r\nAuthorization: Basic %s\r\nUser-Agent: Pellmar\r\n"
            "Host: %s:%u\r\nContent-Length: %u\r\n\r\n%s" % (b64(user + ":" + password), old_ip, port, len(body), body))


def hik_reboot_request(user, password, old_ip, port):
    return ("PUT /ISAPI/System/reboot HTTP/1.1\r\nAuthorization: Basic %s\r\nUser-Agent: Pellmar\r\n"
            "Host: %s:%u\r\nContent-Length: 0\r\n\r\n" % (b64(user + ":" + password), old_ip, port))


def test_hik(devns, tmp, xns):
    section("hik: multicast XML probe, HTTP PUT set-IP and reboot")
    profile = write_spec(tmp, "hik.json", {"defaults": {"password": PASSWORD}, "devices": [
        {"mac": "44-19-B6-01-02-03", "model": "DS-SIM-A", "serial": "SN0001"},
        {"mac": "44-19-b6-0a-0b-0c", "ip": "10.99.0.3", "httpPort": 8080, "model": "DS-SIM-B",
         "omit": "DeviceDescription"}]})
    sim = Sim(devns, tmp, "hik", "--profile", profile)
    c = Udp(("", HIK_PORT), group=HIK_GROUP)

    def probe(want, quiet=0.8):
        u = guid_text()
        c.send(hik_probe(u), (HIK_GROUP, HIK_PORT))
        got = c.collect(want=want, timeout=5, quiet=quiet, keep=lambda d, s: b"<ProbeMatch>" in d)
        return u, got

    try:
        x = XCapture(xns, "group", HIK_GROUP, HIK_PORT)
        u, got = probe(None)
        check(re.fullmatch(r"[0-9A-F]{8}-[0-9A-F]{4}-[0-9a-f]{4}-[0-9A-F]{4}-[0-9A-F]{12}", u) is not None,
              "the client's Uuid has the probe's form")
        check(len(got) == 2, "two devices give two answers (%d)" % len(got))
        recs = {r["key"]: r for r in (hik_record(d) for d, _, _ in got) if r}
        a, b = recs.get("4419B6010203"), recs.get("4419b60a0b0c")
        check(a is not None and b is not None, "keys 4419B6010203 and 4419b60a0b0c: the MAC keeps its case (%s)"
              % sorted(recs))
        check(all(hik_record(d)["uuid"] == u for d, _, _ in got), "each answer echoes the probe's Uuid")
        check(all(ttl == 1 and s[0] == DEV_IP for _, s, ttl in got), "answers come from %s with TTL 1" % DEV_IP)
        if a and b:
            check(a["mac"] == "44-19-B6-01-02-03" and a["ip"] == DEV_IP and a["port"] == 80
                  and a["model"] == "DS-SIM-A", "device A: MAC text, IPv4Address, HttpPort, DeviceDescription")
            check(not b["hasModel"] and b["ip"] == "10.99.0.3" and b["port"] == 8080,
                  "device B: no DeviceDescription (omit), ip 10.99.0.3, HttpPort 8080")
        check(sim.wait_line("probe from %s:%d" % (LIB_IP, HIK_PORT), 5) is not None, "line 'probe from 10.99.0.1:37020'")
        check(sim.wait_line("sent 2 answers to %s:%d" % (HIK_GROUP, HIK_PORT), 5) is not None,
              "line 'sent 2 answers to the group'")
        check(x.count() == 0, "nothing reaches the group on the device's other interface")

        c.send(b'<?xml version="1.0"?><Probe><Uuid>x</Uuid><Types>other</Types></Probe>', (HIK_GROUP, HIK_PORT))
        check(sim.wait_line("ignored from %s" % LIB_IP, 5) is not None and not c.collect(
            timeout=1, keep=lambda d, s: b"<ProbeMatch>" in d), "a probe of another type is ignored")
        c.drain()

        check(sim.cmd("silent dev=44:19:b6:0a:0b:0c") == "ok n=1", "silent by MAC (any notation)")
        _, got = probe(None)
        check(len(got) == 1 and hik_record(got[0][0])["key"] == "4419B6010203", "a silent device does not answer")
        check(sim.cmd("resume dev=#1") == "ok n=1", "resume")
        _, got = probe(2)
        check(len(got) == 2, "both answer again")
        r = sim.cmd("add mac=44:19:B6:00:00:09 ip=10.99.0.9 httpPort=8090")
        _, got = probe(None)
        check(r == "ok index=2 devices=3" and len(got) == 3, "add plays a third device (%s, %d)" % (r, len(got)))
        check(sim.cmd("remove dev=#2") == "ok n=1 devices=2", "remove")
        c.drain()
        check(sim.cmd("send dev=#0") == "ok sent=1", "send: one answer unprompted")
        got = c.collect(want=1, timeout=3, keep=lambda d, s: b"<ProbeMatch>" in d)
        check(len(got) == 1 and hik_record(got[0][0])["key"] == "4419B6010203", "the unprompted answer arrives")

        # set IP: the address request, then the reboot that makes it take effect
        reply = http(80, hik_setip_request("admin", "wrong", DEV_IP, 80, "10.99.0.50", "255.255.0.0"))
        check(status_of(reply) == 401 and "WWW-Authenticate: Basic" in reply, "wrong password: 401 with a Basic challenge")
        line = sim.wait_line("setip ", 5)
        check(line is not None and line.startswith("setip denied mac=44-19-B6-01-02-03 reason=credential"),
              "line 'setip denied ... reason=credential' (%s)" % line)
        check(PASSWORD not in " ".join(sim.log) and "wrong" not in " ".join(sim.log), "no password in the output")
        noauth = "PUT /Network/interfaces/1/ipAddress HTTP/1.1\r\nHost: %s\r\nContent-Length: 0\r\n\r\n" % DEV_IP
        check(status_of(http(80, noauth)) == 401, "no credential: 401")
        reply = http(80, hik_setip_request("admin", PASSWORD, DEV_IP, 80, "10.99.0.50", "255.255.0.0"))
        check(status_of(reply) == 200 and content_length_ok(reply), "right password: 200 with a whole Content-Length body")
        line = sim.wait_line("setip ok", 5)
        check(line is not None and "ip=10.99.0.50 mask=255.255.0.0 addressing=static applied=at-reboot" in line,
              "line 'setip ok ... applied=at-reboot' (%s)" % line)
        _, got = probe(2)
        recs = {r["key"]: r for r in (hik_record(d) for d, _, _ in got) if r}
        check(recs.get("4419B6010203", {}).get("ip") == DEV_IP, "before the reboot the answer keeps the old address")
        check(status_of(http(80, hik_reboot_request("admin", "bad", DEV_IP, 80))) == 401, "reboot with a wrong password: 401")
        reply = http(80, hik_reboot_request("admin", PASSWORD, DEV_IP, 80))
        check(status_of(reply) == 200, "reboot: 200")
        check(sim.wait_line("reboot ok mac=44-19-B6-01-02-03 applied ip=10.99.0.50 mask=255.255.0.0", 5) is not None,
              "line 'reboot ok ... applied'")
        _, got = probe(2)
        recs = {r["key"]: r for r in (hik_record(d) for d, _, _ in got) if r}
        a = recs.get("4419B6010203", {})
        check(a.get("ip") == "10.99.0.50" and a.get("mask") == "255.255.0.0", "the next answer carries the new address")
        # the device keeps its namespace address, so the only device on port 80 still takes requests
        check(sim.cmd("set dev=#0 applyOn=put") == "ok n=1", "set applyOn=put")
        reply = http(80, hik_setip_request("admin", PASSWORD, DEV_IP, 80, "10.99.0.2", "255.255.255.0", dhcp=True))
        check(status_of(reply) == 200 and sim.wait_line("setip ok", 5) is not None, "addressing dynamic: 200")
        dev0 = sim.get_json("get dev=#0")
        check(dev0 and dev0["dhcp"] is True and dev0["ip"] == DEV_IP and "password" not in dev0,
              "get: dhcp on, ip back, no password (%s)" % dev0)
        check(sim.cmd("set dev=#0 httpReply=silent") == "ok n=1", "set httpReply=silent")
        t0 = time.monotonic()
        reply = http(80, hik_setip_request("admin", PASSWORD, DEV_IP, 80, "10.99.0.2", "255.255.255.0"), timeout=1.0)
        check(reply == "" and time.monotonic() - t0 >= 0.9, "httpReply=silent: no reply within the client's time-out")
        check(sim.cmd("set dev=#0 httpReply=close httpStatus=500") == "ok n=1", "set httpStatus=500")
        check(status_of(http(80, hik_reboot_request("admin", PASSWORD, DEV_IP, 80))) == 500, "a forced status")
        check(sim.cmd("set dev=#0 httpPort=99999").startswith("err httpPort"), "a bad value is refused")
        check(sim.get_json("get dev=#0")["httpPort"] == 80, "and changes nothing")
        check(sim.cmd("set password=other") == "ok n=2", "set password")
        sim.pending(0.5)
        check(any(ln.startswith("ctl set") and "password=***" in ln for ln in sim.log)
              and not any("other" in ln for ln in sim.log), "a password set through the control channel is masked")
        r = subprocess.run([PY, SIM, "ctl", sim.ctl, "get", "dev=#1"], capture_output=True, text=True, timeout=30)
        check(r.returncode == 0 and r.stdout.startswith("ok {") and '"httpPort": 8080' in r.stdout,
              "'foreign_devsim.py ctl PATH get dev=#1'")
        check(sim.cmd("set dev=#1 delayMs=600") == "ok n=1", "set delayMs=600")
        t0 = time.monotonic()
        c.send(hik_probe(guid_text()), (HIK_GROUP, HIK_PORT))
        got = c.collect(want=2, timeout=5, keep=lambda d, s: b"<ProbeMatch>" in d)
        late = time.monotonic() - t0
        check(len(got) == 2 and hik_record(got[1][0])["key"] == "4419b60a0b0c" and late >= 0.55,
              "the delayed device answers last, after its delay (%.2f s)" % late)
        st = sim.cmd("stats")
        check(st.startswith("ok devices=2 silent=0 probes=") and "reply=group" in st, "stats (%s)" % st)
    finally:
        c.close()
        err = sim.stop()
    check(sim.wait_line("stopped", 5) is not None or "stopped" in sim.log, "SIGTERM: line 'stopped'")
    check(sim.proc.returncode == 0, "exit status 0 after SIGTERM (%s %s)" % (sim.proc.returncode, err.strip()))


# ---- Speco --------------------------------------------------------------------------------------

SPECO_PORT = 65534


def speco_probe():
    b = bytearray(48)
    b[0:15] = b"iCanIPinstaller"
    b[17], b[20], b[21] = 3, 0x30, 1
    return bytes(b)


def speco_record(data):
    if len(data) < 68:
        return None
    buf = data + bytes(max(0, 74 - len(data)))
    return {"key": ":".join("%02X" % x for x in buf[26:32]), "ip": "%d.%d.%d.%d" % tuple(buf[32:36]),
            "model": buf[60:68].split(b"\0", 1)[0].decode("latin-1"), "port": buf[73]}


def speco_setip_request(user, password, old_ip, ip, mask, dhcp):
    path = "config.cgi?mode=set&IP_Address=%s&Subnet_Mask=%s&Network_Mode=%d" % (ip, mask, 4 if dhcp else 1)
    return ("GET /%s HTTP/1.1\r\nContent-Type: application/soap+xml; charset=utf-8\r\nUser-Agent: Pellmar\r\n"
            "Authorization: Basic %s\r\nHost: %s\r\n\r\n" % (path, b64(user + ":" + password), old_ip))


def test_speco(devns, tmp, xns):
    section("speco: 48-byte broadcast search, binary answer, HTTP GET set-IP")
    sim = Sim(devns, tmp, "speco", "--mac", "00:1a:2b:3c:4d:5e", "--model", "ABCDEFGH", "--httpPort", "200",
              "--password", PASSWORD)
    rx = Udp(("", SPECO_PORT), bcast=True)
    tx = Udp((LIB_IP, SPECO_PORT), bcast=True)

    def search():
        tx.send(speco_probe(), ("255.255.255.255", SPECO_PORT))
        return rx.collect(want=1, timeout=5, keep=lambda d, s: s[0] != LIB_IP)

    try:
        check(len(speco_probe()) == 48, "the client's search datagram is 48 bytes")
        x = XCapture(xns, "bcast", "", SPECO_PORT)
        got = search()
        rec = speco_record(got[0][0]) if got else None
        check(rec == {"key": "00:1A:2B:3C:4D:5E", "ip": DEV_IP, "model": "ABCDEFGH", "port": 200},
              "answer: MAC 26..31, IPv4 32..35, 8-byte model without NUL, port byte 73 (%s)" % rec)
        check(bool(got) and got[0][2] == 1 and got[0][1][0] == DEV_IP, "the broadcast answer has TTL 1")
        check(x.count() == 0, "the broadcast does not leave through the device's other interface")
        check(sim.wait_line("probe from %s:%d len=48" % (LIB_IP, SPECO_PORT), 5) is not None, "line 'probe from ...'")
        bad = bytearray(speco_probe())
        bad[17] = 9
        tx.send(bytes(bad), ("255.255.255.255", SPECO_PORT))
        check(sim.wait_line("ignored from %s" % LIB_IP, 5) is not None, "byte 17 other than 3 is ignored")
        rx.drain()
        for size in (67, 68):
            sim.cmd("set size=%d" % size)
            got = search()
            ok = bool(got) and len(got[0][0]) == size
            if size == 68:
                ok = ok and speco_record(got[0][0])["port"] == 0
            check(ok, "size=%d gives a %d-byte answer%s" % (size, size, " (port byte not sent)" if size == 68 else ""))
        sim.cmd("set size=128")
        check(sim.cmd("set httpPort=300").startswith("err httpPort"), "an HTTP port above 255 is refused")

        reply = http(200, speco_setip_request("admin", "nope", DEV_IP, "10.99.0.60", "255.255.255.0", False))
        check(status_of(reply) == 401 and sim.wait_line("setip denied mac=00:1a:2b:3c:4d:5e reason=credential", 5),
              "wrong password: 401, 'setip denied'")
        reply = http(200, speco_setip_request("admin", PASSWORD, DEV_IP, "10.99.0.60", "255.255.255.0", False))
        check(status_of(reply) == 200, "right password: 200")
        line = sim.wait_line("setip ok", 5)
        check(line is not None and "ip=10.99.0.60 mask=255.255.255.0 mode=1" in line, "line 'setip ok ...' (%s)" % line)
        got = search()
        check(bool(got) and speco_record(got[0][0])["ip"] == "10.99.0.60", "the next answer carries 10.99.0.60")
        reply = http(200, speco_setip_request("admin", PASSWORD, DEV_IP, "10.99.0.61", "255.255.255.0", True))
        check(status_of(reply) == 200 and sim.get_json("get")["dhcp"] is True, "Network_Mode=4 turns DHCP on")
        bad = "GET /config.cgi?mode=set&IP_Address=x&Subnet_Mask=255.0.0.0&Network_Mode=1 HTTP/1.1\r\n" \
              "Authorization: Basic %s\r\n\r\n" % b64("admin:" + PASSWORD)
        check(status_of(http(200, bad)) == 400, "a bad address: 400")

        # the HTTP reply modes, on the set-IP request
        req = speco_setip_request("admin", PASSWORD, DEV_IP, "10.99.0.61", "255.255.255.0", False)
        sim.cmd("set httpReply=nolength")
        t0 = time.monotonic()
        reply = http(200, req, timeout=4)
        check(status_of(reply) == 200 and "content-length" not in reply.lower() and time.monotonic() - t0 < 3,
              "httpReply=nolength: no Content-Length, the device closes")
        sim.cmd("set httpReply=nolength-open")
        t0 = time.monotonic()
        reply = http(200, req, timeout=1.0)
        check(status_of(reply) == 200 and "content-length" not in reply.lower() and time.monotonic() - t0 >= 0.9,
              "httpReply=nolength-open: the reply comes, the connection stays open")
        sim.cmd("set httpReply=keepalive httpDelayMs=400")
        t0 = time.monotonic()
        with socket.create_connection((DEV_IP, 200), timeout=5) as s:
            s.sendall((req + req).encode())
            out = b""
            while out.count(b"HTTP/1.1 200") < 2 or not out.endswith(b"OK\r\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        check(out.count(b"HTTP/1.1 200") == 2 and out.count(b"Content-Length: 4") == 2 and time.monotonic() - t0 >= 0.8,
              "httpReply=keepalive: two requests on one connection, each after httpDelayMs")
        sim.cmd("set httpReply=close httpDelayMs=0")
    finally:
        rx.close()
        tx.close()
        sim.stop()


# ---- Dahua --------------------------------------------------------------------------------------

DH_GROUP, DH_PORT = "239.255.255.251", 37810
DH_BODY = b'{ "method" : "DHDiscover.search", "params" : { "mac" : "" } }\n'


def dh_probe(body=DH_BODY):
    return struct.pack("<I4s8xQQ", 32, b"DHIP", len(body), len(body)) + body


def json_value(text, key):
    """The quoted value after key and its colon (the searcher's reading); None when absent or empty."""
    p = text.find(key)
    if p < 0:
        return None
    c = text.find(":", p + len(key))
    if c < 0:
        return None
    q1 = text.find('"', c + 1)
    q2 = text.find('"', q1 + 1) if q1 >= 0 else -1
    if q1 < 0 or q2 < 0 or q2 == q1 + 1:
        return None
    return text[q1 + 1:q2]


def dh_record(data):
    if len(data) <= 32 or struct.unpack_from("<I", data)[0] != 32 or data[4:8] != b"DHIP":
        return None
    body = data[32:].decode("utf-8", "replace")
    a = body.find('"IPv4Address"')
    e = body.find("}", a) if a >= 0 else -1
    if a < 0 or e < 0:
        return None
    rec = {"ip": json_value(body[a:e], '"IPAddress"'), "mask": json_value(body[a:e], '"SubnetMask"'),
           "mac": json_value(body, "mac"), "model": json_value(body, "DeviceType"), "port": 0}
    h = body.find('"HttpPort"')
    if h >= 0:
        c = body.find(":", h + 10)
        m = body.find(",", c) if c >= 0 else -1
        if c >= 0 and m >= 0:
            rec["port"] = int(re.sub(r"[: ]", "", body[c + 1:m]) or 0)
    return rec


DH_CGI = "/cgi-bin/configManager.cgi?action=setConfig&Network.%s.DefaultGateway=%s&Network.%s.DhcpEnable=%s" \
         "&Network.%s.IPAddress=%s&Network.%s.SubnetMask=%s"


def dh_path(ip, mask, gw, dhcp="false"):
    return DH_CGI % ("eth0", gw, "eth0", dhcp, "eth0", ip, "eth0", mask)


def dh_plain(path, host):
    return ("GET %s HTTP/1.1\r\nAccept: */*\r\nAccept-Language: zh-CN\r\nUser-Agent:ORX\r\nAccept-Encoding: gzip, "
            "deflate\r\nHost: %s\r\nConnection: Keep-Alive\r\n\r\n" % (path, host))


def dh_basic(path, host, user, password):
    return ("GET %s HTTP/1.1\r\nAccept: */*\r\nAccept-Language: zh-CN\r\nUser-Agent: ORX\r\nAccept-Encoding: gzip, "
            "deflate\r\nHost: %s\r\nAuthorization:  Basic %s\r\nConnection: Keep-Alive\r\n\r\n"
            % (path, host, b64(user + ":" + password)))


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest_response(user, password, realm, nonce, nc, cnonce, qop, method, uri):
    ha1 = md5("%s:%s:%s" % (user, realm, password))
    return md5("%s:%s:%s:%s:%s:%s" % (ha1, nonce, nc, cnonce, qop, md5("%s:%s" % (method, uri))))


def challenge_param(reply, key):
    """The value one character after key's "=" up to the next quotation mark (the searcher's reading)."""
    i = reply.find(key)
    if i < 0:
        return None
    start = i + len(key) + 1
    j = reply.find('"', start)
    return reply[start:j] if j >= 0 else ""


def dh_digest(path, host, user, password, reply):
    realm, qop, nonce, opaque = (challenge_param(reply, k) for k in ("realm=", "qop=", "nonce=", "opaque="))
    resp = digest_response(user, password, realm, nonce, "00000001", nonce, qop, "GET", path)
    return ('GET %s HTTP/1.1\r\nAccept: */*\r\nAccept-Language: zh-CN\r\nUser-Agent: ORX\r\nAccept-Encoding: gzip, '
            'deflate\r\nHost: %s\r\nAuthorization: Digest username="%s",realm="%s",nonce="%s",uri="%s",'
            'algorithm="MD5",cnonce="%s",nc=%s,qop="%s",response="%s",opaque="%s"\r\nConnection: Close\r\n\r\n'
            % (path, host, user, realm, nonce, path, nonce, "00000001", qop, resp, opaque))


def dh_success(reply):
    i = reply.find("200 OK")
    return i >= 0 and reply.find("OK", i + 7) >= 0


def test_dahua(devns, tmp, xns):
    section("dahua: DHIP multicast discovery, configManager.cgi set-IP with Digest or Basic")
    # the known vector of the lab notes (apache's answer), computed by this client's Digest code
    check(digest_response("admin", "s3cret", "Login to CAM0001", "PYoQPYVjBgA=9f47b34de05f9c0c", "00000001",
                          "MWI0MGE0Nzg3ZjI5YjJiMTYyN2UyODJhZjQxNTNlOTE=", "auth", "GET", "/digest/index.txt")
          == "3181af5ae6b67e97808c1cc75c969a08", "the client's Digest response matches the known vector")
    profile = write_spec(tmp, "dahua.json", {"defaults": {"password": PASSWORD, "model": "DH-SIM"}, "devices": [
        {"mac": "00:11:22:aa:BB:cc"}, {"mac": "00:11:22:00:00:02", "ip": "10.99.0.4", "httpPort": 8081}]})
    sim = Sim(devns, tmp, "dahua", "--profile", profile)
    c = Udp(("", DH_PORT), group=DH_GROUP)
    probe = dh_probe()

    def search(want, body=DH_BODY, quiet=0.8):
        c.send(dh_probe(body), (DH_GROUP, DH_PORT))
        return c.collect(want=want, timeout=5, quiet=quiet, keep=lambda d, s: s[0] != LIB_IP)

    try:
        check(len(probe) == 94 and probe[:4] == b"\x20\0\0\0" and probe[16] == 0x3E and probe[24] == 0x3E,
              "the client's probe is the 94-byte DHIP datagram")
        x = XCapture(xns, "group", DH_GROUP, DH_PORT)
        got = search(None)
        check(len(got) == 2, "two devices answer (%d)" % len(got))
        recs = {r["mac"]: r for r in (dh_record(d) for d, _, _ in got) if r}
        a = recs.get("00:11:22:aa:BB:cc")
        check(a == {"ip": DEV_IP, "mask": "255.255.255.0", "mac": "00:11:22:aa:BB:cc", "model": "DH-SIM", "port": 80},
              "answer read the searcher's way: IPAddress, mac (case kept), HttpPort, DeviceType (%s)" % a)
        hdr_ok = all(struct.unpack_from("<I4s8sQQ", d) == (32, b"DHIP", bytes(8), len(d) - 32, len(d) - 32)
                     for d, _, _ in got)
        check(hdr_ok, "DHIP header: 32, magic, zero, body length twice")
        check(all(json.loads(d[32:])["params"]["deviceInfo"]["IPv4Address"]["IPAddress"] for d, _, _ in got),
              "the body is JSON")
        check(all(ttl == 1 for _, _, ttl in got), "TTL 1")
        check(x.count() == 0, "nothing reaches the group on the device's other interface")
        got = search(None, b'{ "method" : "DHDiscover.search", "params" : { "mac" : "00:11:22:00:00:02" } }\n')
        check(len(got) == 1 and dh_record(got[0][0])["ip"] == "10.99.0.4", "a probe naming a MAC gets that device only")

        host = DEV_IP
        path = dh_path("10.99.0.70", "255.255.0.0", "10.99.0.1")
        check(path == "/cgi-bin/configManager.cgi?action=setConfig&Network.eth0.DefaultGateway=10.99.0.1&Network.eth0."
              "DhcpEnable=false&Network.eth0.IPAddress=10.99.0.70&Network.eth0.SubnetMask=255.255.0.0", "the CGI path")
        first = http(80, dh_plain(path, host))
        check(status_of(first) == 401 and "Unauthorized" in first and all(
            challenge_param(first, k) for k in ("realm=", "qop=", "nonce=", "opaque=")) and "Basic" not in first,
            "plain request: 401 Unauthorized with a Digest challenge (realm, qop, nonce, opaque)")
        check(challenge_param(first, "qop=") == "auth", "qop auth")
        bad = http(80, dh_digest(path, host, "admin", "wrong", first))
        check(status_of(bad) == 401 and not dh_success(bad), "Digest with a wrong password: 401")
        check(sim.wait_line("setip denied mac=00:11:22:aa:BB:cc auth=digest reason=credential", 5) is not None,
              "line 'setip denied ... auth=digest reason=credential'")
        second = http(80, dh_digest(path, host, "admin", PASSWORD, first))
        check(dh_success(second), "Digest with cnonce = nonce, nc 00000001: 200 OK and OK")
        line = sim.wait_line("setip ok", 5)
        check(line is not None and "auth=digest ip=10.99.0.70 mask=255.255.0.0 gateway=10.99.0.1 dhcp=false" in line,
              "line 'setip ok ...' (%s)" % line)
        got = search(2)
        recs = {r["mac"]: r for r in (dh_record(d) for d, _, _ in got) if r}
        check(recs.get("00:11:22:aa:BB:cc", {}).get("ip") == "10.99.0.70", "the next answer carries 10.99.0.70")
        replay = http(80, dh_digest(path.replace("10.99.0.70", "10.99.0.71"), host, "admin", PASSWORD,
                                    first.replace(challenge_param(first, "nonce="), "0" * 32)))
        check(status_of(replay) == 401, "a nonce the device never issued: 401")

        check(sim.cmd("set dev=#0 auth=basic") == "ok n=1", "set auth=basic")
        first = http(80, dh_plain(path, host))
        check(status_of(first) == 401 and "Basic" in first and "Digest" not in first, "Basic challenge only")
        check(dh_success(http(80, dh_basic(dh_path(DEV_IP, "255.255.255.0", "0.0.0.0"), host, "admin", PASSWORD))),
              "Basic ('Authorization:  Basic' with two blanks): 200 OK")
        check(sim.wait_line("setip ok mac=00:11:22:aa:BB:cc auth=basic ip=%s" % DEV_IP, 5) is not None, "'setip ok auth=basic'")
        check(sim.cmd("set dev=#0 auth=both denyStyle=invalid-authority") == "ok n=1", "set auth=both, invalid-authority")
        first = http(80, dh_plain(path, host))
        check(first.find("Digest") >= 0 and first.find("Basic") >= 0, "auth=both offers Digest and Basic")
        deny = http(80, dh_basic(path, host, "admin", "wrong"))
        check("200 OK" in deny and "Invalid Authority" in deny and not dh_success(deny),
              "a wrong credential: 200 OK with Invalid Authority and no later OK")
        check(dh_success(http(80, dh_digest(dh_path(DEV_IP, "255.255.255.0", "0.0.0.0"), host, "admin", PASSWORD,
                                            first))), "auth=both takes Digest")
        check(sim.cmd("set dev=#0 auth=digest digestOpaque=false") == "ok n=1", "set digestOpaque=false")
        first = http(80, dh_plain(path, host))
        check(status_of(first) == 401 and "opaque=" not in first and "nonce=" in first, "a challenge without opaque")
        check(sim.cmd("set dev=#0 auth=none") == "ok n=1", "set auth=none")
        check(dh_success(http(80, dh_plain(dh_path(DEV_IP, "255.255.255.0", "0.0.0.0", "true"), host))),
              "auth=none: the plain request is taken")
        check(sim.get_json("get dev=#0")["dhcp"] is True, "DhcpEnable=true turns DHCP on")
        check(status_of(http(80, dh_plain("/cgi-bin/configManager.cgi?action=setConfig&Network.eth0.IPAddress=x", host)))
              == 400, "a bad address: 400")
        check(status_of(http(8081, dh_plain(path, host))) == 401,
              "the second device answers on its own port 8081 (via=port)")
        sim.pending(0.5)
        check(any("mac=00:11:22:00:00:02 via=port" in ln for ln in sim.log), "the line names via=port")
    finally:
        c.close()
        sim.stop()


# ---- Uniview ------------------------------------------------------------------------------------

UNV_PORT, UNV_SRC = 3702, 34567
UNV_NS = ('xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" '
          'xmlns:SOAP-ENC="http://www.w3.org/2003/05/soap-encoding" '
          'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
          'xmlns:xop="http://www.w3.org/2004/08/xop/include" '
          'xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
          'xmlns:tns="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
          'xmlns:dn="http://www.onvif.org/ver10/network/wsdl" xmlns:wsa5="http://www.w3.org/2005/08/addressing"')


def unv_probe(mid, body="UniviewProbe"):
    return ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope %s><SOAP-ENV:Header>'
            '<wsa:MessageID>%s</wsa:MessageID><wsa:To SOAP-ENV:mustUnderstand="true">'
            'urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To><wsa:Action SOAP-ENV:mustUnderstand="true">'
            'http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action></SOAP-ENV:Header><SOAP-ENV:Body>'
            '<tns:%s><tns:Types>dn:NetworkVideoTransmitter</tns:Types></tns:%s></SOAP-ENV:Body>'
            '</SOAP-ENV:Envelope>' % (UNV_NS, mid, body, body)).encode()


def unv_record(data):
    text = data.split(b"\0", 1)[0].decode("utf-8", "replace")
    if "UniviewProbeMatches" not in text:
        return None
    rec = {"model": "", "key": ""}
    scopes = marker(text, "Scopes>")
    for item in (scopes or "").split(" "):
        for prefix, field in (("hardware/", "model"), ("macaddr/", "key")):
            i = item.find(prefix)
            if i >= 0:
                value = re.match(r"\S*", item[i + len(prefix):]).group(0)
                if value:
                    rec[field] = value
    xaddrs = marker(text, "XAddrs>")
    if not xaddrs:
        return None
    m = re.match(r"http://([0-9.]+)(?::(\d+))?", xaddrs)
    rec["ip"] = m.group(1) if m else None
    rec["port"] = int(m.group(2)) if m and m.group(2) else 80
    rec["relates"] = marker(text, "RelatesTo>")
    return rec


def test_uniview(devns, tmp, xns):
    section("uniview: broadcast UniviewProbe, UniviewProbeMatches to the sender")
    sim = Sim(devns, tmp, "uniview", "--mac", "02:55:56:0A:0B:0C", "--model", "IPC-SIM-1", "--httpPort", "8080")
    c = Udp((LIB_IP, UNV_SRC), bcast=True)

    def probe(body="UniviewProbe", want=1):
        mid = "urn:uuid:" + guid_text()
        c.send(unv_probe(mid, body), ("255.255.255.255", UNV_PORT))
        return mid, c.collect(want=want, timeout=3 if want else 1.5, keep=lambda d, s: s[0] != LIB_IP)

    try:
        mid, got = probe()
        rec = unv_record(got[0][0]) if got else None
        check(rec is not None and rec["relates"] == mid, "an answer to the sender, RelatesTo = the MessageID")
        check(rec is not None and rec["model"] == "IPC-SIM-1" and rec["key"] == "02:55:56:0A:0B:0C"
              and rec["ip"] == DEV_IP and rec["port"] == 8080,
              "Scopes hardware/ and macaddr/ (the last scope), XAddrs address and port (%s)" % rec)
        check(bool(got) and got[0][2] == 1 and got[0][1][0] == DEV_IP, "TTL 1 from the device's address")
        check(sim.wait_line("probe from %s:%d" % (LIB_IP, UNV_SRC), 5) is not None, "line 'probe from ...'")
        check(sim.cmd("set httpPort=80") == "ok n=1", "set httpPort=80")
        _, got = probe()
        check(bool(got) and "http://%s/onvif" % DEV_IP in got[0][0].decode() and unv_record(got[0][0])["port"] == 80,
              "XAddrs without a port reads as port 80")
        _, got = probe("Probe", want=None)
        check(not got and sim.wait_line("ignored from", 5) is not None, "a plain WS-Discovery Probe is ignored")
        check(sim.cmd("reply to=bcast") == "ok reply=bcast", "reply to=bcast")
        rx = Udp(("", UNV_SRC), bcast=True)
        try:
            c.send(unv_probe("urn:uuid:" + guid_text()), ("255.255.255.255", UNV_PORT))
            got = rx.collect(want=1, timeout=3, keep=lambda d, s: b"UniviewProbeMatches" in d)
            check(len(got) == 1, "with reply to=bcast the answer is a broadcast to the sender's port")
        finally:
            rx.close()
    finally:
        c.close()
        sim.stop()


# ---- Topsee -------------------------------------------------------------------------------------

TS_PORT, TS_SEARCH, TS_SETIP = 3001, 35678, 35679
TS_HEAD = ['<?xml version="1.0" encoding="GB2312" ?>', "<XML_TOPSEE>", "<MESSAGE_HEADER",
           'Msg_type="SYSTEM_SEARCHIPC_MESSAGE"', 'Msg_code="%d"', 'Msg_flag="0"', "/>", "<MESSAGE_BODY>"]


def ts_search():
    return "\n".join(TS_HEAD + ["</MESSAGE_BODY>", "</XML_TOPSEE>"]).replace("%d", "1").encode()


def ts_setip(serial, key, dhcp, ip, mask, gw):
    mac = ":".join(key[i:i + 2] for i in range(0, len(key), 2))
    body = ["<IPC_SERIALNUMBER", 'SerialNumber="%s"' % serial, "/><LANConfig", 'MacAddress="%s"' % mac,
            'DHCP="%d"' % (1 if dhcp == "true" else 0), 'IPAddress="%s"' % ip, 'Netmask="%s"' % mask,
            'Gateway="%s"' % gw, 'DNS1="9.9.9.9"', 'DNS2="1.1.1.1"', "/></MESSAGE_BODY>", "</XML_TOPSEE>"]
    return "\n".join(TS_HEAD + body).replace("%d", "2", 1).encode()


def ts_value(text, key):
    """The value of key= as the searcher reads it: from the second character after "=" to the next quote."""
    i = text.find(key + "=")
    if i < 0:
        return None
    start = i + len(key) + 2
    j = text.find('"', start)
    return text[start:j] if j >= 0 else None


def ts_record(data):
    text = data.split(b"\0", 1)[0][:4095].decode("latin-1")
    serial, mac, ip = (ts_value(text, k) for k in ("SerialNumber", "MacAddress", "IPAddress"))
    if serial is None or mac is None or ip is None:
        return None
    port = ts_value(text, "WEBPort")
    return {"serial": serial, "key": mac.replace(":", "").upper(), "ip": ip, "model": ts_value(text, "DeviceType"),
            "port": int(port) if port else 0, "mask": ts_value(text, "Netmask"), "gw": ts_value(text, "Gateway"),
            "dhcp": ts_value(text, "DHCP"), "password": ts_value(text, "Password"),
            "code": ts_value(text, "Msg_code")}


def test_topsee(devns, tmp, xns):
    section("topsee: XML_TOPSEE search (code 1) and LAN configuration (code 2) over broadcast")
    sim = Sim(devns, tmp, "topsee", "--mac", "00:11:22:aa:bb:cc", "--serial", "TS0001", "--model", "TS-SIM",
              "--httpPort", "81", "--password", PASSWORD)
    rx = Udp(("", TS_SEARCH), bcast=True)
    tx = Udp((LIB_IP, TS_SEARCH), bcast=True)

    def search(sock=rx):
        tx.send(ts_search(), ("255.255.255.255", TS_PORT))
        return sock.collect(want=1, timeout=4, keep=lambda d, s: s[0] != LIB_IP)

    try:
        check(len(ts_search()) == 179, "the client's search message is 179 bytes")
        x = XCapture(xns, "bcast", "", TS_SEARCH)
        got = search()
        rec = ts_record(got[0][0]) if got else None
        check(rec is not None and rec["serial"] == "TS0001" and rec["key"] == "001122AABBCC" and rec["ip"] == DEV_IP
              and rec["model"] == "TS-SIM" and rec["port"] == 81,
              "answer: SerialNumber, MacAddress, IPAddress, DeviceType, WEBPort (%s)" % rec)
        check(rec is not None and rec["password"] not in ("", None, PASSWORD) and PASSWORD.encode() not in got[0][0],
              "the answer carries a Password key, never the password")
        check(bool(got) and got[0][2] == 1, "broadcast answer with TTL 1")
        check(x.count() == 0, "the broadcast does not leave through the device's other interface")
        check(sim.wait_line("probe from %s:%d len=179" % (LIB_IP, TS_SEARCH), 5) is not None, "line 'probe from ...'")

        srx = Udp(("", TS_SETIP), bcast=True)
        stx = Udp((LIB_IP, TS_SETIP), bcast=True)
        try:
            stx.send(ts_setip("TS0001", "001122AABBCC", "false", "10.99.0.80", "255.255.0.0", "10.99.0.1"),
                     ("255.255.255.255", TS_PORT))
            line = sim.wait_line("setip ", 5)
            check(line is not None and line.startswith("setip ok mac=00:11:22:AA:BB:CC serial=TS0001 ip=10.99.0.80 "
                                                       "mask=255.255.0.0 gateway=10.99.0.1 dns1=9.9.9.9"),
                  "line 'setip ok ...' (%s)" % line)
            ack = srx.collect(want=1, timeout=3, keep=lambda d, s: s[0] != LIB_IP)
            check(len(ack) == 1 and ts_record(ack[0][0])["code"] == "2", "the device answers the set-IP (code 2)")
            stx.send(ts_setip("WRONG", "001122AABBCC", "true", "10.99.0.81", "255.255.0.0", "10.99.0.1"),
                     ("255.255.255.255", TS_PORT))
            line = sim.wait_line("setip ", 5)
            check(line is not None and line.startswith("setip denied mac=00:11:22:AA:BB:CC reason=serial"),
                  "a wrong serial is refused (%s)" % line)
            stx.send(ts_setip("TS0001", "0011220000FF", "false", "10.99.0.82", "255.255.0.0", "10.99.0.1"),
                     ("255.255.255.255", TS_PORT))
            line = sim.wait_line("setip ", 5)
            check(line is not None and line.startswith("setip unknown mac=00:11:22:00:00:FF"), "an unknown MAC (%s)" % line)
        finally:
            srx.close()
            stx.close()
        rx.drain()
        got = search()
        rec = ts_record(got[0][0]) if got else None
        check(rec is not None and (rec["ip"], rec["mask"], rec["gw"], rec["dhcp"]) ==
              ("10.99.0.80", "255.255.0.0", "10.99.0.1", "0"), "the next answer carries the new settings (%s)" % rec)
        check(sim.cmd("set omit=WEBPort,DeviceType") == "ok n=1", "set omit")
        got = search()
        rec = ts_record(got[0][0]) if got else None
        check(rec is not None and rec["port"] == 0 and rec["model"] is None, "omitted keys are left out")
        check(sim.cmd("reply to=sender") == "ok reply=sender", "reply to=sender")
        got = search(tx)
        check(len(got) == 1 and ts_record(got[0][0]) is not None, "with reply to=sender the answer is unicast")
        check(sim.cmd("silent") == "ok n=1", "silent")
        got = tx.collect(timeout=0.1)
        tx.send(ts_search(), ("255.255.255.255", TS_PORT))
        check(not tx.collect(timeout=1.2, keep=lambda d, s: s[0] != LIB_IP), "a silent device does not answer")
        check(sim.cmd("bogus").startswith("err "), "an unknown command: err")
        check(sim.cmd("ping") == "ok pong", "ping")
        check(sim.cmd("quit") == "ok" and sim.wait_line("stopped", 5) is not None, "quit: ok, line 'stopped'")
        sim.proc.wait(10)
        check(sim.proc.returncode == 0, "exit status 0 after quit")
    finally:
        rx.close()
        tx.close()
        sim.stop()


# ---- harness ------------------------------------------------------------------------------------

def inner(prefix, tmp):
    devns, xns = prefix + "d", prefix + "x"
    for test in (test_hik, test_speco, test_dahua, test_uniview, test_topsee):
        try:
            test(devns, tmp, xns)
        except Exception as exc:  # a crash of one protocol's checks fails it, the others still run
            import traceback
            traceback.print_exc()
            check(False, "%s raised %s" % (test.__name__, exc))


def outer_checks():
    section("command line (root namespace)")
    for proto in ("hik", "speco", "dahua", "uniview", "topsee"):
        r = subprocess.run([PY, os.path.join(HERE, proto + "_devsim.py"), "--help"], capture_output=True, text=True)
        check(r.returncode == 0 and "--ifaddr" in r.stdout, "%s_devsim.py --help" % proto)
    r = subprocess.run([PY, SIM, "hik", "--ifaddr", DEV_IP], capture_output=True, text=True, timeout=30)
    check(r.returncode == 2 and "refusing" in r.stderr, "refuses a non-loopback address outside a lab namespace")
    r = subprocess.run([PY, SIM, "nosuch"], capture_output=True, text=True)
    check(r.returncode == 2, "an unknown protocol: exit 2")


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--capture":
        return capture_main(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    if len(sys.argv) == 4 and sys.argv[1] == "--inner":
        try:
            inner(sys.argv[2], sys.argv[3])
        except Exception as exc:
            import traceback
            traceback.print_exc()
            check(False, "self-test raised %s" % exc)
        print("%d failure(s)" % len(FAILS))
        return 1 if FAILS else 0
    if os.geteuid() != 0:
        print("SKIP: needs root (network namespaces)")
        return 77
    prefix = "dvf%d" % os.getpid()
    lib, dev, other = prefix + "l", prefix + "d", prefix + "x"
    made = []
    tmp = tempfile.mkdtemp(prefix="dvf")

    def run(*cmd):
        subprocess.run(cmd, check=True)

    try:
        outer_checks()
        for ns in (lib, dev, other):
            run("ip", "netns", "add", ns)
            made.append(ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        for a, nsa, ipa, b, nsb, ipb in ((prefix + "a", lib, LIB_IP, prefix + "b", dev, DEV_IP),
                                         (prefix + "c", dev, DEV_IP2, prefix + "e", other, X_IP)):
            run("ip", "link", "add", a, "netns", nsa, "type", "veth", "peer", "name", b, "netns", nsb)
            run("ip", "-n", nsa, "addr", "add", ipa + "/24", "dev", a)
            run("ip", "-n", nsb, "addr", "add", ipb + "/24", "dev", b)
            run("ip", "-n", nsa, "link", "set", a, "up")
            run("ip", "-n", nsb, "link", "set", b, "up")
        r = subprocess.run(["ip", "netns", "exec", lib, PY, os.path.abspath(__file__), "--inner", prefix, tmp])
        if FAILS:
            print("%d failure(s) in the root namespace" % len(FAILS))
        return 1 if FAILS or r.returncode != 0 else 0
    finally:
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns])
        for name in os.listdir(tmp):
            os.unlink(os.path.join(tmp, name))
        os.rmdir(tmp)


if __name__ == "__main__":
    sys.exit(main())
