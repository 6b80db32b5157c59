"""Shared parts of the simulator self-tests: checks, simulator processes, the two-namespace lab.

The lab is a veth pair between "<prefix>l" (searcher side, 10.99.0.1) and "<prefix>d" (device
side, 10.99.0.2), prefix "dvs<pid>"; neither namespace has a multicast route, so every send must
name its interface. Both namespaces are removed whatever happens.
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
PY = "/usr/bin/python3"
LIB_IP, DEV_IP = "10.99.0.1", "10.99.0.2"
IP_MULTICAST_ALL = getattr(socket, "IP_MULTICAST_ALL", 49)
IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)
IP_TTL = getattr(socket, "IP_TTL", 2)

FAILS = []


def check(cond, what):
    print("  %s %s" % ("ok  " if cond else "FAIL", what))
    sys.stdout.flush()
    if not cond:
        FAILS.append(what)
    return bool(cond)


def section(title):
    print(title)
    sys.stdout.flush()


class Capture:
    """A receive socket joined to one group on one interface; keeps the TTL of each datagram."""

    def __init__(self, group, port, ifaddr):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind((group, port))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton(group) + socket.inet_aton(ifaddr))
        self.sock.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        self.sock.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)

    def collect(self, want=None, timeout=5.0, quiet=None):
        """[(data, src, ttl)] until `want` came, `timeout` passed, or `quiet` s without one."""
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
            last = time.monotonic()
            got.append((data, src, ttl))
        return got

    def drain(self):
        self.collect(timeout=0.3, quiet=0.15)

    def close(self):
        self.sock.close()


class Proc:
    """A simulator process with its stdout lines in a queue and a control socket."""

    def __init__(self, cmd, ctl=None, ready="ready", timeout=15.0):
        self.ctl = ctl
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.log = []
        threading.Thread(target=self._read, daemon=True).start()
        if ready and not self.wait_line(ready, timeout):
            self.stop()
            raise RuntimeError("%s did not get ready: %s %s" % (cmd, self.log, self.proc.stderr.read()))

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_line(self, prefix, timeout=10.0):
        """The next line that begins with prefix (earlier lines are passed over), or None."""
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

    def pending(self, settle=0.3):
        """Every line that arrives within `settle` s of quiet."""
        out = []
        while True:
            try:
                line = self.lines.get(timeout=settle)
            except queue.Empty:
                return out
            if line is None:
                return out
            self.log.append(line)
            out.append(line)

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

    def get_json(self, line):
        answer = self.cmd(line)
        if not answer.startswith("ok "):
            return None
        return json.loads(answer[3:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        out = ""
        try:
            out = self.proc.stderr.read()
        except (OSError, ValueError):
            pass
        return out


def ns_cmd(ns, *argv):
    return ["ip", "netns", "exec", ns, PY] + list(argv)


def run_json(argv, timeout=60):
    """Runs a tool and returns (exit status, [JSON objects of its stdout lines], stderr)."""
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    objs = []
    for line in r.stdout.splitlines():
        try:
            objs.append(json.loads(line))
        except ValueError:
            objs.append({"event": "unparsed", "line": line})
    return r.returncode, objs, r.stderr


def events(objs, name):
    return [o for o in objs if o.get("event") == name]


def lab_main(script, inner, outer=None):
    """Entry of a self-test: the outer run calls outer() (checks in the root namespace), makes the
    lab and runs `script --inner DEVNS TMP` in the searcher namespace; the inner run calls
    inner(devns, tmp). The device namespace's interface is DEVNS[:-1] + "b"."""
    if len(sys.argv) == 4 and sys.argv[1] == "--inner":
        try:
            inner(sys.argv[2], sys.argv[3])
        except Exception as exc:  # a crash of the checks is a failure, not a pass
            import traceback
            traceback.print_exc()
            check(False, "self-test raised %s" % exc)
        print("%d failure(s)" % len(FAILS))
        return 1 if FAILS else 0
    if os.geteuid() != 0:
        print("SKIP: needs root (network namespaces)")
        return 77
    prefix = "dvs%d" % os.getpid()
    lib, dev = prefix + "l", prefix + "d"
    made = []
    tmp = tempfile.mkdtemp(prefix="dvs")

    def run(*cmd):
        subprocess.run(cmd, check=True)

    try:
        if outer is not None:
            outer()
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
        r = subprocess.run(["ip", "netns", "exec", lib, PY, os.path.abspath(script), "--inner", dev, tmp])
        return 1 if FAILS else r.returncode
    finally:
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns])
        for name in os.listdir(tmp):
            os.unlink(os.path.join(tmp, name))
        os.rmdir(tmp)
