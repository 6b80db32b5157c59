"""What every lab simulator shares: the control channel (a UNIX stream socket, one command line in,
one answer line out), the client that sends one command, and small value readers."""

import os
import re
import selectors
import shlex
import socket
import stat
import sys


class Stop(Exception):
    """Raised by a control command (quit) to end the simulator's loop."""


def mask_password(line):
    """The control line as it is echoed: a password value never reaches the output."""
    if "password" not in line:
        return line
    try:
        tokens = shlex.split(line)
    except ValueError:
        return re.sub(r"password=.*", "password=***", line)
    return shlex.join(re.sub(r"^password=.*", "password=***", t, flags=re.S) for t in tokens)


def parse_bool(value):
    if isinstance(value, bool):
        return value
    text = str(value).strip().lower()
    if text in ("1", "true", "yes", "on"):
        return True
    if text in ("0", "false", "no", "off"):
        return False
    raise ValueError("bad boolean %r" % value)


def parse_int(value):
    if isinstance(value, bool):
        raise ValueError("bad number %r" % value)
    if isinstance(value, int):
        return value
    return int(str(value).strip(), 0)


def ctl_client(argv):
    """PROG ctl PATH COMMAND...: sends one command, prints the answer, 0 on "ok"."""
    if len(argv) < 2:
        print("usage: %s ctl PATH COMMAND..." % os.path.basename(sys.argv[0]), file=sys.stderr)
        return 2
    path, line = argv[0], " ".join(argv[1:])
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10.0)
        s.connect(path)
        s.sendall((line + "\n").encode())
        buf = b""
        while b"\n" not in buf:
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
    answer = buf.decode("utf-8", "replace").split("\n", 1)[0]
    print(answer)
    return 0 if answer == "ok" or answer.startswith("ok ") else 1


class ControlChannel:
    """Mixin of a simulator with a selector self.sel, a client table self.clients, emit(line) and
    command(line) -> answer. Selector callbacks may be called with or without the event mask."""

    def open_control(self, path):
        try:
            if stat.S_ISSOCK(os.lstat(path).st_mode):
                os.unlink(path)
        except FileNotFoundError:
            pass
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        srv.bind(path)
        os.chmod(path, 0o600)
        srv.listen(8)
        srv.setblocking(False)
        self.ctl_sock, self.ctl_path = srv, path
        self.sel.register(srv, selectors.EVENT_READ, self.on_accept_ctl)

    def on_accept_ctl(self, srv, *_):
        try:
            conn, _ = srv.accept()
        except (BlockingIOError, InterruptedError):
            return
        conn.settimeout(5.0)
        self.clients[conn] = b""
        self.sel.register(conn, selectors.EVENT_READ, self.on_ctl)

    def close_client(self, conn):
        self.sel.unregister(conn)
        self.clients.pop(conn, None)
        conn.close()

    def on_ctl(self, conn, *_):
        try:
            chunk = conn.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            self.close_client(conn)
            return
        buf = self.clients[conn] + chunk
        if len(buf) > 1 << 20:
            self.close_client(conn)
            return
        stop = False
        while b"\n" in buf:
            raw, buf = buf.split(b"\n", 1)
            line = raw.decode("utf-8", "replace").strip()
            if not line:
                continue
            self.emit("ctl %s" % mask_password(line))
            try:
                answer = self.command(line)
            except Stop:
                answer, stop = "ok", True
            except (ValueError, OSError, KeyError, IndexError, TypeError) as exc:
                answer = "err %s" % str(exc).replace("\n", " ")
            try:
                conn.sendall((answer + "\n").encode("utf-8", "replace"))
            except OSError:
                self.close_client(conn)
                return
            if stop:
                raise Stop()
        self.clients[conn] = buf
