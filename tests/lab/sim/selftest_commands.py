#!/usr/bin/python3
"""Self-test of mhed_client.py and the command handling of mhed_devsim.py.

    /usr/bin/python3 selftest_commands.py        (as root; exit 0 pass, 1 fail, 77 skipped)

Two namespaces "dvs<pid>l" (client, 10.99.0.1) and "dvs<pid>d" (device simulator, 10.99.0.2)
joined by a veth pair, removed at the end. The request bytes the client sends are read back from
the loop copy with literal offsets; Base64, MD5 and SHA-1 references come from coreutils.
"""

import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from simtest_common import (DEV_IP, LIB_IP, PY, Capture, Proc, check, events, lab_main, ns_cmd,  # noqa: E402
                            run_json, section)

DEVSIM = os.path.join(HERE, "mhed_devsim.py")
CLIENT = os.path.join(HERE, "mhed_client.py")
REQ_GROUP, ANS_GROUP, PORT = "234.55.55.55", "234.55.55.56", 23456
MAC1, MAC2, MAC_NEW = "02:4D:48:00:00:01", "02:4D:48:00:00:02", "02:4D:48:AB:CD:EF"
PASSWORD = "admin12345"


def coreutil(cmd, text):
    return subprocess.run(cmd, input=text.encode("latin-1"), capture_output=True, check=True).stdout.decode()


def ref_base64(password):
    return coreutil(["base64", "-w0"], password).strip().encode()


def ref_digest(password, nonce):
    md5 = coreutil(["md5sum"], password).split()[0].upper()
    return bytes.fromhex(coreutil(["sha1sum"], "%s%010d" % (md5, nonce)).split()[0])


def client(*args, wait_ms=1500):
    """Runs the client in this (the searcher) namespace -> (status, objects)."""
    argv = [PY, CLIENT] + list(args[:1]) + ["--ifaddr", LIB_IP, "--wait-ms", str(wait_ms)] + list(args[1:])
    rc, objs, err = run_json(argv)
    if rc == 2:
        print("    client error: %s" % err.strip())
    return rc, objs


def le32(data, off):
    return struct.unpack_from("<I", data, off)[0]


def zero_except(data, ranges):
    """True when every byte outside the given [start, end) ranges is zero."""
    keep = bytearray(data)
    for a, b in ranges:
        keep[a:b] = bytes(b - a)
    return not any(keep)


def mac(text):
    return bytes(int(x, 16) for x in text.split(":"))


def ip(text):
    return bytes(int(x) for x in text.split("."))


# ---------------------------------------------------------------------------------------------

def test_request_bytes():
    section("client request bytes (loop copy, literal offsets)")
    cap = Capture(REQ_GROUP, PORT, LIB_IP)
    cap_ans = Capture(ANS_GROUP, PORT, LIB_IP)
    try:
        def sent(*args):
            rc, objs = client(*args, wait_ms=0)
            got = cap.collect(want=1, timeout=5.0)
            return rc, objs, (got[0] if got else (b"", None, None))

        rc, objs, (d, src, ttl) = sent("search")
        check(rc == 0 and len(d) == 140 and d[:12] == b"MHED" + struct.pack("<II", 0x10008, 1)
              and not any(d[12:]), "search: 140 bytes, MHED 0x10008 cmd 1, zero body")
        check(ttl == 1 and src is not None and src[0] == LIB_IP, "search: TTL %s from %s" % (ttl, src))
        s = events(objs, "sent")
        check(len(s) == 1 and s[0]["to"] == "%s:%d" % (REQ_GROUP, PORT) and s[0]["command"] == 1,
              "search: sent line %s" % (s[:1],))

        rc, objs, (d, _, _) = sent("setip", "--mac", MAC1, "--ip", "10.99.0.77", "--mask", "255.255.0.0",
                                   "--route", "10.99.0.254", "--dns1", "8.8.4.4", "--dns2", "10.99.0.53",
                                   "--dhcp", "1", "--password", PASSWORD)
        b64 = ref_base64(PASSWORD)
        check(len(d) == 140 and d[:12] == b"MHED" + struct.pack("<II", 0x10008, 3), "setip: header")
        check(d[32:38] == mac(MAC1) and d[40:44] == ip("10.99.0.77") and d[44:48] == ip("255.255.0.0")
              and d[48:52] == ip("10.99.0.254") and d[112:116] == ip("8.8.4.4") and d[116:120] == ip("10.99.0.53")
              and d[138] == 1, "setip: mac, ip, mask, route, dns1, dns2, dhcp at 32/40/44/48/112/116/138")
        check(d[84:84 + len(b64) + 1] == b64 + b"\0", "setip mode 0: Base64 text + NUL at 84 (coreutils base64)")
        check(zero_except(d, [(0, 12), (32, 38), (40, 52), (84, 84 + len(b64)), (112, 120), (138, 139)]),
              "setip mode 0: every other byte zero")
        line = events(objs, "sent")[0] if events(objs, "sent") else {}
        check(line.get("mode") == 0 and "nonce" not in line and PASSWORD not in str(objs),
              "setip mode 0: sent line, no password in the output")

        rc, objs, (d, _, _) = sent("setip", "--mac", MAC1, "--ip", "10.99.0.78", "--password", PASSWORD,
                                   "--mode", "1", "--nonce", "123456789")
        check(d[84:104] == ref_digest(PASSWORD, 123456789) and le32(d, 104) == 123456789 and not any(d[108:112]),
              "setip mode 1: SHA-1(MD5 hex + %010d) at 84 (coreutils md5sum/sha1sum), nonce at 104, 108..111 zero")
        check(not any(d[112:120]) and d[138] == 0 and d[40:44] == ip("10.99.0.78") and not any(d[44:52]),
              "setip mode 1: absent fields zero")
        check(PASSWORD.encode() not in d and ref_base64(PASSWORD) not in d, "setip mode 1: no password in the request")

        rc, objs, (d, _, _) = sent("setip", "--mac", MAC1, "--password", PASSWORD, "--mode", "1")
        line = events(objs, "sent")[0] if events(objs, "sent") else {}
        nonce = le32(d, 104) if d else -1
        check(1 <= nonce <= 999999999 and line.get("nonce") == nonce and d[84:104] == ref_digest(PASSWORD, nonce),
              "setip mode 1: random nonce %d in 1..999999999, reported and used" % nonce)

        long_pw = "abcdefghijklmnopqrstuvwxyz0123"   # 30 characters
        rc, objs, (d, _, _) = sent("setip", "--mac", MAC1, "--password", long_pw)
        b64 = ref_base64(long_pw[:27])
        check(d[84:84 + len(b64) + 1] == b64 + b"\0" and len(b64) == 36,
              "password of 30 cut to 27: its 36-character Base64 runs on to offset 120")
        rc, objs, (d, _, _) = sent("setip", "--mac", MAC1, "--password", long_pw, "--mode", "1", "--nonce", "42")
        check(d[84:104] == ref_digest(long_pw[:27], 42), "password of 30 cut to 27 before hashing")
        rc, objs, (d, _, _) = sent("setip", "--mac", MAC1, "--password", long_pw[:25], "--dns1", "1.2.3.4")
        b64 = ref_base64(long_pw[:25])
        check(len(b64) == 36 and d[84:112] == b64[:28] and d[112:116] == ip("1.2.3.4") and d[116:120] == b64[32:]
              and d[120] == 0, "a given dns1 takes bytes 112..115 of a long Base64 text, dns2 absent leaves it")

        rc, objs, (d, _, _) = sent("setmac", "--mac", MAC1, "--new-mac", MAC_NEW)
        check(len(d) == 172 and d[:12] == b"MHED" + struct.pack("<II", 0x10008, 4) and d[32:38] == mac(MAC1)
              and d[40:46] == mac(MAC_NEW) and zero_except(d, [(0, 12), (32, 38), (40, 46)]),
              "setmac: 172 bytes, cmd 4, current MAC at 32, new at 40")
        rc, objs, (d, _, _) = sent("restore", "--mac", MAC1)
        check(len(d) == 140 and d[:12] == b"MHED" + struct.pack("<II", 0x10008, 23) and d[32:38] == mac(MAC1)
              and zero_except(d, [(0, 12), (32, 38)]), "restore: 140 bytes, cmd 23, MAC at 32")
        for flag, cmd in (("--on", 100), ("--off", 101)):
            rc, objs, (d, _, _) = sent("telnet", "--mac", MAC1, flag, "--password", PASSWORD)
            b64 = ref_base64(PASSWORD)
            check(len(d) == 140 and le32(d, 8) == cmd and d[32:38] == mac(MAC1) and d[84:85 + len(b64)] == b64 + b"\0",
                  "telnet %s: cmd %d, MAC at 32, credential at 84" % (flag, cmd))
        rc, objs, (d, _, _) = sent("search", "--version", "0x10003", "--size", "150")
        check(len(d) == 150 and le32(d, 4) == 0x10003, "--version and --size")

        cap_ans.drain()
        rc, objs = client("setip", "--mac", MAC1, "--password", PASSWORD, "--group", "answer", wait_ms=0)
        got = cap_ans.collect(want=1, timeout=5.0)
        check(len(got) == 1 and le32(got[0][0], 8) == 3 and not cap.collect(timeout=0.5),
              "--group answer: the request goes to 234.55.55.56 only")
        check(rc == 0 and not events(objs, "reply"), "own datagrams on the answer group are not printed")
    finally:
        cap.close()
        cap_ans.close()


class Dev:
    def __init__(self, devns, tmp, name, *args):
        self.ctl = os.path.join(tmp, name + ".sock")
        self.p = Proc(ns_cmd(devns, DEVSIM, "--ifaddr", DEV_IP, "--control", self.ctl) + list(args), self.ctl)

    def __getattr__(self, name):
        return getattr(self.p, name)


def reply_of(objs, mac_text):
    for o in events(objs, "reply"):
        if o.get("mac") == mac_text:
            return o
    return None


def search(mac_text=MAC1):
    rc, objs = client("search", wait_ms=1200)
    return reply_of(objs, mac_text)


def test_commands(devns, tmp):
    section("device simulator: set IP, set MAC, restore default, telnet")
    dev = Dev(devns, tmp, "cmd", "--mac", MAC1, "--ip", DEV_IP, "--mask", "255.255.255.0", "--route", "10.99.0.1",
              "--dns1", "10.99.0.53", "--min-command-version", "0x10004")
    try:
        initial = dev.get_json("get")
        check(initial is not None and "password" not in initial and initial.get("dhcp") is False,
              "get: no password, dhcp false")

        # mode 0 with the right password
        rc, objs = client("setip", "--mac", MAC1, "--ip", "10.99.0.77", "--mask", "255.255.0.0",
                          "--route", "10.99.0.254", "--dns1", "8.8.4.4", "--dns2", "10.99.0.54",
                          "--password", PASSWORD, "--search-after")
        line = dev.wait_line("setip mac=%s " % MAC1)
        check(line is not None and line.startswith("setip mac=%s ok form=base64 ip=10.99.0.77 mask=255.255.0.0 "
                                                   "route=10.99.0.254 dns1=8.8.4.4 dns2=10.99.0.54 dhcp=0 "
                                                   "version=0x00010008 from=%s:" % (MAC1, LIB_IP)),
              "mode 0 accepted: %s" % line)
        g = dev.get_json("get")
        check(g and (g["ip"], g["mask"], g["route"], g["dns1"], g["dns2"], g["dhcp"]) ==
              ("10.99.0.77", "255.255.0.0", "10.99.0.254", "8.8.4.4", "10.99.0.54", False), "get shows the new data")
        r = reply_of(objs, MAC1)
        check(r and (r["ip"], r["mask"], r["route"], r["dns1"], r["dns2"]) ==
              ("10.99.0.77", "255.255.0.0", "10.99.0.254", "8.8.4.4", "10.99.0.54"),
              "the next search reply carries the new data")
        check(r and r["ttl"] == 1 and r["src"].startswith(DEV_IP + ":") and r["length"] == 240
              and r["seriesName"] == "ORX_IPC" and r["softwareVerText"] == "4.1.2.3", "client reply line fields")

        # mode 1 with the right password
        client("setip", "--mac", MAC1, "--ip", "10.99.0.88", "--mask", "255.255.255.0", "--route", "10.99.0.1",
               "--password", PASSWORD, "--mode", "1", wait_ms=0)
        line = dev.wait_line("setip mac=%s " % MAC1)
        check(line is not None and " ok form=digest ip=10.99.0.88 " in line and "dns1=0.0.0.0" in line,
              "mode 1 accepted: %s" % line)
        r = search()
        check(r and r["ip"] == "10.99.0.88" and r["dns1"] == "0.0.0.0", "reply after mode 1: ip %s" % (r or {}).get("ip"))

        # wrong credentials change nothing
        before = dev.get_json("get")
        for mode in ("0", "1"):
            client("setip", "--mac", MAC1, "--ip", "10.99.0.99", "--password", "admin1234", "--mode", mode, wait_ms=0)
            line = dev.wait_line("setip mac=%s " % MAC1)
            check(line is not None and " denied form=%s " % ("base64" if mode == "0" else "digest") in line,
                  "mode %s wrong password denied: %s" % (mode, line))
        check(dev.get_json("get") == before, "denied requests changed nothing")
        r = search()
        check(r and r["ip"] == "10.99.0.88", "reply unchanged after the denied requests")
        client("setip", "--mac", MAC1, "--ip", "10.99.0.88", "--mask", "255.255.255.0", "--route", "10.99.0.1",
               "--password", PASSWORD, "--mode", "1", "--nonce", "7", wait_ms=0)
        check(dev.wait_line("setip mac=%s ok form=digest" % MAC1) is not None, "digest with a chosen nonce accepted")

        # addressed elsewhere, or of a version the device does not take
        client("setip", "--mac", MAC2, "--ip", "10.99.0.66", "--password", PASSWORD, wait_ms=0)
        check(dev.wait_line("setip mac=%s unknown " % MAC2) is not None, "other MAC: unknown")
        client("setip", "--mac", MAC1, "--ip", "10.99.0.66", "--password", PASSWORD, "--version", "0x10003", wait_ms=0)
        check(dev.wait_line("setip mac=%s ignored reason=version " % MAC1) is not None, "old version ignored")
        check(dev.get_json("get")["ip"] == "10.99.0.88", "neither changed anything")

        # DHCP on: zero addresses keep the present ones
        client("setip", "--mac", MAC1, "--dhcp", "1", "--dns1", "10.99.0.53", "--password", PASSWORD, wait_ms=0)
        line = dev.wait_line("setip mac=%s " % MAC1)
        g = dev.get_json("get")
        check(line and " ok " in line and g["dhcp"] is True and g["ip"] == "10.99.0.88" and g["dns1"] == "10.99.0.53",
              "dhcp 1: switch on, zero ip kept, dns1 taken")

        # long passwords: the Base64 text runs on past the field; a given dns overwrites it
        check(dev.cmd("set password=abcdefghijklmnopqrst") == "ok n=1", "set a 20-character password")
        client("setip", "--mac", MAC1, "--ip", "10.99.0.89", "--password", "abcdefghijklmnopqrst", wait_ms=0)
        check(" ok form=base64 " in (dev.wait_line("setip mac=") or ""), "20-character password, no dns: accepted")
        client("setip", "--mac", MAC1, "--ip", "10.99.0.90", "--dns1", "1.2.3.4", "--password", "abcdefghijklmnopqrst",
               wait_ms=0)
        check(" denied " in (dev.wait_line("setip mac=") or ""), "20-character password with dns1: text broken, denied")
        client("setip", "--mac", MAC1, "--ip", "10.99.0.90", "--dns1", "1.2.3.4", "--password", "abcdefghijklmnopqrst",
               "--mode", "1", wait_ms=0)
        check(" ok form=digest " in (dev.wait_line("setip mac=") or ""), "20-character password, digest: accepted")
        client("setip", "--mac", MAC1, "--password", PASSWORD, wait_ms=0)
        check(" denied " in (dev.wait_line("setip mac=") or ""), "the old password no longer works")
        check("abcdefghijklmnopqrst" not in "\n".join(dev.log) and PASSWORD not in "\n".join(dev.log),
              "no password in the simulator's output")
        check(any(x.startswith("ctl set") and "password=***" in x for x in dev.log), "control echo masks the password")

        # telnet
        client("telnet", "--mac", MAC1, "--on", "--password", "abcdefghijklmnopqrst", "--version", "0x10003", wait_ms=0)
        line = dev.wait_line("telnet mac=%s " % MAC1)
        check(line and line.startswith("telnet mac=%s ok form=base64 state=on version=0x00010003" % MAC1)
              and dev.get_json("get")["telnet"] is True, "telnet on (any version): %s" % line)
        client("telnet", "--mac", MAC1, "--off", "--password", "nope", "--mode", "1", wait_ms=0)
        line = dev.wait_line("telnet mac=%s " % MAC1)
        check(line and " denied " in line and dev.get_json("get")["telnet"] is True, "telnet off, wrong password: denied")
        client("telnet", "--mac", MAC1, "--off", "--password", "abcdefghijklmnopqrst", "--mode", "1", wait_ms=0)
        line = dev.wait_line("telnet mac=%s " % MAC1)
        check(line and " ok form=digest state=off " in line and dev.get_json("get")["telnet"] is False, "telnet off")

        # set MAC
        client("setmac", "--mac", MAC1, "--new-mac", MAC_NEW, wait_ms=0)
        line = dev.wait_line("setmac mac=%s " % MAC1)
        check(line and line.startswith("setmac mac=%s ok new=%s version=0x00010008 from=%s:" % (MAC1, MAC_NEW, LIB_IP)),
              "set MAC: %s" % line)
        rc, objs = client("search", wait_ms=1200)
        check(reply_of(objs, MAC_NEW) is not None and reply_of(objs, MAC1) is None, "the reply carries the new MAC only")
        check(dev.get_json("get dev=%s" % MAC_NEW) is not None and dev.cmd("get dev=%s" % MAC1).startswith("err "),
              "control finds the device by its new MAC")
        client("setip", "--mac", MAC1, "--password", "abcdefghijklmnopqrst", wait_ms=0)
        check(dev.wait_line("setip mac=%s unknown" % MAC1) is not None, "the old MAC is unknown now")

        # restore default
        client("restore", "--mac", MAC_NEW, "--version", "0x10003", wait_ms=0)
        check(dev.wait_line("restore mac=%s ignored reason=version" % MAC_NEW) is not None, "restore of old version ignored")
        client("restore", "--mac", MAC_NEW, wait_ms=0)
        line = dev.wait_line("restore mac=%s " % MAC_NEW)
        check(line and line.startswith("restore mac=%s ok version=0x00010008 from=" % MAC_NEW), "restore: %s" % line)
        g = dev.get_json("get")
        want = dict(initial, mac=MAC_NEW)
        check(g == want, "restore puts the initial data back, keeps the new MAC (diff: %s)"
              % sorted(k for k in set(g or {}) | set(want) if (g or {}).get(k) != want.get(k)))
        r = search(MAC_NEW)
        check(r and (r["ip"], r["mask"], r["route"], r["dns1"], r["dns2"]) ==
              (DEV_IP, "255.255.255.0", "10.99.0.1", "10.99.0.53", "0.0.0.0"), "reply after restore")
        client("setip", "--mac", MAC_NEW, "--ip", "10.99.0.91", "--password", PASSWORD, "--mode", "1", wait_ms=0)
        check(" ok " in (dev.wait_line("setip mac=") or ""), "restore brought the initial password back")

        # a silent device takes nothing
        def commands():
            return int(dev.cmd("stats").rsplit(" commands=", 1)[1])
        n = commands()
        dev.cmd("silent")
        client("setmac", "--mac", MAC_NEW, "--new-mac", MAC1, wait_ms=0)
        check(dev.wait_line("setmac mac=%s ignored reason=silent" % MAC_NEW) is not None, "silent device ignores set MAC")
        dev.cmd("resume")
        check(dev.get_json("get")["mac"] == MAC_NEW, "the silent device kept its MAC")
        check(commands() == n + 1, "stats counts the request")
    finally:
        dev.stop()


def test_two_devices_announce(devns, tmp):
    section("two devices, --announce-changes")
    dev = Dev(devns, tmp, "two", "--count", "2", "--mac", MAC1, "--ip", "10.99.0.20", "--announce-changes",
              "--password", "s3cret!")
    try:
        rc, objs = client("setip", "--mac", MAC2, "--ip", "10.99.0.40", "--mask", "255.255.255.128",
                          "--password", "s3cret!", "--mode", "1", "--count", "1", wait_ms=5000)
        r = reply_of(objs, MAC2)
        check(rc == 0 and r is not None and r["ip"] == "10.99.0.40" and r["mask"] == "255.255.255.128",
              "the changed device announces its new data at once")
        check(dev.wait_line("changed sent 1 replies") is not None, "'changed sent 1 replies'")
        check(dev.get_json("get dev=#0")["ip"] == "10.99.0.20" and dev.get_json("get dev=#1")["ip"] == "10.99.0.40",
              "only the addressed device changed")
        rc, objs = client("setip", "--mac", MAC2, "--ip", "10.99.0.41", "--password", "s3cret", "--count", "1",
                          wait_ms=1000)
        check(rc == 1 and not events(objs, "reply"), "a denied request announces nothing (client exit 1 on --count)")
        rc, objs = client("restore", "--mac", MAC2, "--count", "1", wait_ms=5000)
        r = reply_of(objs, MAC2)
        check(r is not None and r["ip"] == "10.99.0.21" and r["mask"] == "255.255.255.0", "restore announces the initial data")
    finally:
        dev.stop()


def inner(devns, tmp):
    test_request_bytes()
    test_commands(devns, tmp)
    test_two_devices_announce(devns, tmp)


def outer():
    r = subprocess.run([PY, CLIENT, "search", "--ifaddr", "10.99.0.1"], capture_output=True, text=True, timeout=30)
    check(r.returncode == 2 and "refusing" in r.stderr, "client refuses to run outside a lab namespace")


if __name__ == "__main__":
    sys.exit(lab_main(__file__, inner, outer))
