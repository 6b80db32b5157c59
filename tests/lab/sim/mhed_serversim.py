#!/usr/bin/python3
"""MHED server simulator for the lab (Python standard library only).

Server mode, inside a lab network namespace:
    ip netns exec NS /usr/bin/python3 mhed_serversim.py --ifaddr 10.99.0.2 [options]
plays one or more servers of the notify-server role. It joins the server groups 234.55.55.57
and 234.55.55.58 (port 23457) on --ifaddr and answers every server query (command 24, "MHED",
at least 140 bytes, any version, heard on either group) with one 196-byte server announcement
(command 25, version 0x20000) per server that is not silent, sent to 234.55.55.58:23457 out of
that interface only (IP_MULTICAST_IF, TTL 1, loop on). --announce-ms N also announces every
N ms unprompted.

Query mode (the search-server side):
    ip netns exec NS /usr/bin/python3 mhed_serversim.py query --ifaddr 10.99.0.1 [options]
sends a server query to 234.55.55.57:23457 (--group answer: to 234.55.55.58) and prints the
announcements heard on 234.55.55.58 as JSON lines (see QUERY MODE).

Control client:
    /usr/bin/python3 mhed_serversim.py ctl PATH COMMAND...   (prints the answer; exit 0 on "ok")

SERVER KEYS (in --server, in "set" and "add"; --KEY options of the same names set the defaults):
    guid        "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional); default a new random
                GUID per server; sent in the Windows memory layout at offset 16
    used        true/false or 1/0 (default true), offset 12
    ip          the ip text, at most 64 bytes (default --ifaddr), offset 32
    mac         "AA:BB:CC:DD:EE:FF" (default the MAC of --ifaddr's interface), offset 96
    port        u16 (default 6001), offset 102
    type        u32 (default 1), offset 104
    version     version text, at most 76 bytes, a full field has no NUL (default "1.0.0"), offset 108
    silent      true/false (default false): answers nothing and announces nothing
    wireVersion header version word (default 0x20000)
    size        datagram length (default 196; other lengths make malformed announcements)
    magic       4 characters (default "MHED"); command  header command (default 25)
With --count N, N servers are made from the defaults, each with its own GUID. Each --server
'KEY=VALUE ...' (shell-quoted tokens) adds one server over the defaults; --count and --server add
up (count first). "{i}" in a default version or ip text becomes the server's index (also for
"add"). Without --count and --server there is one server.

Options: --ifaddr A (required), --control PATH (UNIX control socket), --announce-ms N (0: off),
--count N, --server PROFILE (repeatable), --guid, --used, --ip, --mac, --port, --type, --version,
--silent, --wireVersion, --size, --magic, --command (defaults of every server),
--allow-any-netns (a non-loopback --ifaddr outside a namespace made by 'ip netns add').
Signals: SIGUSR1 makes every server silent, SIGUSR2 resumes every server, SIGTERM stops.

Event lines on stdout (each flushed at once; a line that would block a full pipe is dropped
and counted):
    listening if=A groups=234.55.55.57,234.55.55.58:23457 answer=234.55.55.58:23457 servers=N control=PATH|-
    ready
    query from A:P group=G version=0xVVVVVVVV len=L
    sent N announcements             (the answers to one query)
    announce sent N announcements    (one unprompted --announce-ms tick)
    ctl sent N announcements         (the control command "send")
    ignored from A:P group=G len=L (REASON)    (no server query; announcements heard are not shown)
    signal silent n=N | signal resume n=N
    ctl LINE
    send error: TEXT
    dropped N lines
    stopped

Control channel (--control PATH): one command per line, one answer line, "ok[ ...]" or
"err TEXT". When "ok" comes back the change is in force for every announcement after it.
SEL (srv=SEL or dev=SEL) is "all" (default), a GUID, an index "#I" or a range "#I-J".
    ping                        -> ok pong
    get [srv=SEL]               -> ok {JSON of the first selected server}
    list                        -> ok [JSON of every server]
    set [srv=SEL] KEY=VALUE...  -> ok n=COUNT
    silent [srv=SEL]            -> ok n=COUNT
    resume [srv=SEL]            -> ok n=COUNT
    newguid [srv=SEL]           -> ok n=COUNT    (each selected server takes a new random GUID)
    send [srv=SEL]              -> ok sent=COUNT (announce now)
    announce ms=N               -> ok ms=N       (unprompted announcements every N ms; 0 off)
    add KEY=VALUE...            -> ok index=I servers=N
    remove srv=SEL              -> ok n=COUNT servers=N
    stats                       -> ok servers=N silent=S queries=Q announcements=A errors=E
    quit                        -> ok

QUERY MODE options: --ifaddr A (required), --group send|answer (default send), --wait-ms N
(default 4000), --interval-ms N (send a query again every N ms while waiting; 0: once),
--no-send (only listen), --count N (stop after N announcements; exit 1 when fewer came),
--version V (default 0x20000), --size N (default 140), --show-queries (also print the queries
that others send to 234.55.55.57), --all (also print other datagrams), --strict-off (print
announcements of any length that hold the whole record), --allow-any-netns.
Lines:
    {"event": "sent", "command": 24, "version": 131072, "length": 140, "to": "234.55.55.57:23457",
     "from": "A:P"}
    {"event": "announce", "src": "A:P", "group": "234.55.55.58", "ttl": 1, "wireVersion": 131072,
     "command": 25, "magic": "MHED", "length": 196, "used": 1, "id": "{GUID}", "ip": "a.b.c.d",
     "mac": "aa:bb:cc:dd:ee:ff", "port": P, "type": T, "version": "text", "padZero": true}
    {"event": "query", "src": "A:P", "group": G, "version": V, "length": L}      (--show-queries)
    {"event": "other", "src": "A:P", "group": G, "length": L, "hex": "..."}      (--all)
    {"event": "done", "announcements": N, "queries": Q, "other": M}
The query client's own datagrams are left out.
"""

import argparse
import fcntl
import json
import os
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
IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)
IP_TTL = getattr(socket, "IP_TTL", 2)
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
SIOCGIFADDR = 0x8915
SIOCGIFHWADDR = 0x8927

SERVER_KEYS = ("guid", "used", "ip", "mac", "port", "type", "version", "silent",
               "wireVersion", "size", "magic", "command")
GROUPS = (W.SERVER_GROUP, W.SERVER_ANSWER_GROUP)


def interface_mac(ifaddr):
    """MAC of the interface that holds ifaddr (zeros when none is found)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _, name in socket.if_nameindex():
            req = struct.pack("16s16x", name.encode()[:15])
            try:
                addr = fcntl.ioctl(s.fileno(), SIOCGIFADDR, req)
            except OSError:
                continue
            if socket.inet_ntoa(addr[20:24]) != ifaddr:
                continue
            try:
                hw = fcntl.ioctl(s.fileno(), SIOCGIFHWADDR, req)
            except OSError:
                break
            return W.mac_text(hw[18:24])
    return "00:00:00:00:00:00"


class Server:
    """One announced server: its fields in user form and the announcement built from them."""

    def __init__(self, fields):
        self.profile = {}
        self.update(fields)

    def update(self, changes):
        for key in changes:
            if key not in SERVER_KEYS:
                raise ValueError("unknown key %r" % key)
        profile = dict(self.profile)
        profile.update(changes)
        if "guid" not in profile:
            profile["guid"] = W.guid_text(W.new_guid())
        self.packet, self.guid, self.silent, self.effective = self._compile(profile)
        self.profile = profile

    @staticmethod
    def _compile(profile):
        try:
            guid = W.guid_bytes(str(profile["guid"]))
            used = 1 if parse_bool(profile.get("used", True)) else 0
            ip = str(profile.get("ip", ""))
            mac = W.mac_bytes(str(profile.get("mac", "00:00:00:00:00:00")))
            port = parse_int(profile.get("port", 6001))
            type_code = parse_int(profile.get("type", 1))
            version = str(profile.get("version", "1.0.0"))
            silent = parse_bool(profile.get("silent", False))
            wire_version = parse_int(profile.get("wireVersion", W.VER_SERVER))
            size = parse_int(profile.get("size", W.SERVER_REPLY_SIZE))
            magic = str(profile.get("magic", "MHED")).encode("latin-1")
            command = parse_int(profile.get("command", W.CMD_SERVER_REPLY))
            ip.encode("latin-1")
            version.encode("latin-1")
        except (TypeError, UnicodeEncodeError) as exc:
            raise ValueError(str(exc)) from None
        if not 0 <= port <= 0xFFFF:
            raise ValueError("port %d out of range" % port)
        if not 0 <= type_code <= 0xFFFFFFFF or not 0 <= wire_version <= 0xFFFFFFFF:
            raise ValueError("type and wireVersion are u32")
        if not W.HEADER_SIZE <= size <= 65507:
            raise ValueError("size %d out of range 12..65507" % size)
        if len(magic) != 4:
            raise ValueError("magic must be 4 characters")
        packet = W.build_server_announcement(used, guid, ip, mac, port, type_code, version, wire_version,
                                             size, magic, command & 0xFFFFFFFF)
        effective = {"guid": W.guid_text(guid), "used": bool(used), "ip": ip, "mac": W.mac_text(mac),
                     "port": port, "type": type_code, "version": version, "silent": silent,
                     "wireVersion": "0x%x" % wire_version, "size": size, "magic": magic.decode("latin-1"),
                     "command": command}
        return packet, guid, silent, effective

    def public(self):
        """Every key with the value in force (texts as given, before any cut to the field)."""
        return dict(self.effective)


class ServerSim(ControlChannel):
    def __init__(self, args):
        self.args = args
        self.ifaddr = args.ifaddr
        self.servers = []
        self.announce_ms = args.announce_ms
        self.next_announce = None
        self.stat_queries = 0
        self.stat_sent = 0
        self.stat_errors = 0
        self.dropped_lines = 0
        self.clients = {}
        self.ctl_sock = None
        self.rx = []
        self.tx = None
        self.sel = selectors.DefaultSelector()
        try:
            if stat.S_ISFIFO(os.fstat(1).st_mode) or stat.S_ISSOCK(os.fstat(1).st_mode):
                os.set_blocking(1, False)
        except OSError:
            pass

    # ---- output ---------------------------------------------------------------

    def emit(self, line):
        if self.dropped_lines:
            try:
                os.write(1, ("dropped %d lines\n" % self.dropped_lines).encode())
                self.dropped_lines = 0
            except BlockingIOError:
                self.dropped_lines += 1
                return
            except OSError:
                return
        try:
            os.write(1, (line[:4000] + "\n").encode("utf-8", "replace"))
        except BlockingIOError:
            self.dropped_lines += 1
        except OSError:
            pass

    # ---- servers ----------------------------------------------------------------

    def defaults(self):
        base = {"ip": self.ifaddr, "mac": self.args.default_mac}
        base.update(self.args.defaults)
        return base

    def make(self, fields, index):
        """A server over the defaults; "{i}" in the default version and ip texts becomes index."""
        profile = dict(self.defaults())
        for key in ("version", "ip"):
            if isinstance(profile.get(key), str):
                profile[key] = profile[key].replace("{i}", str(index))
        profile.update(fields)
        return Server(profile)

    def load(self):
        count = self.args.count
        if count is None and not self.args.server:
            count = 1
        for i in range(count or 0):
            self.servers.append(self.make({}, i))
        for text in self.args.server or ():
            self.servers.append(self.make(parse_kv(shlex.split(text)), len(self.servers)))

    def select(self, sel):
        if sel is None or sel == "all":
            return list(self.servers)
        if sel.startswith("#"):
            body = sel[1:]
            lo, hi = (int(x) for x in body.split("-", 1)) if "-" in body else (int(body), int(body))
            if lo < 0 or hi < lo:
                raise ValueError("bad index range %r" % sel)
            return self.servers[lo:hi + 1]
        guid = W.guid_bytes(sel)
        return [s for s in self.servers if s.guid == guid]

    # ---- network ----------------------------------------------------------------

    def open_sockets(self):
        for group in GROUPS:
            rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
            rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            rx.bind((group, W.SERVER_PORT))
            rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                          socket.inet_aton(group) + socket.inet_aton(self.ifaddr))
            rx.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
            rx.setblocking(False)
            self.rx.append(rx)
            self.sel.register(rx, selectors.EVENT_READ, lambda sock, g=group: self.on_rx(sock, g))
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        tx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        tx.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(self.ifaddr))
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        try:
            tx.bind((self.ifaddr, W.SERVER_PORT))
        except OSError:
            tx.bind((self.ifaddr, 0))
        self.tx = tx

    def send_all(self, servers):
        sent = 0
        for srv in servers:
            # read at send time: a signal that silenced the server has already taken effect
            if srv.silent or srv not in self.servers:
                continue
            try:
                self.tx.sendto(srv.packet, (W.SERVER_ANSWER_GROUP, W.SERVER_PORT))
                self.stat_sent += 1
                sent += 1
            except OSError as exc:
                self.stat_errors += 1
                self.emit("send error: %s" % exc)
        return sent

    def on_rx(self, sock, group):
        for _ in range(256):
            try:
                data, src = sock.recvfrom(65535)
            except (BlockingIOError, InterruptedError):
                return
            self.on_datagram(data, src, group)

    def on_datagram(self, data, src, group):
        where = "%s:%d group=%s" % (src[0], src[1], group)
        if len(data) == W.SERVER_REPLY_SIZE and data[:4] == W.MAGIC and \
                W.parse_header(data)[2] == W.CMD_SERVER_REPLY:
            return  # an announcement (our own loop copy or another server's)
        if len(data) < W.REQUEST_SIZE or data[:4] != W.MAGIC:
            self.emit("ignored from %s len=%d (%s)" % (where, len(data),
                                                         "short" if data[:4] == W.MAGIC else "not MHED"))
            return
        _, version, command = W.parse_header(data)
        if command != W.CMD_SERVER_QUERY:
            self.emit("ignored from %s len=%d (command %d)" % (where, len(data), command))
            return
        self.stat_queries += 1
        self.emit("query from %s version=0x%08x len=%d" % (where, version, len(data)))
        self.emit("sent %d announcements" % self.send_all(self.servers))

    # ---- control ----------------------------------------------------------------

    def command(self, line):
        tokens = shlex.split(line)
        verb, rest = tokens[0].lower(), tokens[1:]
        sel = None
        kv = {}
        for tok in rest:
            if "=" not in tok:
                raise ValueError("expected KEY=VALUE, got %r" % tok)
            key, value = tok.split("=", 1)
            if key in ("srv", "dev"):
                sel = value
            else:
                kv[key] = value
        if verb == "ping":
            return "ok pong"
        if verb == "quit":
            raise Stop()
        if verb == "stats":
            return ("ok servers=%d silent=%d queries=%d announcements=%d errors=%d"
                    % (len(self.servers), sum(1 for s in self.servers if s.silent), self.stat_queries,
                       self.stat_sent, self.stat_errors))
        if verb == "list":
            return "ok " + json.dumps([s.public() for s in self.servers], sort_keys=True)
        if verb == "announce":
            ms = parse_int(kv.get("ms", ""))
            if ms < 0:
                raise ValueError("ms must not be negative")
            self.set_announce(ms)
            return "ok ms=%d" % ms
        if verb == "add":
            srv = self.make(kv, len(self.servers))
            self.servers.append(srv)
            return "ok index=%d servers=%d" % (len(self.servers) - 1, len(self.servers))
        servers = self.select(sel)
        if verb == "get":
            if not servers:
                raise ValueError("no server selected")
            return "ok " + json.dumps(servers[0].public(), sort_keys=True)
        if verb == "set":
            if not kv:
                raise ValueError("set needs KEY=VALUE")
            self.apply(servers, kv)
        elif verb in ("silent", "resume"):
            self.apply(servers, {"silent": verb == "silent"})
        elif verb == "newguid":
            for s in servers:
                s.update({"guid": W.guid_text(W.new_guid())})
        elif verb == "send":
            sent = self.send_all(servers)
            self.emit("ctl sent %d announcements" % sent)
            return "ok sent=%d" % sent
        elif verb == "remove":
            if sel is None:
                raise ValueError("remove needs srv=SEL")
            gone = set(id(s) for s in servers)
            self.servers = [s for s in self.servers if id(s) not in gone]
            return "ok n=%d servers=%d" % (len(servers), len(self.servers))
        else:
            raise ValueError("unknown command %r" % verb)
        return "ok n=%d" % len(servers)

    def apply(self, servers, changes):
        if servers:
            Server(dict(servers[0].profile, **changes))  # check first: a bad value changes nothing
        for s in servers:
            s.update(changes)

    def set_announce(self, ms):
        self.announce_ms = ms
        self.next_announce = time.monotonic() + ms / 1000.0 if ms > 0 else None

    def open_signals(self):
        """SIGUSR1/SIGUSR2 reach the loop through a wake-up socket, so they act between events."""
        self.sig_r, self.sig_w = socket.socketpair()
        self.sig_r.setblocking(False)
        self.sig_w.setblocking(False)
        signal.set_wakeup_fd(self.sig_w.fileno(), warn_on_full_buffer=False)
        for signo in (signal.SIGUSR1, signal.SIGUSR2):
            signal.signal(signo, lambda *_: None)
        self.sel.register(self.sig_r, selectors.EVENT_READ, self.on_signals)

    def on_signals(self, sock):
        try:
            data = sock.recv(256)
        except (BlockingIOError, InterruptedError):
            return
        for signo in data:
            if signo not in (signal.SIGUSR1, signal.SIGUSR2):
                continue
            silent = signo == signal.SIGUSR1
            for s in self.servers:
                s.update({"silent": silent})
            self.emit("signal %s n=%d" % ("silent" if silent else "resume", len(self.servers)))

    # ---- main loop ----------------------------------------------------------------

    def run(self):
        self.emit("listening if=%s groups=%s,%s:%d answer=%s:%d servers=%d control=%s"
                  % (self.ifaddr, GROUPS[0], GROUPS[1], W.SERVER_PORT, W.SERVER_ANSWER_GROUP, W.SERVER_PORT,
                     len(self.servers), self.args.control or "-"))
        self.set_announce(self.announce_ms)
        self.emit("ready")
        try:
            while True:
                timeout = None
                if self.next_announce is not None:
                    timeout = max(0.0, self.next_announce - time.monotonic())
                for key, _ in self.sel.select(timeout):
                    key.data(key.fileobj)
                now = time.monotonic()
                if self.next_announce is not None and now >= self.next_announce:
                    sent = self.send_all(self.servers)
                    if sent:
                        self.emit("announce sent %d announcements" % sent)
                    self.next_announce += self.announce_ms / 1000.0
                    if self.next_announce <= now:
                        self.next_announce = now + self.announce_ms / 1000.0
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
        for s in self.rx + [self.tx, getattr(self, "sig_r", None), getattr(self, "sig_w", None)]:
            if s is not None:
                s.close()


def parse_kv(tokens):
    out = {}
    for tok in tokens:
        if "=" not in tok:
            raise ValueError("expected KEY=VALUE, got %r" % tok)
        key, value = tok.split("=", 1)
        if key not in SERVER_KEYS:
            raise ValueError("unknown key %r" % key)
        out[key] = value
    return out


# ---- query mode ---------------------------------------------------------------------

def out(obj):
    sys.stdout.write(json.dumps(obj, sort_keys=True) + "\n")
    sys.stdout.flush()


def query_main(argv):
    p = argparse.ArgumentParser(prog="mhed_serversim.py query", allow_abbrev=False)
    p.add_argument("--ifaddr", required=True)
    p.add_argument("--group", choices=("send", "answer"), default="send")
    p.add_argument("--wait-ms", type=int, default=4000)
    p.add_argument("--interval-ms", type=int, default=0)
    p.add_argument("--no-send", action="store_true")
    p.add_argument("--count", type=int)
    p.add_argument("--version", type=lambda s: int(s, 0), default=W.VER_SERVER)
    p.add_argument("--size", type=int, default=W.SERVER_QUERY_SIZE)
    p.add_argument("--show-queries", action="store_true")
    p.add_argument("--all", action="store_true")
    p.add_argument("--strict-off", action="store_true")
    p.add_argument("--allow-any-netns", action="store_true")
    args = p.parse_args(argv)
    if not guard(args):
        return 2
    sel = selectors.DefaultSelector()
    socks = []
    try:
        listen_groups = [W.SERVER_ANSWER_GROUP] + ([W.SERVER_GROUP] if args.show_queries or args.all else [])
        for group in listen_groups:
            rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
            rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            rx.bind((group, W.SERVER_PORT))
            rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                          socket.inet_aton(group) + socket.inet_aton(args.ifaddr))
            rx.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
            rx.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
            rx.setblocking(False)
            socks.append(rx)
            sel.register(rx, selectors.EVENT_READ, group)
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        socks.append(tx)
        tx.bind((args.ifaddr, 0))
        tx.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.ifaddr))
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        own = tx.getsockname()[:2]
        dest = (W.SERVER_GROUP if args.group == "send" else W.SERVER_ANSWER_GROUP, W.SERVER_PORT)
        query = W.build_server_query(args.version, args.size)

        def send_query():
            tx.sendto(query, dest)
            out({"event": "sent", "command": W.CMD_SERVER_QUERY, "version": args.version, "length": len(query),
                 "to": "%s:%d" % dest, "from": "%s:%d" % own})

        counts = {"announcements": 0, "queries": 0, "other": 0}
        start = time.monotonic()
        deadline = start + args.wait_ms / 1000.0
        next_query = None
        if not args.no_send:
            send_query()
            if args.interval_ms > 0:
                next_query = start + args.interval_ms / 1000.0
        while args.count is None or counts["announcements"] < args.count:
            now = time.monotonic()
            if now >= deadline:
                break
            if next_query is not None and now >= next_query:
                send_query()
                next_query += args.interval_ms / 1000.0
            wake = deadline if next_query is None else min(deadline, next_query)
            for key, _ in sel.select(max(0.0, wake - time.monotonic())):
                read_one(key.fileobj, key.data, own, args, counts)
        counts["event"] = "done"
        out(counts)
        return 1 if args.count is not None and counts["announcements"] < args.count else 0
    except OSError as exc:
        print("error: %s" % exc, file=sys.stderr)
        return 2
    finally:
        for s in socks:
            s.close()


def read_one(sock, group, own, args, counts):
    try:
        data, anc, _, src = sock.recvmsg(65535, socket.CMSG_SPACE(4))
    except (BlockingIOError, InterruptedError):
        return
    if src[:2] == own:
        return
    ttl = None
    for level, typ, cdata in anc:
        if level == socket.IPPROTO_IP and typ == IP_TTL:
            ttl = struct.unpack("i", cdata[:4])[0]
    base = {"src": "%s:%d" % src, "group": group, "ttl": ttl}
    if group == W.SERVER_ANSWER_GROUP:
        rec = W.parse_server_announcement(data, strict=not args.strict_off)
        if rec is not None:
            counts["announcements"] += 1
            rec.update(base, event="announce")
            out(rec)
            return
    head = W.parse_header(data)
    if group == W.SERVER_GROUP and head and head[0] == W.MAGIC and head[2] == W.CMD_SERVER_QUERY \
            and args.show_queries:
        counts["queries"] += 1
        out(dict(base, event="query", version=head[1], length=len(data)))
        return
    if args.all:
        counts["other"] += 1
        out(dict(base, event="other", length=len(data), hex=data[:512].hex()))


# ---- entry --------------------------------------------------------------------------

def guard(args):
    try:
        socket.inet_pton(socket.AF_INET, args.ifaddr)
    except OSError:
        print("error: bad --ifaddr %r" % args.ifaddr, file=sys.stderr)
        return False
    if not args.ifaddr.startswith("127.") and not args.allow_any_netns and not W.in_named_netns():
        print("error: refusing to use %s outside a lab network namespace; run it with "
              "'ip netns exec NS' (or pass --allow-any-netns)" % args.ifaddr, file=sys.stderr)
        return False
    return True


def build_parser():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                allow_abbrev=False)
    p.add_argument("--ifaddr", required=True)
    p.add_argument("--control")
    p.add_argument("--announce-ms", type=int, default=0)
    p.add_argument("--count", type=int)
    p.add_argument("--server", action="append")
    p.add_argument("--allow-any-netns", action="store_true")
    for key in SERVER_KEYS:
        p.add_argument("--" + key, dest="key_" + key, metavar="VALUE")
    return p


def main(argv):
    if argv and argv[0] == "ctl":
        return ctl_client(argv[1:])
    if argv and argv[0] == "query":
        return query_main(argv[1:])
    args = build_parser().parse_args(argv)
    if not guard(args):
        return 2
    if args.count is not None and args.count < 0 or args.announce_ms < 0:
        print("error: --count and --announce-ms must not be negative", file=sys.stderr)
        return 2
    args.defaults = {k: getattr(args, "key_" + k) for k in SERVER_KEYS if getattr(args, "key_" + k) is not None}
    args.default_mac = interface_mac(args.ifaddr)
    sim = ServerSim(args)
    try:
        sim.load()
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
    sim.open_signals()
    sim.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
