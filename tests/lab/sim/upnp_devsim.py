#!/usr/bin/python3
"""Lab simulator of a UPnP IP camera (Python standard library only).

    ip netns exec NS /usr/bin/python3 upnp_devsim.py --ifaddr A [--control PATH] [options]

SSDP: joins 239.255.255.250:1900 on --ifaddr (IP_MULTICAST_ALL 0) and answers each M-SEARCH
whose ST is upnp:rootdevice or ssdp:all with one unicast "HTTP/1.1 200 OK" answer, sent from a
socket bound to --ifaddr, carrying LOCATION (default http://IFADDR:HTTPPORT/desc.xml) and the
USN of the device's UDN.
HTTP: serves the device description at every path on IFADDR:HTTPPORT, with Content-Length,
then closes the connection. The description is the UPnP root device document with the fields
below; its first service is the kind's service type.

Options (also "set KEY=VALUE" on the control channel):
    --kind hik|dahua|other   serviceType and manufacturer of the kind (hik:
                             urn:schemas-upnp-org:service:EmbeddedNetDeviceControl:1 /
                             HIKVISION; dahua: urn:schemas-upnp-org:service:Dummy:1 / General;
                             other: urn:schemas-upnp-org:service:Layer3Forwarding:1 / Example)
    --udn U                  (default uuid:Upnp-SIM-<ifaddr>)
    --model-name N, --model-number M, --manufacturer M, --service-type S
    --presentation URL       (default http://IFADDR:80/)
    --http-port P            (default 49153)
    --location URL           LOCATION sent in the answers (may point elsewhere)

Event lines on stdout (each flushed):
    listening if=A http=A:P control=PATH|-
    ready
    msearch from A:P len=L st=ST
    answered A:P location=URL
    ignored from A:P len=L (REASON)
    http from A:P GET TARGET -> 200|closed
    ctl LINE
    stopped

Control channel (--control PATH): a UNIX stream socket, one command per line, one answer line:
    ping -> ok pong | set KEY=VALUE ... -> ok | silent -> ok | resume -> ok
    stats -> ok msearch=N answers=N http=N | quit -> ok
While silent the device answers no M-SEARCH and closes every HTTP connection at once.
"""
import argparse
import os
import select
import shlex
import socket
import sys
import threading

GROUP = "239.255.255.250"
PORT = 1900
IP_MULTICAST_ALL = 49

KINDS = {
    "hik": ("urn:schemas-upnp-org:service:EmbeddedNetDeviceControl:1", "HIKVISION"),
    "dahua": ("urn:schemas-upnp-org:service:Dummy:1", "General"),
    "other": ("urn:schemas-upnp-org:service:Layer3Forwarding:1", "Example"),
}

FIELDS = {
    "kind": "kind", "udn": "udn", "modelName": "model_name", "modelNumber": "model_number",
    "manufacturer": "manufacturer", "serviceType": "service_type",
    "presentation": "presentation", "location": "location",
}


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;"))


class Device:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.ifaddr = args.ifaddr
        self.http_port = args.http_port
        self.kind = args.kind
        self.udn = args.udn or "uuid:Upnp-SIM-%s" % args.ifaddr
        self.model_name = args.model_name
        self.model_number = args.model_number
        self.manufacturer = args.manufacturer
        self.service_type = args.service_type
        self.presentation = args.presentation or "http://%s:80/" % args.ifaddr
        self.location = args.location or "http://%s:%d/desc.xml" % (args.ifaddr, args.http_port)
        self.silent = False
        self.stats = {"msearch": 0, "answers": 0, "http": 0}

    def description(self):
        with self.lock:
            service, maker = KINDS.get(self.kind, KINDS["other"])
            service = self.service_type or service
            maker = self.manufacturer if self.manufacturer is not None else maker
            return ('<?xml version="1.0"?>\r\n'
                    '<root xmlns="urn:schemas-upnp-org:device-1-0">'
                    "<specVersion><major>1</major><minor>0</minor></specVersion>"
                    "<device><deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>"
                    "<friendlyName>sim camera</friendlyName>"
                    "<manufacturer>%s</manufacturer>"
                    "<modelName>%s</modelName><modelNumber>%s</modelNumber>"
                    "<UDN>%s</UDN>"
                    "<serviceList><service><serviceType>%s</serviceType>"
                    "<serviceId>urn:upnp-org:serviceId:sim1</serviceId>"
                    "<SCPDURL>/scpd.xml</SCPDURL><controlURL>/ctl</controlURL>"
                    "<eventSubURL>/evt</eventSubURL></service></serviceList>"
                    "<presentationURL>%s</presentationURL></device></root>\r\n"
                    % (xml_escape(maker), xml_escape(self.model_name), xml_escape(self.model_number),
                       xml_escape(self.udn), xml_escape(service), xml_escape(self.presentation)))

    def answer(self):
        with self.lock:
            return ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\nDATE: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
                    "EXT:\r\nLOCATION: %s\r\nSERVER: Linux/3.0, UPnP/1.0, sim/1.0\r\n"
                    "ST: upnp:rootdevice\r\nUSN: %s::upnp:rootdevice\r\n\r\n"
                    % (self.location, self.udn)).encode()


def emit(line):
    try:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
    except (BrokenPipeError, OSError):
        pass


def ssdp_loop(dev, msock, usock, stop):
    while not stop.is_set():
        r, _, _ = select.select([msock, stop_fd[0]], [], [], 1.0)
        if msock not in r:
            continue
        try:
            data, peer = msock.recvfrom(65535)
        except OSError:
            continue
        text = data.decode("latin-1")
        lines = text.split("\r\n")
        if not lines or not lines[0].startswith("M-SEARCH * HTTP/1.1"):
            emit("ignored from %s:%d len=%d (not a search)" % (peer[0], peer[1], len(data)))
            continue
        st = ""
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                if name.strip().upper() == "ST":
                    st = value.strip()
        emit("msearch from %s:%d len=%d st=%s" % (peer[0], peer[1], len(data), st))
        with dev.lock:
            dev.stats["msearch"] += 1
            silent = dev.silent
        if silent or st not in ("upnp:rootdevice", "ssdp:all"):
            continue
        try:
            usock.sendto(dev.answer(), peer)
        except OSError as e:
            emit("send error: %s" % e)
            continue
        with dev.lock:
            dev.stats["answers"] += 1
            location = dev.location
        emit("answered %s:%d location=%s" % (peer[0], peer[1], location))


def http_client(dev, conn, peer):
    try:
        conn.settimeout(5)
        with dev.lock:
            silent = dev.silent
        if silent:
            emit("http from %s:%d - -> closed" % peer)
            return
        buf = b""
        while b"\r\n\r\n" not in buf and len(buf) < 65536:
            chunk = conn.recv(4096)
            if not chunk:
                return
            buf += chunk
        request = buf.split(b"\r\n", 1)[0].decode("latin-1")
        parts = request.split(" ")
        target = parts[1] if len(parts) > 1 else "?"
        body = dev.description().encode()
        head = ("HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)).encode()
        conn.sendall(head + body)
        with dev.lock:
            dev.stats["http"] += 1
        emit("http from %s:%d GET %s -> 200" % (peer[0], peer[1], target))
    except OSError:
        pass
    finally:
        conn.close()


def http_loop(dev, lsock, stop):
    while not stop.is_set():
        r, _, _ = select.select([lsock, stop_fd[0]], [], [], 1.0)
        if lsock not in r:
            continue
        try:
            conn, peer = lsock.accept()
        except OSError:
            continue
        threading.Thread(target=http_client, args=(dev, conn, peer), daemon=True).start()


def control_command(dev, line, stop):
    emit("ctl " + line)
    try:
        words = shlex.split(line)
    except ValueError as e:
        return "err %s" % e
    if not words:
        return "err empty"
    cmd, rest = words[0], words[1:]
    if cmd == "ping":
        return "ok pong"
    if cmd == "silent" or cmd == "resume":
        with dev.lock:
            dev.silent = cmd == "silent"
        return "ok"
    if cmd == "stats":
        with dev.lock:
            return "ok msearch=%d answers=%d http=%d" % (
                dev.stats["msearch"], dev.stats["answers"], dev.stats["http"])
    if cmd == "set":
        changes = {}
        for word in rest:
            if "=" not in word:
                return "err bad field %s" % word
            key, value = word.split("=", 1)
            if key not in FIELDS:
                return "err unknown field %s" % key
            changes[FIELDS[key]] = value
        with dev.lock:
            for attr, value in changes.items():
                setattr(dev, attr, value)
        return "ok"
    if cmd == "quit":
        stop.set()
        os.write(stop_fd[1], b"x")
        return "ok"
    return "err unknown command %s" % cmd


def control_loop(dev, csock, stop):
    while not stop.is_set():
        r, _, _ = select.select([csock, stop_fd[0]], [], [], 1.0)
        if csock not in r:
            continue
        try:
            conn, _ = csock.accept()
        except OSError:
            continue
        with conn:
            conn.settimeout(5)
            buf = b""
            try:
                while b"\n" not in buf:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    buf += chunk
                line = buf.split(b"\n", 1)[0].decode("utf-8", "replace").strip()
                conn.sendall((control_command(dev, line, stop) + "\n").encode())
            except OSError:
                pass


stop_fd = os.pipe()


def main():
    p = argparse.ArgumentParser(description="UPnP camera simulator")
    p.add_argument("--ifaddr", required=True)
    p.add_argument("--control")
    p.add_argument("--kind", default="hik", choices=sorted(KINDS))
    p.add_argument("--udn")
    p.add_argument("--model-name", default="DS-2CD2032-I")
    p.add_argument("--model-number", default="DS-2CD2032")
    p.add_argument("--manufacturer")
    p.add_argument("--service-type")
    p.add_argument("--presentation")
    p.add_argument("--http-port", type=int, default=49153)
    p.add_argument("--location")
    args = p.parse_args()
    dev = Device(args)
    stop = threading.Event()

    msock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    msock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    msock.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
    msock.bind((GROUP, PORT))
    mreq = socket.inet_aton(GROUP) + socket.inet_aton(args.ifaddr)
    msock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    usock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    usock.bind((args.ifaddr, 0))

    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((args.ifaddr, args.http_port))
    lsock.listen(16)

    csock = None
    if args.control:
        try:
            os.unlink(args.control)
        except FileNotFoundError:
            pass
        csock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        csock.bind(args.control)
        csock.listen(4)

    threads = [threading.Thread(target=ssdp_loop, args=(dev, msock, usock, stop), daemon=True),
               threading.Thread(target=http_loop, args=(dev, lsock, stop), daemon=True)]
    if csock is not None:
        threads.append(threading.Thread(target=control_loop, args=(dev, csock, stop), daemon=True))
    for t in threads:
        t.start()
    emit("listening if=%s http=%s:%d control=%s" % (args.ifaddr, args.ifaddr, args.http_port,
                                                     args.control or "-"))
    emit("ready")
    try:
        while not stop.is_set():
            select.select([stop_fd[0]], [], [], 1.0)
    except KeyboardInterrupt:
        pass
    stop.set()
    os.write(stop_fd[1], b"x")
    for t in threads:
        t.join(timeout=3)
    if args.control:
        try:
            os.unlink(args.control)
        except OSError:
            pass
    emit("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
