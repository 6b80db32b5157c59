#!/usr/bin/python3
"""MHED device simulator for the lab (Python standard library only).

Runs inside a device network namespace:
    ip netns exec NS /usr/bin/python3 mhed_devsim.py --ifaddr 10.99.0.2 [options]

It joins the request group 234.55.55.55:23456 on --ifaddr and answers every search
request (command 1) with one search reply (command 2) per simulated device, sent to
234.55.55.56:23456 out of that interface only (IP_MULTICAST_IF, TTL 1).

Requests addressed to a device by the MAC at offset 32 (every device with that MAC takes it;
a silent device ignores it):
    set IP (3)           the credential at 84 must prove the device's password, in either form:
                         Base64 text of the password from 84 to its NUL, or the digest form
                         (84..103 SHA-1 of upper-case hex MD5(password) + "%010d" nonce, nonce u32
                         at 104, 108..111 zero). Then ip, mask, route, dns1, dns2 and dhcp take
                         the request's values (with dhcp 1 a zero address keeps the present one).
    set MAC (4)          the device takes the MAC at offset 40 (no credential in this request).
    restore default (23) the keys devName dataPort ip mask route httpPort dns1 dns2 ip2 mask2
                         deviceActivated customerAdminPasswdLevel password dhcp telnet go back to
                         the device's initial data (as made at start-up, "load" or "add"); MAC,
                         product, firmware and times stay.
    telnet on/off (100/101)  credential as for set IP; sets the device's telnet flag.
A wrong credential changes nothing. The device answers no request; its next search reply
carries the new data (--announce-changes sends that reply at once as well).

Event lines on stdout (each flushed at once; a line that would block a full pipe is
dropped and counted, so a test that stops reading never stalls the simulator):
    listening if=A group=234.55.55.55:23456 answer=234.55.55.56:23456 devices=N control=PATH|-
    ready
    search from A:P version=0xVVVVVVVV len=L
    search ignored version=0xVVVVVVVV        (below --min-search-version)
    sent N replies                           (all answers to one search request are out)
    repeat sent N replies                    (one tick of unprompted repeats)
    ctl sent N replies                       (the control command "send")
    request cmd=C from A:P len=L version=0xVVVVVVVV (no handler)
    setip mac=M RESULT [form=F] ip=A mask=A route=A dns1=A dns2=A dhcp=0|1 version=0xV from=A:P
    setmac mac=M RESULT new=M2 version=0xV from=A:P
    restore mac=M RESULT version=0xV from=A:P
    telnet mac=M RESULT [form=F] state=on|off version=0xV from=A:P
        M is the request's MAC (upper case); RESULT is ok | denied (credential) |
        unknown (no device has M) | ignored reason=version|silent; F is digest or base64 for
        what matched, or what the field looked like (base64 | digest | none) when denied.
        A line comes after the change is in force ("get" shows it).
    changed sent N replies                   (--announce-changes: the reply after a change)
    ignored from A:P len=L (REASON)
    ctl LINE                                 (each control command, as received; password=*** masked)
    send error: TEXT
    dropped N lines
    stopped

Control channel (--control PATH): a UNIX stream socket; one command per line, one
answer line per command, "ok[ ...]" or "err TEXT". When "ok" comes back the change is in
force: no reply leaves afterwards with the old data (also replies already scheduled).
Tokens are split like a shell (shlex): quote values with spaces.
    ping                              -> ok pong
    set [dev=SEL] KEY=VALUE ...       -> ok n=COUNT     change fields (see FIELD KEYS)
    silent [dev=SEL]                  -> ok n=COUNT     stop answering (and repeating)
    resume [dev=SEL]                  -> ok n=COUNT
    repeat [dev=SEL] ms=N [running=advance|frozen]  -> ok n=COUNT   (ms=0 stops)
    send [dev=SEL]                    -> ok sent=COUNT  send the replies now, unprompted
    spread ms=N                       -> ok spread=N    random answer delay in [0, N] ms per device
    add KEY=VALUE ...                 -> ok index=I devices=N   (base: the start-up defaults)
    remove dev=SEL                    -> ok n=COUNT devices=N
    load PATH                         -> ok devices=N   replace every device from a JSON device profile
    get [dev=SEL]                     -> ok {JSON of the first selected device, without its password}
    stats                             -> ok devices=N silent=S searches=Q replies=R errors=E spread=MS commands=C
    quit                              -> ok             (then the simulator stops)
SEL is "all" (the default), a MAC "AA:BB:CC:DD:EE:FF", an index "#I" or an index range "#I-J"
(0-based, inclusive). "python3 mhed_devsim.py ctl PATH COMMAND..." sends one command and
prints the answer (exit status 0 on "ok").

FIELD KEYS (the same in JSON, on the command line as --KEY VALUE, and in "set"):
    version                  reply version word, e.g. 0x10003, 0x10004, 0x10007, 0x10008 (default 0x10008)
    size                     reply length in bytes (default 240 from 0x10007 on, else 140)
    devName (text, 20), mac (text), dataPort, ip, mask, route (dotted), softwareVer ("a.b.c[.d]" or number),
    softwareBuildDate (yyyymmdd), httpPort, productSeries, productType, kernelVer,
    hardwareVer ("a.b.c[.d]" or number), bootTime (microseconds), runningTime (s), beta, deviceActivated,
    customerAdminPasswdLevel, dns1, dns2, ip2, mask2 (dotted), modelSuffix (16), modelPrefix (16),
    factoryName (28)
    password                 administrator password the requests must prove (default "admin12345")
    dhcp, telnet             true/false: the device's DHCP switch and telnet state (default false)
    model                    sets modelPrefix (first 16 characters) and modelSuffix (next 16)
    running                  advance (default): the reply carries runningTime plus the seconds since
                             runningTime was last set (or since start); frozen: runningTime as set
    repeatMs                 send the reply every N ms unprompted (0: off)
    silent                   true/false
    delayMs                  fixed answer delay added before the random spread
    magic, command           header overrides for malformed replies (default "MHED", 2)
Every given field is written whatever the version; a reader takes what the version carries.
On the command line write --KEY=VALUE when a value may begin with "-".
Texts longer than their field are cut to the field's width (a full field has no NUL).

JSON device profile (--profile FILE or "load"): either a list of device objects, or
    {"defaults": {FIELDS}, "devices": [{FIELDS}, ...]}     or
    {"defaults": {FIELDS}, "count": N}
Precedence: built-in defaults < "defaults" < each device < the --KEY options.
With "count" (or --count N) N devices are made from the defaults: device i gets mac + i*mac-step,
ip + i*ip-step, and "{i}" in its texts replaced by i.
"""

import argparse
import heapq
import json
import os
import random
import selectors
import shlex
import signal
import socket
import stat
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mhed_wire as W  # noqa: E402
from simctl import ControlChannel, Stop, ctl_client, parse_bool, parse_int  # noqa: E402

IP_MULTICAST_ALL = getattr(socket, "IP_MULTICAST_ALL", 49)

META_KEYS = ("version", "size", "magic", "command", "model", "running", "repeatMs", "silent", "delayMs")
SETTING_KEYS = ("password", "dhcp", "telnet")   # device data that the reply does not carry
FIELD_KEYS = tuple(W.REPLY_FIELDS) + META_KEYS + SETTING_KEYS
# what a restore-default request puts back to the device's initial data (MAC, product, firmware
# and times stay)
RESTORE_KEYS = ("devName", "dataPort", "ip", "mask", "route", "httpPort", "dns1", "dns2", "ip2", "mask2",
                "deviceActivated", "customerAdminPasswdLevel") + SETTING_KEYS

BUILTIN_DEFAULTS = {
    "version": "0x10008",
    "devName": "MHED-SIM",
    "mac": "02:4D:48:00:00:01",
    "dataPort": 34567,
    "mask": "255.255.255.0",
    "route": "0.0.0.0",
    "softwareVer": "4.1.2.3",
    "softwareBuildDate": 20240115,
    "httpPort": 80,
    "productSeries": 2,
    "productType": 0,
    "kernelVer": 0,
    "hardwareVer": "1.0.0",
    "bootTime": 1700000000000000,
    "runningTime": 100,
    "deviceActivated": 1,
    "modelPrefix": "SIM-IPC",
    "factoryName": "SimFactory",
    "running": "advance",
    "repeatMs": 0,
    "silent": False,
    "delayMs": 0,
    "password": "admin12345",
    "dhcp": False,
    "telnet": False,
}


def normalize(fields):
    """Expands the convenience key "model" into modelPrefix and modelSuffix, so that layers merge per half."""
    out = dict(fields)
    if "model" in out:
        text = str(out.pop("model"))
        out["modelPrefix"] = text[:16]
        out["modelSuffix"] = text[16:32]
    return out


class Device:
    """One simulated device: its user-form fields and the reply built from them."""

    def __init__(self, fields):
        self.profile = {}
        self.alive = True
        self._rt_base = 0
        self._rt_t0 = time.monotonic()
        self.update(fields)
        self.initial = dict(self.profile)

    def update(self, changes):
        """Validates every change first; on error nothing changes."""
        changes = normalize(changes)
        for key in changes:
            if key not in FIELD_KEYS:
                raise ValueError("unknown field %r" % key)
        profile = dict(self.profile)
        profile.update(changes)
        self._replace(profile, changes)

    def restore(self):
        """Puts the RESTORE_KEYS back to the data the device was made with."""
        profile = {k: v for k, v in self.profile.items() if k not in RESTORE_KEYS}
        profile.update({k: v for k, v in self.initial.items() if k in RESTORE_KEYS})
        self._replace(profile, ())

    def public_spec(self):
        """The profile without the password (the control channel never shows it)."""
        return {k: v for k, v in self.profile.items() if k != "password"}

    def _replace(self, profile, changes):
        compiled = self._compile(profile)
        self.profile = profile
        (self.wire, self.version, self.size, self.magic, self.command,
         self.running, self.repeat_ms, self.silent, self.delay_ms,
         self.password, self.dhcp, self.telnet) = compiled
        if "runningTime" in changes or not hasattr(self, "template"):
            self._rt_base = self.wire.get("runningTime", 0)
            self._rt_t0 = time.monotonic()
        self.mac = self.wire.get("mac", b"\0" * 6)
        self.template = W.build_search_reply(self.wire, self.version, self.size, self.magic, self.command)

    @staticmethod
    def _compile(profile):
        wire = {}
        for key, (_, kind, width, _, _) in W.REPLY_FIELDS.items():
            if key not in profile:
                continue
            value = profile[key]
            try:
                if kind == "str":
                    wire[key] = str(value)
                elif kind == "mac":
                    wire[key] = W.mac_bytes(str(value))
                elif kind == "ip":
                    wire[key] = W.ip_bytes(str(value))
                elif key in ("softwareVer", "hardwareVer"):
                    wire[key] = W.pack_version(value)
                else:
                    wire[key] = parse_int(value)
                # range check now, so that a bad value is refused before it is kept
                W.pack_field(bytearray(W.REPLY_EXT_SIZE), key, wire[key])
            except (ValueError, TypeError) as exc:
                raise ValueError("%s: %s" % (key, exc)) from None
        version = parse_int(profile.get("version", W.VER_TIME)) & 0xFFFFFFFF
        size = parse_int(profile["size"]) if "size" in profile else (
            W.REPLY_EXT_SIZE if version >= W.VER_EXT else W.REPLY_BASE_SIZE)
        if not W.HEADER_SIZE <= size <= 65507:
            raise ValueError("size %d out of range 12..65507" % size)
        magic = str(profile.get("magic", "MHED")).encode("latin-1")
        if len(magic) != 4:
            raise ValueError("magic must be 4 characters")
        command = parse_int(profile.get("command", W.CMD_SEARCH_REPLY)) & 0xFFFFFFFF
        running = str(profile.get("running", "advance"))
        if running not in ("advance", "frozen"):
            raise ValueError("running must be advance or frozen")
        repeat_ms = parse_int(profile.get("repeatMs", 0))
        delay_ms = parse_int(profile.get("delayMs", 0))
        if repeat_ms < 0 or delay_ms < 0:
            raise ValueError("repeatMs and delayMs must not be negative")
        silent = parse_bool(profile.get("silent", False))
        password = profile.get("password", BUILTIN_DEFAULTS["password"])
        if not isinstance(password, str):
            raise ValueError("password must be a text")
        try:
            password.encode("latin-1")
        except UnicodeEncodeError:
            raise ValueError("password must be 8-bit text") from None
        dhcp = parse_bool(profile.get("dhcp", False))
        telnet = parse_bool(profile.get("telnet", False))
        return (wire, version, size, magic, command, running, repeat_ms, silent, delay_ms,
                password, dhcp, telnet)

    def packet(self, now):
        if self.running == "advance" and self.size >= W.RUNNING_TIME_OFFSET + 4:
            buf = bytearray(self.template)
            rt = (self._rt_base + int(now - self._rt_t0)) & 0xFFFFFFFF
            struct.pack_into("<I", buf, W.RUNNING_TIME_OFFSET, rt)
            return buf
        return self.template


def make_devices(base, entries, count, mac_step, ip_step):
    """base: merged defaults; entries: list of per-device dicts or None; count: generated devices or None."""
    if count is not None:
        if entries:
            raise ValueError("give either a device list or a count, not both")
        mac0 = W.mac_int(W.mac_bytes(str(base.get("mac", BUILTIN_DEFAULTS["mac"]))))
        ip0 = int.from_bytes(W.ip_bytes(str(base["ip"])), "big") if "ip" in base else None
        out = []
        for i in range(count):
            fields = {k: (v.replace("{i}", str(i)) if isinstance(v, str) and k in W.REPLY_FIELDS else v)
                      for k, v in base.items()}
            fields["mac"] = W.mac_text(W.mac_from_int(mac0 + i * mac_step))
            if ip0 is not None:
                fields["ip"] = W.ip_text(((ip0 + i * ip_step) & 0xFFFFFFFF).to_bytes(4, "big"))
            out.append(fields)
        return out
    if not entries:
        return [dict(base)]
    out = []
    for entry in entries:
        if not isinstance(entry, dict):
            raise ValueError("each device must be a JSON object")
        merged = dict(base)
        merged.update(normalize(entry))
        out.append(merged)
    return out


def read_spec(path):
    """-> (defaults dict, device list or None, count or None)."""
    with open(path, "r", encoding="utf-8") as fh:
        doc = json.load(fh)
    if isinstance(doc, list):
        return {}, doc, None
    if not isinstance(doc, dict):
        raise ValueError("device profile must be a JSON object or list")
    unknown = set(doc) - {"defaults", "devices", "count"}
    if unknown:
        raise ValueError("unknown profile keys: %s" % ", ".join(sorted(unknown)))
    defaults = doc.get("defaults", {})
    if not isinstance(defaults, dict):
        raise ValueError("defaults must be a JSON object")
    count = doc.get("count")
    return defaults, doc.get("devices"), (parse_int(count) if count is not None else None)


class Simulator(ControlChannel):
    def __init__(self, args, cli_fields):
        self.args = args
        self.ifaddr = args.ifaddr
        self.cli_fields = cli_fields
        self.spread_ms = args.spread_ms
        self.rng = random.Random(args.seed)
        self.devices = []
        self.heap = []
        self.seq = 0
        self.repeat_periods = set()
        self.stat_searches = 0
        self.stat_replies = 0
        self.stat_errors = 0
        self.stat_commands = 0
        self.dropped_lines = 0
        self.clients = {}
        self.ctl_sock = None
        self.sel = selectors.DefaultSelector()
        # one handler per request command
        self.handlers = {
            W.CMD_SEARCH: self.on_search,
            W.CMD_SET_IP: self.on_set_ip,
            W.CMD_SET_MAC: self.on_set_mac,
            W.CMD_RESTORE_DEFAULT: self.on_restore_default,
            W.CMD_TELNET_ON: self.on_telnet,
            W.CMD_TELNET_OFF: self.on_telnet,
        }
        self._stdout_nonblocking()

    # ---- output -------------------------------------------------------------

    def _stdout_nonblocking(self):
        try:
            mode = os.fstat(1).st_mode
            if stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode):
                os.set_blocking(1, False)
        except OSError:
            pass

    def emit(self, line):
        if self.dropped_lines:
            note = "dropped %d lines\n" % self.dropped_lines
            try:
                os.write(1, note.encode())
                self.dropped_lines = 0
            except BlockingIOError:
                self.dropped_lines += 1
                return
            except OSError:
                return
        data = (line[:4000] + "\n").encode("utf-8", "replace")
        try:
            os.write(1, data)
        except BlockingIOError:
            self.dropped_lines += 1
        except OSError:
            pass

    # ---- devices --------------------------------------------------------------

    def base_fields(self, defaults):
        base = dict(BUILTIN_DEFAULTS)
        base["ip"] = self.ifaddr
        base.update(normalize(defaults))
        base.update(normalize(self.cli_fields))
        return base

    def load_devices(self, spec_path, count):
        defaults, entries, spec_count = read_spec(spec_path) if spec_path else ({}, None, None)
        if count is None:
            count = spec_count
        self.defaults = defaults
        base = self.base_fields(defaults)
        fields = make_devices(base, entries, count, self.args.mac_step, self.args.ip_step)
        if entries:
            # command-line fields override every device's own entries
            fields = [dict(f, **normalize(self.cli_fields)) for f in fields]
        devices = [Device(f) for f in fields]
        for dev in self.devices:
            dev.alive = False
        self.devices = devices
        self.sync_repeats()

    def select(self, sel):
        if sel is None or sel == "all":
            return list(self.devices)
        if sel.startswith("#"):
            body = sel[1:]
            if "-" in body:
                lo, hi = (int(x) for x in body.split("-", 1))
            else:
                lo = hi = int(body)
            if lo < 0 or hi < lo:
                raise ValueError("bad index range %r" % sel)
            return self.devices[lo:hi + 1]
        mac = W.mac_bytes(sel)
        return [d for d in self.devices if d.mac == mac]

    # ---- scheduler ------------------------------------------------------------

    def schedule(self, when, kind, payload):
        self.seq += 1
        heapq.heappush(self.heap, (when, self.seq, kind, payload))

    def sync_repeats(self):
        now = time.monotonic()
        for period in {d.repeat_ms for d in self.devices if d.repeat_ms > 0} - self.repeat_periods:
            self.repeat_periods.add(period)
            self.schedule(now + period / 1000.0, "repeat", period)

    def run_due(self):
        # only what is due on entry: a fast repeat that is due again at once waits for the next
        # round, so the sockets are served between rounds
        cutoff = now = time.monotonic()
        while self.heap and self.heap[0][0] <= cutoff:
            when, _, kind, payload = heapq.heappop(self.heap)
            if kind == "reply":
                dev, batch = payload
                if dev.alive and not dev.silent and self.send(dev, now):
                    batch["sent"] += 1
                batch["left"] -= 1
                if batch["left"] == 0:
                    self.emit("sent %d replies" % batch["sent"])
            elif kind == "repeat":
                self.repeat_tick(payload, when, now)
            now = time.monotonic()

    def repeat_tick(self, period, when, now):
        devs = [d for d in self.devices if d.repeat_ms == period]
        if not devs:
            self.repeat_periods.discard(period)
            return
        sent = sum(1 for d in devs if not d.silent and self.send(d, now))
        if sent:
            self.emit("repeat sent %d replies" % sent)
        nxt = when + period / 1000.0
        self.schedule(nxt if nxt > now else now + period / 1000.0, "repeat", period)

    def timeout(self):
        if not self.heap:
            return None
        return max(0.0, self.heap[0][0] - time.monotonic())

    # ---- network --------------------------------------------------------------

    def open_sockets(self):
        group = W.SEARCH_GROUP
        port = W.SEARCH_PORT
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        rx.bind((group, port))
        rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                      socket.inet_aton(group) + socket.inet_aton(self.ifaddr))
        rx.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        rx.setblocking(False)

        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        tx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        tx.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(self.ifaddr))
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        tx.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        try:
            tx.bind((self.ifaddr, port))
        except OSError:
            tx.bind((self.ifaddr, 0))
        self.rx, self.tx = rx, tx
        self.dest = (W.ANSWER_GROUP, port)
        self.sel.register(rx, selectors.EVENT_READ, self.on_rx)

    def send(self, dev, now):
        try:
            self.tx.sendto(dev.packet(now), self.dest)
            self.stat_replies += 1
            return True
        except OSError as exc:
            self.stat_errors += 1
            self.emit("send error: %s" % exc)
            return False

    def on_rx(self, _sock):
        for _ in range(256):
            try:
                data, src = self.rx.recvfrom(65535)
            except (BlockingIOError, InterruptedError):
                return
            self.on_datagram(data, src)

    def on_datagram(self, data, src):
        where = "%s:%d" % src
        if len(data) < W.HEADER_SIZE or data[:4] != W.MAGIC:
            self.emit("ignored from %s len=%d (not MHED)" % (where, len(data)))
            return
        if len(data) < W.REQUEST_SIZE:
            self.emit("ignored from %s len=%d (short)" % (where, len(data)))
            return
        _, version, command = W.parse_header(data)
        handler = self.handlers.get(command)
        if handler is None:
            self.emit("request cmd=%d from %s len=%d version=0x%08x (no handler)"
                      % (command, where, len(data), version))
            return
        handler(data, src, version)

    def on_search(self, data, src, version):
        self.stat_searches += 1
        self.emit("search from %s:%d version=0x%08x len=%d" % (src[0], src[1], version, len(data)))
        if version < self.args.min_search_version:
            self.emit("search ignored version=0x%08x" % version)
            return
        devs = [d for d in self.devices if not d.silent]
        now = time.monotonic()
        if self.spread_ms <= 0 and not any(d.delay_ms for d in devs):
            sent = sum(1 for d in devs if self.send(d, now))
            self.emit("sent %d replies" % sent)
            return
        if not devs:
            self.emit("sent 0 replies")
            return
        batch = {"left": len(devs), "sent": 0}
        for d in devs:
            delay = d.delay_ms + (self.rng.uniform(0, self.spread_ms) if self.spread_ms > 0 else 0.0)
            self.schedule(now + delay / 1000.0, "reply", (d, batch))

    # ---- commands addressed to a device ----------------------------------------

    def command_targets(self, verb, data, src, version, detail, check_version=True):
        """-> (head, tail, devices): the devices with the request's MAC that take it.

        Writes the event line for a request that no device takes.
        """
        self.stat_commands += 1
        mac = bytes(data[32:38])
        head = "%s mac=%s" % (verb, W.mac_text(mac))
        tail = " ".join(x for x in (detail, "version=0x%08x" % version, "from=%s:%d" % src[:2]) if x)
        if check_version and version < self.args.min_command_version:
            self.emit("%s ignored reason=version %s" % (head, tail))
            return head, tail, []
        devs = [d for d in self.devices if d.mac == mac]
        if not devs:
            self.emit("%s unknown %s" % (head, tail))
        taking = []
        for d in devs:
            if d.silent:
                self.emit("%s ignored reason=silent %s" % (head, tail))
            else:
                taking.append(d)
        return head, tail, taking

    def changed(self, dev):
        if self.args.announce_changes:
            sent = 1 if self.send(dev, time.monotonic()) else 0
            self.emit("changed sent %d replies" % sent)

    def on_set_ip(self, data, src, version):
        req = W.parse_set_ip(data)
        detail = "ip=%s mask=%s route=%s dns1=%s dns2=%s dhcp=%d" % (
            req["ip"], req["mask"], req["route"], req["dns1"], req["dns2"], req["dhcp"])
        head, tail, devs = self.command_targets("setip", data, src, version, detail)
        for d in devs:
            ok, form = W.check_credential(data, d.password)
            if not ok:
                self.emit("%s denied form=%s %s" % (head, form, tail))
                continue
            dhcp = req["dhcp"] != 0
            changes = {"dhcp": dhcp}
            for key in ("ip", "mask", "route", "dns1", "dns2"):
                # with DHCP on, a zero field keeps the present value (no lease in the lab)
                if not dhcp or req[key] != "0.0.0.0":
                    changes[key] = req[key]
            d.update(changes)
            self.emit("%s ok form=%s %s" % (head, form, tail))
            self.changed(d)

    def on_set_mac(self, data, src, version):
        new_mac = bytes(data[40:46])
        head, tail, devs = self.command_targets("setmac", data, src, version, "new=%s" % W.mac_text(new_mac))
        for d in devs:
            d.update({"mac": W.mac_text(new_mac)})
            self.emit("%s ok %s" % (head, tail))
            self.changed(d)

    def on_restore_default(self, data, src, version):
        head, tail, devs = self.command_targets("restore", data, src, version, "")
        for d in devs:
            d.restore()
            self.emit("%s ok %s" % (head, tail))
            self.changed(d)

    def on_telnet(self, data, src, version):
        on = W.parse_header(data)[2] == W.CMD_TELNET_ON
        head, tail, devs = self.command_targets("telnet", data, src, version, "state=%s" % ("on" if on else "off"),
                                                check_version=False)
        for d in devs:
            ok, form = W.check_credential(data, d.password)
            if not ok:
                self.emit("%s denied form=%s %s" % (head, form, tail))
                continue
            d.update({"telnet": on})
            self.emit("%s ok form=%s %s" % (head, form, tail))

    # ---- control channel ------------------------------------------------------

    def command(self, line):
        tokens = shlex.split(line)
        verb, rest = tokens[0].lower(), tokens[1:]
        sel = None
        kv = {}
        plain = []
        for tok in rest:
            if "=" in tok:
                key, value = tok.split("=", 1)
                if key == "dev":
                    sel = value
                else:
                    kv[key] = value
            else:
                plain.append(tok)

        if verb == "ping":
            return "ok pong"
        if verb == "quit":
            raise Stop()
        if verb == "stats":
            return ("ok devices=%d silent=%d searches=%d replies=%d errors=%d spread=%d commands=%d"
                    % (len(self.devices), sum(1 for d in self.devices if d.silent), self.stat_searches,
                       self.stat_replies, self.stat_errors, self.spread_ms, self.stat_commands))
        if verb == "spread":
            ms = parse_int(kv.get("ms", plain[0] if plain else ""))
            if ms < 0:
                raise ValueError("spread must not be negative")
            self.spread_ms = ms
            return "ok spread=%d" % ms
        if verb == "load":
            if not plain:
                raise ValueError("load needs a path")
            self.load_devices(plain[0], None)
            return "ok devices=%d" % len(self.devices)
        if verb == "add":
            dev = Device(dict(self.base_fields(self.defaults), **normalize(kv)))
            self.devices.append(dev)
            self.sync_repeats()
            return "ok index=%d devices=%d" % (len(self.devices) - 1, len(self.devices))

        devs = self.select(sel)
        if verb == "set":
            if not kv:
                raise ValueError("set needs KEY=VALUE")
            self.apply(devs, kv)
        elif verb in ("silent", "resume"):
            self.apply(devs, {"silent": verb == "silent"})
        elif verb == "repeat":
            changes = {"repeatMs": kv.pop("ms", plain[0] if plain else "")}
            if "running" in kv:
                changes["running"] = kv.pop("running")
            if kv:
                raise ValueError("unknown repeat options: %s" % ", ".join(kv))
            self.apply(devs, changes)
        elif verb == "send":
            now = time.monotonic()
            sent = sum(1 for d in devs if not d.silent and self.send(d, now))
            self.emit("ctl sent %d replies" % sent)
            return "ok sent=%d" % sent
        elif verb == "remove":
            if sel is None:
                raise ValueError("remove needs dev=SEL")
            gone = set(id(d) for d in devs)
            for d in devs:
                d.alive = False
            self.devices = [d for d in self.devices if id(d) not in gone]
            return "ok n=%d devices=%d" % (len(devs), len(self.devices))
        elif verb == "get":
            if not devs:
                raise ValueError("no device selected")
            return "ok " + json.dumps(devs[0].public_spec(), sort_keys=True)
        else:
            raise ValueError("unknown command %r" % verb)
        return "ok n=%d" % len(devs)

    def apply(self, devs, changes):
        # check on a copy first, so that a bad value changes no device
        if devs:
            Device(dict(devs[0].profile, **normalize(changes)))
        for d in devs:
            d.update(changes)
        self.sync_repeats()

    # ---- main loop ------------------------------------------------------------

    def run(self):
        self.emit("listening if=%s group=%s:%d answer=%s:%d devices=%d control=%s"
                  % (self.ifaddr, W.SEARCH_GROUP, W.SEARCH_PORT, W.ANSWER_GROUP, W.SEARCH_PORT,
                     len(self.devices), self.args.control or "-"))
        self.emit("ready")
        try:
            while True:
                for key, _ in self.sel.select(self.timeout()):
                    key.data(key.fileobj)
                self.run_due()
        except (Stop, KeyboardInterrupt):
            pass
        finally:
            self.close()
            self.emit("stopped")

    def close(self):
        for conn in list(self.clients):
            self.close_client(conn)
        if self.ctl_sock is not None:
            self.ctl_sock.close()
            try:
                os.unlink(self.ctl_path)
            except OSError:
                pass
        for s in (getattr(self, "rx", None), getattr(self, "tx", None)):
            if s is not None:
                s.close()


in_named_netns = W.in_named_netns


def build_parser():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                allow_abbrev=False)
    p.add_argument("--ifaddr", required=True, help="IPv4 address of the interface to join and answer on")
    p.add_argument("--profile", help="JSON device profile file")
    p.add_argument("--count", type=int, help="play N devices made from the defaults (mac+i, ip+i)")
    p.add_argument("--mac-step", type=int, default=1, help="MAC increment between generated devices")
    p.add_argument("--ip-step", type=int, default=1, help="IPv4 increment between generated devices (0: same ip)")
    p.add_argument("--spread-ms", type=int, default=0, help="random answer delay in [0, N] ms per device")
    p.add_argument("--seed", type=int, help="seed of the answer-delay generator")
    p.add_argument("--control", help="path of the UNIX control socket to create")
    p.add_argument("--min-search-version", type=lambda s: int(s, 0), default=0,
                   help="ignore search requests of a lower version (default 0: answer all)")
    p.add_argument("--min-command-version", type=lambda s: int(s, 0), default=0,
                   help="ignore set-IP, set-MAC and restore-default requests of a lower version (default 0)")
    p.add_argument("--announce-changes", action="store_true",
                   help="send the device's reply at once after a set-IP, set-MAC or restore-default it obeyed")
    p.add_argument("--allow-any-netns", action="store_true",
                   help="allow a non-loopback --ifaddr outside a namespace made by 'ip netns add'")
    g = p.add_argument_group("device fields (applied to every device, over the profile)")
    for key in FIELD_KEYS:
        g.add_argument("--" + key, dest="field_" + key, metavar="VALUE")
    return p


def main(argv):
    if argv and argv[0] == "ctl":
        return ctl_client(argv[1:])
    args = build_parser().parse_args(argv)
    try:
        socket.inet_pton(socket.AF_INET, args.ifaddr)
    except OSError:
        print("error: bad --ifaddr %r" % args.ifaddr, file=sys.stderr)
        return 2
    if not args.ifaddr.startswith("127.") and not args.allow_any_netns and not in_named_netns():
        print("error: refusing to answer on %s outside a lab network namespace; run it with "
              "'ip netns exec NS' (or pass --allow-any-netns)" % args.ifaddr, file=sys.stderr)
        return 2
    if args.count is not None and args.count < 0:
        print("error: --count must not be negative", file=sys.stderr)
        return 2
    cli_fields = {key: getattr(args, "field_" + key) for key in FIELD_KEYS
                  if getattr(args, "field_" + key) is not None}
    sim = Simulator(args, cli_fields)
    try:
        sim.load_devices(args.profile, args.count)
        sim.open_sockets()
        if args.control:
            sim.open_control(args.control)
    except (ValueError, OSError) as exc:
        print("error: %s" % exc, file=sys.stderr)
        sim.close()
        return 2

    def on_term(_signo, _frame):
        raise Stop()

    signal.signal(signal.SIGTERM, on_term)
    sim.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
