#!/usr/bin/python3
"""Lab simulators of foreign-protocol IP cameras (Python standard library only).

    ip netns exec NS /usr/bin/python3 foreign_devsim.py PROTO --ifaddr A [options]
    /usr/bin/python3 foreign_devsim.py ctl PATH COMMAND...       (one control command)

PROTO    discovery (UDP)                                  answer goes to (--reply-to, default first)
hik      group 239.255.255.250:37020, XML <Probe> inquiry   group 239.255.255.250:37020 | sender
speco    broadcast port 65534, 48-byte "iCanIPinstaller"    broadcast 255.255.255.255:<sender port> | sender
dahua    group 239.255.255.251:37810, DHIP DHDiscover.search group 239.255.255.251:37810 | sender
uniview  broadcast port 3702, SOAP tns:UniviewProbe         sender | broadcast to the sender's port
topsee   broadcast port 3001, XML_TOPSEE Msg_code 1 (search) broadcast 255.255.255.255:<sender port> | sender
         and Msg_code 2 (set LAN configuration)
The group is joined on --ifaddr only (IP_MULTICAST_ALL 0). Every datagram leaves from a socket
bound to --ifaddr (so a limited broadcast leaves through that interface alone) with TTL 1 and
multicast loopback off. Each simulated device sends its own answer.

Set-IP exchanges (served on the device's httpPort at --http-bind, default --ifaddr):
hik      PUT /Network/interfaces/1/ipAddress (XML IPAddress: addressingType static|dynamic,
         ipAddress, subnetMask) and PUT /ISAPI/System/reboot, both with HTTP Basic. With
         applyOn=reboot (default) the new address is kept pending and takes effect at the reboot
         request; with applyOn=put at once. Bad or missing credential: 401 + Basic challenge.
speco    GET /config.cgi?mode=set&IP_Address=A&Subnet_Mask=M&Network_Mode=1|4 (4: DHCP on), Basic.
         Bad or missing credential: 401.
dahua    GET /cgi-bin/configManager.cgi?action=setConfig&Network.eth0.DefaultGateway=..&
         Network.eth0.DhcpEnable=true|false&Network.eth0.IPAddress=..&Network.eth0.SubnetMask=..
         auth=digest (default, RFC 2617 MD5, qop auth, nonce issued by this simulator), basic,
         both (either is taken; the 401 offers Digest then Basic) or none. No credential: 401
         "Unauthorized" with the challenge. A wrong credential: 401 again (denyStyle=401) or
         "200 OK" with the body "Error\\r\\nInvalid Authority!\\r\\n" (denyStyle=invalid-authority).
         Success: "200 OK", body "OK\\r\\n".
topsee   the UDP message Msg_code 2: the device whose MAC matches MacAddress takes DHCP,
         IPAddress, Netmask, Gateway, DNS1, DNS2 (an empty value keeps the present one) when
         SerialNumber is its serial (the message carries no credential; a wrong serial is refused);
         it then sends its answer with Msg_code 2 to the reply destination.
uniview  no set-IP exchange.
An HTTP request reaches the device whose ip and httpPort are the connection's local address and
port; when no device has that ip, the only device on that port takes it ("via=port" in the line).
Each applied change is in the device's next answer.

Event lines on stdout (each flushed; a line that would block a full pipe is dropped and counted):
    listening proto=P if=A udp=ADDR:PORT reply=MODE http=A:PORT[,PORT..]|- devices=N control=PATH|-
    ready
    probe from A:P len=L [uuid=U|mid=M|mac=M]
    sent N answers to A:P                  (all answers to one probe are out)
    sent N setip answers to A:P            (topsee: the answer after an applied set-IP)
    ctl sent N answers to A:P              (the control command "send")
    ignored from A:P len=L (REASON)
    http from A:P METHOD TARGET -> STATUS|none mac=M [via=port] [forced]
    setip ok mac=M ... from=A:P            (after the change is in force; fields per protocol)
    setip denied mac=M reason=no-credential|credential|nonce|serial ... from=A:P
    setip bad mac=M reason=TEXT from=A:P   (a malformed request: HTTP 400, or ignored for topsee)
    setip unknown mac=M serial=S from=A:P  (topsee: no device has the MAC)
    setip ignored mac=M reason=silent from=A:P
    reboot ok|denied mac=M ... from=A:P    (hik)
    ctl LINE                               (each control command; a password value shows as ***)
    send error: TEXT
    dropped N lines
    stopped
No line ever shows a password or an Authorization value.

Control channel (--control PATH): a UNIX stream socket, one command per line, one answer line
per command: "ok[ ...]" or "err TEXT". When "ok" comes back the change is in force. Tokens are
split like a shell (shlex).
    ping                         -> ok pong
    set [dev=SEL] KEY=VALUE ...  -> ok n=COUNT     change device fields (checked first: an error changes nothing)
    silent [dev=SEL]             -> ok n=COUNT     stop answering probes (and topsee set-IP)
    resume [dev=SEL]             -> ok n=COUNT
    send [dev=SEL] [to=A:P]      -> ok sent=COUNT  answers now, unprompted (default: the group, or
                                                   broadcast to the searcher's port 37020/65534/37810/34567/35678)
    reply to=group|bcast|sender  -> ok reply=MODE  where the answers to probes go
    spread ms=N                  -> ok spread=N    random answer delay in [0, N] ms per device
    add KEY=VALUE ...            -> ok index=I devices=N
    remove dev=SEL               -> ok n=COUNT devices=N
    load PATH                    -> ok devices=N   replace every device from a JSON device profile
    get [dev=SEL]                -> ok {JSON of the first selected device, without its password;
                                                   macText is the MAC text sent, pending hik's change awaiting the reboot}
    stats                        -> ok devices=N silent=S probes=Q answers=A setips=C http=H errors=E spread=MS reply=MODE
    quit                         -> ok             (then the simulator stops)
SEL: "all" (default), a MAC in any notation (compared case-blind), "#I" or "#I-J" (0-based).

Device fields (JSON profile, --KEY VALUE on the command line, "set"/"add"):
  every protocol:
    mac        12 hex digits, any separators; the letter case given is the case sent (hik, dahua,
               uniview, topsee texts; hik joins with "-", the others with ":")
    macText    the MAC text sent as is (overrides mac's text form; speco sends raw bytes)
    ip, mask, gateway, dns1, dns2 (dotted IPv4)   dhcp (true/false)
    httpPort   HTTP port of the set-IP exchange and of the answers (speco: 1..255, one byte)
    model, serial, firmware, name (texts)
    user, password   the credential the set-IP exchange must carry (default admin / admin12345)
    silent (true/false), delayMs (fixed answer delay)
    httpReply  close (default: Content-Length, then close) | keepalive | nolength (no
               Content-Length, close) | nolength-open (no Content-Length, stay open) | silent
               (read the request, never answer, stay open until the client closes)
    httpDelayMs  delay before each HTTP reply        httpStatus  0, or a status forced on every request
    omit       comma-separated answer items to leave out (hik: element names such as CommandPort,
               DeviceDescription; dahua: JSON keys such as mac, HttpPort, IPv4Address, IPAddress,
               DeviceType; uniview: Scopes, XAddrs, RelatesTo, hardware, macaddr; topsee: attribute
               names such as SerialNumber, MacAddress, IPAddress, WEBPort, DeviceType)
  hik:     commandPort (8000), applyOn (reboot | put)
  speco:   size (answer length in bytes, default 128; the searcher needs 68, the port is byte 73)
  dahua:   auth (digest | basic | both | none), realm (default "Login to " + serial),
           digestOpaque (true/false), denyStyle (401 | invalid-authority), servicePort (37777)
  uniview: xaddrs (the XAddrs text as is; default http://IP[:PORT]/onvif/device_service),
           scopes (the Scopes text as is)
JSON device profile (--profile FILE or "load"): a list of device objects, or
    {"defaults": {FIELDS}, "devices": [{FIELDS}, ...]}  or  {"defaults": {FIELDS}, "count": N}
Precedence: built-in defaults < "defaults" < each device < the --KEY options. With a count (or
--count N) device i gets mac + i*mac-step, ip + i*ip-step, and "{i}" in its texts replaced by i.

Answer layouts (the items the searchers read are those of the probe's protocol; the rest is this
simulator's own choice):
  hik      <?xml ...?><ProbeMatch><Uuid/><Types>inquiry</Types><DeviceType/><DeviceDescription/>
           <DeviceSN/><CommandPort/><HttpPort/><MAC/><IPv4Address/><IPv4SubnetMask/><IPv4Gateway/>
           <DHCP/><SoftwareVersion/><DeviceName/></ProbeMatch>  (Uuid echoes the probe's)
  speco    "iCanIPinstaller" at 0, 4 at 17, 0x30 at 20, 1 at 21, MAC 26..31, IPv4 32..35, mask
           36..39, gateway 40..43, DHCP 44, model 60..67, HTTP port byte 73, serial 76..91,
           firmware 92..107, name 108..127; cut or zero-padded to size
  dahua    DHIP header (32 LE, "DHIP", 8 zero bytes, body length LE64 twice), then the JSON
           {"mac", "method": "client.notifyDevInfo", "params": {"deviceInfo": {"DeviceType",
           "HttpPort", "IPv4Address": {"DefaultGateway", "DhcpEnable", "IPAddress", "SubnetMask"},
           "MachineName", "Port", "SerialNo", "Vendor", "Version"}}}
  uniview  SOAP tns:UniviewProbeMatches/tns:UniviewProbeMatch with EndpointReference, Types,
           Scopes (type, hardware/MODEL, name/NAME, macaddr/MAC last), XAddrs, MetadataVersion;
           RelatesTo = the probe's MessageID
  topsee   XML_TOPSEE, MESSAGE_HEADER Msg_code = the request's code, Msg_flag="1", then
           IPC_SERIALNUMBER (SerialNumber), LANConfig (MacAddress, DHCP, IPAddress, Netmask,
           Gateway, DNS1, DNS2, WEBPort), DeviceInfo (DeviceType, DeviceName, FirmwareVersion,
           Username, Password="******": never the real password)
"""

import argparse
import base64
import hashlib
import heapq
import json
import os
import random
import re
import secrets
import selectors
import shlex
import signal
import socket
import stat
import struct
import sys
import time
import urllib.parse
import uuid
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape as xml_escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simctl import ControlChannel, Stop, ctl_client, parse_bool, parse_int  # noqa: E402

IP_MULTICAST_ALL = getattr(socket, "IP_MULTICAST_ALL", 49)
BROADCAST = "255.255.255.255"
HTTP_MAX_REQUEST = 64 * 1024
HTTP_IDLE_S = 60.0
HTTP_REPLY_MODES = ("close", "keepalive", "nolength", "nolength-open", "silent")


# ---- value helpers ------------------------------------------------------------------------------

def ipv4(value):
    """Strict dotted IPv4 text (four decimal parts)."""
    text = str(value).strip()
    try:
        return socket.inet_ntoa(socket.inet_pton(socket.AF_INET, text))
    except OSError:
        raise ValueError("bad IPv4 address %r" % value) from None


def is_ipv4(value):
    try:
        ipv4(value)
        return True
    except ValueError:
        return False


def mac_digits(value):
    """The 12 hex digits of a MAC text, in the case given."""
    digits = re.sub(r"[\s:.\-]", "", str(value))
    if not re.fullmatch(r"[0-9A-Fa-f]{12}", digits):
        raise ValueError("bad MAC %r" % value)
    return digits


def mac_key(value):
    return mac_digits(value).lower()


def mac_join(digits, sep):
    return sep.join(digits[i:i + 2] for i in range(0, 12, 2))


def in_named_netns():
    """True when this process runs in a namespace made by 'ip netns add' (a lab namespace)."""
    try:
        own = os.stat("/proc/self/ns/net")
        names = os.listdir("/run/netns")
    except OSError:
        return False
    for name in names:
        try:
            st = os.stat(os.path.join("/run/netns", name))
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (own.st_dev, own.st_ino):
            return True
    return False


def md5_hex(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def auth_scheme(value):
    """-> (scheme lower-case, rest) of an Authorization value."""
    parts = value.strip().split(None, 1)
    if not parts:
        return "", ""
    return parts[0].lower(), parts[1] if len(parts) > 1 else ""


def basic_matches(rest, user, password):
    try:
        decoded = base64.b64decode(rest.strip(), validate=True).decode("utf-8")
    except (ValueError, UnicodeDecodeError):
        return False
    return secrets.compare_digest(decoded, "%s:%s" % (user, password))


def digest_params(rest):
    out = {}
    for m in re.finditer(r'(\w+)\s*=\s*(?:"([^"]*)"|([^\s,]*))', rest):
        out.setdefault(m.group(1).lower(), m.group(2) if m.group(2) is not None else m.group(3))
    return out


# ---- field kinds ----------------------------------------------------------------------------------

def k_text(v):
    if not isinstance(v, (str, int)) or isinstance(v, bool):
        raise ValueError("bad text %r" % (v,))
    return str(v)


def k_port(v):
    n = parse_int(v)
    if not 0 <= n <= 65535:
        raise ValueError("port %d out of range" % n)
    return n


def k_nonneg(v):
    n = parse_int(v)
    if n < 0:
        raise ValueError("must not be negative")
    return n


def k_choice(*names):
    def conv(v):
        text = str(v)
        if text not in names:
            raise ValueError("must be one of %s" % "|".join(names))
        return text
    return conv


def k_omit(v):
    return tuple(x.strip() for x in str(v).split(",") if x.strip())


def k_status(v):
    n = parse_int(v)
    if n != 0 and not 100 <= n <= 599:
        raise ValueError("httpStatus must be 0 or 100..599")
    return n


COMMON_KINDS = {
    "mac": mac_digits, "macText": k_text,
    "ip": ipv4, "mask": ipv4, "gateway": ipv4, "dns1": ipv4, "dns2": ipv4, "dhcp": parse_bool,
    "httpPort": k_port, "model": k_text, "serial": k_text, "firmware": k_text, "name": k_text,
    "user": k_text, "password": k_text, "silent": parse_bool, "delayMs": k_nonneg,
    "httpReply": k_choice(*HTTP_REPLY_MODES), "httpDelayMs": k_nonneg, "httpStatus": k_status,
    "omit": k_omit,
}

COMMON_DEFAULTS = {
    "macText": "", "mask": "255.255.255.0", "gateway": "0.0.0.0", "dns1": "0.0.0.0", "dns2": "0.0.0.0",
    "dhcp": False, "httpPort": 80, "firmware": "V1.0.0 build 240101", "user": "admin",
    "password": "admin12345", "silent": False, "delayMs": 0, "httpReply": "close", "httpDelayMs": 0,
    "httpStatus": 0, "omit": "",
}


# ---- devices --------------------------------------------------------------------------------------

class Device:
    """One simulated device: its fields as given (profile) and as typed values (v)."""

    def __init__(self, proto, fields):
        self.proto = proto
        self.profile = {}
        self.v = {}
        self.alive = True
        self.pending = None        # hik: the address change that the reboot applies
        self.update(fields)

    def update(self, changes):
        """Checks every change first; on error nothing changes."""
        for key in changes:
            if key not in self.proto.kinds:
                raise ValueError("unknown field %r" % key)
        profile = dict(self.profile)
        profile.update(changes)
        values = {}
        for key, value in profile.items():
            try:
                values[key] = self.proto.kinds[key](value)
            except (ValueError, TypeError) as exc:
                raise ValueError("%s: %s" % (key, exc)) from None
        self.proto.check(values)
        self.profile, self.v = profile, values

    @property
    def key(self):
        return self.v["mac"].lower()

    def mac_text(self):
        return self.v["macText"] or mac_join(self.v["mac"], self.proto.mac_sep)

    def omitted(self, item):
        return item in self.v["omit"]

    def public_spec(self):
        out = {k: v for k, v in self.profile.items() if k != "password"}
        if self.pending:
            out["pending"] = dict(self.pending)
        return out


def make_devices(base, entries, count, mac_step, ip_step):
    if count is not None:
        if entries:
            raise ValueError("give either a device list or a count, not both")
        if count < 0:
            raise ValueError("count must not be negative")
        digits = mac_digits(base["mac"])
        lower = any(c in "abcdef" for c in digits)
        mac0 = int(digits, 16)
        ip0 = struct.unpack("!I", socket.inet_aton(ipv4(base["ip"])))[0]
        out = []
        for i in range(count):
            fields = {}
            for k, v in base.items():
                fields[k] = v.replace("{i}", str(i)) if isinstance(v, str) else v
            text = "%012X" % ((mac0 + i * mac_step) & 0xFFFFFFFFFFFF)
            fields["mac"] = text.lower() if lower else text
            fields["ip"] = socket.inet_ntoa(struct.pack("!I", (ip0 + i * ip_step) & 0xFFFFFFFF))
            out.append(fields)
        return out
    if not entries:
        return [dict(base)]
    out = []
    for entry in entries:
        if not isinstance(entry, dict):
            raise ValueError("each device must be a JSON object")
        out.append(dict(base, **entry))
    return out


def read_spec(path):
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


# ---- HTTP -----------------------------------------------------------------------------------------

class Request:
    def __init__(self, method, target, version, headers, body, peer, local):
        self.method, self.target, self.version = method, target, version
        self.headers = headers          # lower-case name -> value (first occurrence)
        self.body, self.peer, self.local = body, peer, local
        parts = urllib.parse.urlsplit(target)
        self.path, self.query = parts.path, parts.query

    def header(self, name):
        return self.headers.get(name.lower())

    def where(self):
        return "%s:%d" % self.peer[:2]


class Response:
    REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 404: "Not Found",
               405: "Method Not Allowed", 413: "Payload Too Large", 500: "Internal Server Error"}

    def __init__(self, status, body="", ctype="text/plain", headers=()):
        self.status, self.body, self.ctype, self.headers = status, body, ctype, list(headers)

    def encode(self, with_length, keep_open):
        reason = self.REASONS.get(self.status, "Status")
        body = self.body.encode("utf-8")
        lines = ["HTTP/1.1 %d %s" % (self.status, reason)]
        lines += ["%s: %s" % h for h in self.headers]
        lines.append("Content-Type: %s" % self.ctype)
        if with_length:
            lines.append("Content-Length: %d" % len(body))
        lines.append("Connection: %s" % ("keep-alive" if keep_open else "close"))
        return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + body


def parse_request(buf):
    """-> (request parts, rest of buf) | None (incomplete); ValueError when malformed."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        if len(buf) > HTTP_MAX_REQUEST:
            raise ValueError("header too long")
        return None
    head = buf[:end].decode("latin-1")
    lines = head.split("\r\n")
    first = lines[0].split()
    if len(first) != 3 or not first[2].startswith("HTTP/"):
        raise ValueError("bad request line")
    headers = {}
    for line in lines[1:]:
        if ":" not in line:
            raise ValueError("bad header line")
        name, value = line.split(":", 1)
        headers.setdefault(name.strip().lower(), value.strip())
    length = headers.get("content-length", "0")
    if not length.isdigit() or int(length) > HTTP_MAX_REQUEST:
        raise ValueError("bad Content-Length")
    total = end + 4 + int(length)
    if len(buf) < total:
        return None
    return (first[0], first[1], first[2], headers, buf[end + 4:total]), buf[total:]


class HttpConn:
    def __init__(self, sock, peer, local):
        self.sock, self.peer, self.local = sock, peer, local
        self.buf = b""
        self.out = b""
        self.close_after = False
        self.waiting = False
        self.closed = False
        self.last = time.monotonic()


# ---- protocols ------------------------------------------------------------------------------------

class Protocol:
    name = ""
    group = None            # multicast group, or None for broadcast
    port = 0                # UDP port the device listens on
    reply_modes = ()        # first is the default
    announce_port = 0       # the searcher's port, for unprompted answers
    mac_sep = ":"
    http = True
    extra_kinds = {}
    extra_defaults = {}

    def __init__(self):
        self.kinds = dict(COMMON_KINDS, **self.extra_kinds)

    def defaults(self):
        return dict(COMMON_DEFAULTS, **self.extra_defaults)

    def check(self, v):
        """Checks that need several fields (or the protocol's limits)."""

    def classify(self, data):
        """-> ("probe"|"setip", ctx) or (None, reason)."""
        raise NotImplementedError

    def probe_note(self, ctx):
        return ""

    def wants(self, dev, ctx):
        return True

    def answer(self, dev, ctx):
        raise NotImplementedError

    def handle_http(self, sim, dev, req):
        return Response(404, "Not Found\r\n")


def basic_challenge(realm):
    return ("WWW-Authenticate", 'Basic realm="%s"' % realm)


def check_basic(req, dev):
    """-> None when the Basic credential proves the device's user and password, else a reason."""
    value = req.header("Authorization")
    if value is None:
        return "no-credential"
    scheme, rest = auth_scheme(value)
    if scheme != "basic":
        return "scheme"
    return None if basic_matches(rest, dev.v["user"], dev.v["password"]) else "credential"


class Hik(Protocol):
    name = "hik"
    group = "239.255.255.250"
    port = 37020
    reply_modes = ("group", "sender")
    announce_port = 37020
    mac_sep = "-"
    extra_kinds = {"commandPort": k_port, "applyOn": k_choice("reboot", "put")}
    extra_defaults = {"mac": "02-48-4B-00-00-01", "model": "SIM-HIK-IPC", "serial": "HIKSIM0001",
                      "name": "HIK-SIM", "commandPort": 8000, "applyOn": "reboot"}
    SETIP_PATH = "/Network/interfaces/1/ipAddress"
    REBOOT_PATH = "/ISAPI/System/reboot"

    def classify(self, data):
        text = data.split(b"\0", 1)[0].decode("utf-8", "replace")
        if "<ProbeMatch>" in text:
            return None, "an answer"
        if "<Probe>" not in text or not re.search(r"<Types>\s*inquiry\s*</Types>", text):
            return None, "not an inquiry probe"
        m = re.search(r"<Uuid>([^<]*)</Uuid>", text)
        return "probe", {"uuid": m.group(1) if m else ""}

    def probe_note(self, ctx):
        return " uuid=%s" % ctx["uuid"]

    def answer(self, dev, ctx):
        v = dev.v
        items = [("Uuid", ctx.get("uuid", "")), ("Types", "inquiry"), ("DeviceType", "IPCamera"),
                 ("DeviceDescription", v["model"]), ("DeviceSN", v["serial"]),
                 ("CommandPort", str(v["commandPort"])), ("HttpPort", str(v["httpPort"])),
                 ("MAC", dev.mac_text()), ("IPv4Address", v["ip"]), ("IPv4SubnetMask", v["mask"]),
                 ("IPv4Gateway", v["gateway"]), ("DHCP", "true" if v["dhcp"] else "false"),
                 ("SoftwareVersion", v["firmware"]), ("DeviceName", v["name"])]
        body = "".join("<%s>%s</%s>" % (k, xml_escape(val), k) for k, val in items if not dev.omitted(k))
        return ('<?xml version="1.0" encoding="UTF-8"?><ProbeMatch>%s</ProbeMatch>' % body).encode("utf-8")

    @staticmethod
    def status(path, code, text):
        return ('<?xml version="1.0" encoding="UTF-8"?><ResponseStatus version="1.0"><requestURL>%s</requestURL>'
                '<statusCode>%d</statusCode><statusString>%s</statusString></ResponseStatus>'
                % (xml_escape(path), code, text))

    def handle_http(self, sim, dev, req):
        where = req.where()
        if req.path not in (self.SETIP_PATH, self.REBOOT_PATH):
            return Response(404, self.status(req.path, 4, "Invalid Operation"), "application/xml")
        if req.method != "PUT":
            return Response(405, self.status(req.path, 4, "Invalid Operation"), "application/xml")
        verb = "setip" if req.path == self.SETIP_PATH else "reboot"
        reason = check_basic(req, dev)
        if reason is not None:
            sim.note_setip("%s denied mac=%s reason=%s from=%s" % (verb, dev.mac_text(), reason, where))
            return Response(401, self.status(req.path, 4, "Unauthorized"), "application/xml",
                            [basic_challenge(dev.v["name"])])
        if verb == "reboot":
            return self.reboot(sim, dev, req)
        try:
            root = ET.fromstring(req.body.decode("utf-8"))
        except (ET.ParseError, UnicodeDecodeError):
            sim.note_setip("setip bad mac=%s reason=xml from=%s" % (dev.mac_text(), where))
            return Response(400, self.status(req.path, 5, "Invalid XML Format"), "application/xml")
        vals = {}
        for el in root.iter():
            vals.setdefault(el.tag.rsplit("}", 1)[-1], (el.text or "").strip())
        addressing = vals.get("addressingType", "static")
        if root.tag.rsplit("}", 1)[-1] != "IPAddress" or addressing not in ("static", "dynamic") \
                or not is_ipv4(vals.get("ipAddress", "")) or not is_ipv4(vals.get("subnetMask", "")):
            sim.note_setip("setip bad mac=%s reason=content from=%s" % (dev.mac_text(), where))
            return Response(400, self.status(req.path, 6, "Invalid Content"), "application/xml")
        change = {"dhcp": addressing == "dynamic", "mask": ipv4(vals["subnetMask"])}
        if addressing == "static" or ipv4(vals["ipAddress"]) != "0.0.0.0":
            change["ip"] = ipv4(vals["ipAddress"])
        if dev.v["applyOn"] == "put":
            dev.update(change)
            when = "now"
        else:
            dev.pending = change
            when = "at-reboot"
        sim.note_setip("setip ok mac=%s ip=%s mask=%s addressing=%s applied=%s from=%s"
                       % (dev.mac_text(), vals["ipAddress"], vals["subnetMask"], addressing, when, where))
        return Response(200, self.status(req.path, 1, "OK"), "application/xml")

    def reboot(self, sim, dev, req):
        if dev.pending:
            change, dev.pending = dev.pending, None
            dev.update(change)
            detail = "applied ip=%s mask=%s dhcp=%d" % (dev.v["ip"], dev.v["mask"], dev.v["dhcp"])
        else:
            detail = "nothing-pending"
        sim.note_setip("reboot ok mac=%s %s from=%s" % (dev.mac_text(), detail, req.where()))
        return Response(200, self.status(req.path, 1, "OK"), "application/xml")


class Speco(Protocol):
    name = "speco"
    port = 65534
    reply_modes = ("bcast", "sender")
    announce_port = 65534
    MAGIC = b"iCanIPinstaller"
    extra_kinds = {"size": k_nonneg}
    extra_defaults = {"mac": "02:53:50:00:00:01", "model": "SPCSIM01", "serial": "SPECOSIM0001",
                      "name": "SPECO-SIM", "size": 128}

    def check(self, v):
        if not 1 <= v["httpPort"] <= 255:
            raise ValueError("httpPort: the answer carries it in one byte (1..255)")
        if v["size"] > 65507:
            raise ValueError("size: at most 65507")

    def classify(self, data):
        if len(data) < 22 or data[:15] != self.MAGIC:
            return None, "not iCanIPinstaller"
        if data[17] != 3:
            return None, "byte 17 is %d, not a search" % data[17]
        return "probe", {}

    def answer(self, dev, ctx):
        v = dev.v
        buf = bytearray(128)
        buf[0:15] = self.MAGIC
        buf[17], buf[20], buf[21] = 4, 0x30, 1

        def put(offset, width, data):
            data = data[:width]
            buf[offset:offset + len(data)] = data

        put(26, 6, bytes.fromhex(v["mac"]))
        put(32, 4, socket.inet_aton(v["ip"]))
        put(36, 4, socket.inet_aton(v["mask"]))
        put(40, 4, socket.inet_aton(v["gateway"]))
        buf[44] = 1 if v["dhcp"] else 0
        put(60, 8, v["model"].encode("latin-1", "replace"))
        buf[73] = v["httpPort"]
        put(76, 16, v["serial"].encode("latin-1", "replace"))
        put(92, 16, v["firmware"].encode("latin-1", "replace"))
        put(108, 20, v["name"].encode("latin-1", "replace"))
        size = v["size"]
        return bytes(buf[:size]) + bytes(max(0, size - len(buf)))

    def handle_http(self, sim, dev, req):
        where = req.where()
        if req.path != "/config.cgi":
            return Response(404, "Not Found\r\n")
        if req.method != "GET":
            return Response(405, "Method Not Allowed\r\n")
        reason = check_basic(req, dev)
        if reason is not None:
            sim.note_setip("setip denied mac=%s reason=%s from=%s" % (dev.mac_text(), reason, where))
            return Response(401, "Unauthorized\r\n", headers=[basic_challenge(dev.v["name"])])
        q = dict(urllib.parse.parse_qsl(req.query, keep_blank_values=True))
        mode = q.get("Network_Mode", "")
        if q.get("mode") != "set" or not is_ipv4(q.get("IP_Address", "")) \
                or not is_ipv4(q.get("Subnet_Mask", "")) or mode not in ("1", "4"):
            sim.note_setip("setip bad mac=%s reason=query from=%s" % (dev.mac_text(), where))
            return Response(400, "Bad Request\r\n")
        dev.update({"ip": ipv4(q["IP_Address"]), "mask": ipv4(q["Subnet_Mask"]), "dhcp": mode == "4"})
        sim.note_setip("setip ok mac=%s ip=%s mask=%s mode=%s from=%s"
                       % (dev.mac_text(), dev.v["ip"], dev.v["mask"], mode, where))
        return Response(200, "OK\r\n")


class Dahua(Protocol):
    name = "dahua"
    group = "239.255.255.251"
    port = 37810
    reply_modes = ("group", "sender")
    announce_port = 37810
    METHOD = "DHDiscover.search"
    CGI = "/cgi-bin/configManager.cgi"
    SETTINGS = {"IPAddress": "ip", "SubnetMask": "mask", "DefaultGateway": "gateway"}
    extra_kinds = {"auth": k_choice("digest", "basic", "both", "none"), "realm": k_text,
                   "digestOpaque": parse_bool, "denyStyle": k_choice("401", "invalid-authority"),
                   "servicePort": k_port}
    extra_defaults = {"mac": "02:44:48:00:00:01", "model": "SIM-DH-IPC", "serial": "DHSIM0001",
                      "name": "DH-SIM", "auth": "digest", "realm": "", "digestOpaque": True,
                      "denyStyle": "401", "servicePort": 37777}

    def __init__(self):
        super().__init__()
        self.nonces = []                      # issued, newest last
        self.opaque = secrets.token_hex(16)

    def classify(self, data):
        if len(data) < 32 or data[4:8] != b"DHIP":
            return None, "not DHIP"
        hlen = struct.unpack_from("<I", data, 0)[0]
        blen = struct.unpack_from("<Q", data, 16)[0]
        if hlen != 32:
            return None, "header length %d" % hlen
        body = data[32:32 + blen] if blen else data[32:]
        try:
            doc = json.loads(body.split(b"\0", 1)[0].decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            return None, "body is not JSON"
        method = doc.get("method") if isinstance(doc, dict) else None
        if method != self.METHOD:
            return None, "method %s" % method
        params = doc.get("params") if isinstance(doc.get("params"), dict) else {}
        return "probe", {"mac": str(params.get("mac") or "")}

    def probe_note(self, ctx):
        return " mac=%s" % (ctx["mac"] or "-")

    def wants(self, dev, ctx):
        if not ctx["mac"]:
            return True
        try:
            return mac_key(ctx["mac"]) == dev.key
        except ValueError:
            return False

    def answer(self, dev, ctx):
        v = dev.v
        addr = {"DefaultGateway": v["gateway"], "DhcpEnable": v["dhcp"], "IPAddress": v["ip"],
                "SubnetMask": v["mask"]}
        info = {"DeviceType": v["model"], "HttpPort": v["httpPort"], "IPv4Address": addr,
                "MachineName": v["name"], "Port": v["servicePort"], "SerialNo": v["serial"],
                "Vendor": "SIM", "Version": v["firmware"]}
        for obj in (addr, info):
            for key in list(obj):
                if dev.omitted(key):
                    del obj[key]
        doc = {"mac": dev.mac_text(), "method": "client.notifyDevInfo", "params": {"deviceInfo": info}}
        if dev.omitted("mac"):
            del doc["mac"]
        body = json.dumps(doc, separators=(", ", " : ")).encode("utf-8") + b"\n"
        return struct.pack("<I4s8sQQ", 32, b"DHIP", bytes(8), len(body), len(body)) + body

    def realm(self, dev):
        return dev.v["realm"] or "Login to %s" % dev.v["serial"]

    def challenge(self, dev):
        headers = []
        if dev.v["auth"] in ("digest", "both"):
            nonce = secrets.token_hex(16)
            self.nonces = (self.nonces + [nonce])[-64:]
            value = 'Digest realm="%s", qop="auth", nonce="%s"' % (self.realm(dev), nonce)
            if dev.v["digestOpaque"]:
                value += ', opaque="%s"' % self.opaque
            headers.append(("WWW-Authenticate", value))
        if dev.v["auth"] in ("basic", "both"):
            headers.append(basic_challenge(self.realm(dev)))
        return headers

    def check_auth(self, dev, req):
        """-> (scheme used, None) when the credential holds, else (scheme, reason)."""
        mode = dev.v["auth"]
        if mode == "none":
            return "none", None
        value = req.header("Authorization")
        if value is None:
            return "none", "no-credential"
        scheme, rest = auth_scheme(value)
        if scheme == "basic" and mode in ("basic", "both"):
            return "basic", None if basic_matches(rest, dev.v["user"], dev.v["password"]) else "credential"
        if scheme == "digest" and mode in ("digest", "both"):
            p = digest_params(rest)
            if p.get("nonce") not in self.nonces:
                return "digest", "nonce"
            if p.get("uri") != req.target or p.get("realm") != self.realm(dev) \
                    or p.get("algorithm", "MD5").upper() != "MD5" \
                    or (dev.v["digestOpaque"] and p.get("opaque") != self.opaque):
                return "digest", "credential"
            ha1 = md5_hex("%s:%s:%s" % (dev.v["user"], self.realm(dev), dev.v["password"]))
            ha2 = md5_hex("%s:%s" % (req.method, p["uri"]))
            qop = p.get("qop")
            if qop == "auth":
                want = md5_hex(":".join((ha1, p["nonce"], p.get("nc", ""), p.get("cnonce", ""), qop, ha2)))
            elif qop is None:
                want = md5_hex("%s:%s:%s" % (ha1, p["nonce"], ha2))
            else:
                return "digest", "credential"
            ok = p.get("username") == dev.v["user"] and secrets.compare_digest(p.get("response", ""), want)
            return "digest", None if ok else "credential"
        return scheme, "scheme"

    def handle_http(self, sim, dev, req):
        where = req.where()
        if req.path != self.CGI:
            return Response(404, "Error\r\nNot Found\r\n")
        if req.method != "GET":
            return Response(405, "Error\r\n")
        scheme, reason = self.check_auth(dev, req)
        if reason is not None:
            sim.note_setip("setip denied mac=%s auth=%s reason=%s from=%s"
                           % (dev.mac_text(), scheme, reason, where))
            if reason == "credential" and dev.v["denyStyle"] == "invalid-authority":
                return Response(200, "Error\r\nInvalid Authority!\r\n")
            return Response(401, "Error\r\n", headers=self.challenge(dev))
        pairs = urllib.parse.parse_qsl(req.query, keep_blank_values=True)
        q = dict(pairs)
        change = {}
        bad = q.get("action") != "setConfig"
        for name, value in pairs:
            m = re.fullmatch(r"Network\.eth0\.(\w+)", name)
            if name == "action":
                continue
            if m is None:
                bad = True
            elif m.group(1) in self.SETTINGS and is_ipv4(value):
                change[self.SETTINGS[m.group(1)]] = ipv4(value)
            elif m.group(1) == "DhcpEnable" and value in ("true", "false"):
                change["dhcp"] = value == "true"
            else:
                bad = True
        if bad or not change:
            sim.note_setip("setip bad mac=%s reason=query from=%s" % (dev.mac_text(), where))
            return Response(400, "Error\r\nBad Request!\r\n")
        dev.update(change)
        sim.note_setip("setip ok mac=%s auth=%s ip=%s mask=%s gateway=%s dhcp=%s from=%s"
                       % (dev.mac_text(), scheme, dev.v["ip"], dev.v["mask"], dev.v["gateway"],
                          "true" if dev.v["dhcp"] else "false", where))
        return Response(200, "OK\r\n")


class Uniview(Protocol):
    name = "uniview"
    port = 3702
    reply_modes = ("sender", "bcast")
    announce_port = 34567
    http = False
    extra_kinds = {"xaddrs": k_text, "scopes": k_text}
    extra_defaults = {"mac": "02:55:56:00:00:01", "model": "SIM-UNV-IPC", "serial": "UNVSIM0001",
                      "name": "UNV-SIM", "xaddrs": "", "scopes": ""}
    NS = {"SOAP-ENV": "http://www.w3.org/2003/05/soap-envelope",
          "wsa": "http://schemas.xmlsoap.org/ws/2004/08/addressing",
          "tns": "http://schemas.xmlsoap.org/ws/2005/04/discovery",
          "dn": "http://www.onvif.org/ver10/network/wsdl"}

    def classify(self, data):
        text = data.split(b"\0", 1)[0]
        try:
            root = ET.fromstring(text)
        except ET.ParseError:
            return None, "not XML"
        names = {}
        for el in root.iter():
            names.setdefault(el.tag.rsplit("}", 1)[-1], el)
        if "UniviewProbeMatches" in names:
            return None, "an answer"
        if "UniviewProbe" not in names:
            return None, "not a UniviewProbe"
        types = names.get("Types")
        if types is not None and "NetworkVideoTransmitter" not in (types.text or ""):
            return None, "types %s" % (types.text or "")
        mid = names.get("MessageID")
        return "probe", {"mid": (mid.text or "").strip() if mid is not None else ""}

    def probe_note(self, ctx):
        return " mid=%s" % (ctx["mid"] or "-")

    def answer(self, dev, ctx):
        v = dev.v
        if v["xaddrs"]:
            xaddrs = v["xaddrs"]
        elif v["httpPort"] == 80:
            xaddrs = "http://%s/onvif/device_service" % v["ip"]
        else:
            xaddrs = "http://%s:%d/onvif/device_service" % (v["ip"], v["httpPort"])
        if v["scopes"]:
            scopes = v["scopes"]
        else:
            parts = ["onvif://www.onvif.org/type/NetworkVideoTransmitter"]
            if not dev.omitted("hardware"):
                parts.append("onvif://www.onvif.org/hardware/%s" % v["model"])
            parts.append("onvif://www.onvif.org/name/%s" % v["name"])
            if not dev.omitted("macaddr"):
                parts.append("onvif://www.onvif.org/macaddr/%s" % dev.mac_text())
            scopes = " ".join(parts)
        epr = uuid.uuid5(uuid.NAMESPACE_URL, "sim-uniview:" + dev.key)
        head = ["<wsa:MessageID>urn:uuid:%s</wsa:MessageID>" % uuid.uuid4()]
        if not dev.omitted("RelatesTo"):
            head.append("<wsa:RelatesTo>%s</wsa:RelatesTo>" % xml_escape(ctx.get("mid", "")))
        head.append('<wsa:To SOAP-ENV:mustUnderstand="true">'
                    "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>")
        head.append('<wsa:Action SOAP-ENV:mustUnderstand="true">'
                    "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>")
        match = ["<wsa:EndpointReference><wsa:Address>urn:uuid:%s</wsa:Address></wsa:EndpointReference>" % epr,
                 "<tns:Types>dn:NetworkVideoTransmitter</tns:Types>"]
        if not dev.omitted("Scopes"):
            match.append("<tns:Scopes>%s</tns:Scopes>" % xml_escape(scopes))
        if not dev.omitted("XAddrs"):
            match.append("<tns:XAddrs>%s</tns:XAddrs>" % xml_escape(xaddrs))
        match.append("<tns:MetadataVersion>1</tns:MetadataVersion>")
        ns = " ".join('xmlns:%s="%s"' % kv for kv in self.NS.items())
        text = ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope %s><SOAP-ENV:Header>%s</SOAP-ENV:Header>'
                "<SOAP-ENV:Body><tns:UniviewProbeMatches><tns:UniviewProbeMatch>%s</tns:UniviewProbeMatch>"
                "</tns:UniviewProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>"
                % (ns, "".join(head), "".join(match)))
        return text.encode("utf-8")


class Topsee(Protocol):
    name = "topsee"
    port = 3001
    reply_modes = ("bcast", "sender")
    announce_port = 35678
    http = False
    MSG_TYPE = "SYSTEM_SEARCHIPC_MESSAGE"
    extra_defaults = {"mac": "02:54:53:00:00:01", "model": "SIM-TS-IPC", "serial": "TSSIM0001",
                      "name": "TS-SIM"}

    def check(self, v):
        for key in ("macText", "model", "serial", "firmware", "name", "user"):
            if re.search(r'["\r\n]', v[key]):
                raise ValueError("%s: a quotation mark or line end cannot be sent" % key)

    @staticmethod
    def attrs(text):
        out = {}
        for m in re.finditer(r'(\w+)="([^"]*)"', text):
            out.setdefault(m.group(1), m.group(2))
        return out

    def classify(self, data):
        text = data.split(b"\0", 1)[0].decode("latin-1")
        if "<XML_TOPSEE" not in text:
            return None, "not XML_TOPSEE"
        a = self.attrs(text)
        if a.get("Msg_type") != self.MSG_TYPE:
            return None, "Msg_type %s" % a.get("Msg_type")
        if a.get("Msg_flag", "0") != "0":
            return None, "an answer"
        code = a.get("Msg_code")
        if code == "1":
            return "probe", {"code": 1}
        if code == "2":
            return "setip", {"code": 2, "attrs": a}
        return None, "Msg_code %s" % code

    def answer(self, dev, ctx):
        v = dev.v
        groups = [
            ("IPC_SERIALNUMBER", [("SerialNumber", v["serial"])]),
            ("LANConfig", [("MacAddress", dev.mac_text()), ("DHCP", "1" if v["dhcp"] else "0"),
                           ("IPAddress", v["ip"]), ("Netmask", v["mask"]), ("Gateway", v["gateway"]),
                           ("DNS1", v["dns1"]), ("DNS2", v["dns2"]), ("WEBPort", str(v["httpPort"]))]),
            ("DeviceInfo", [("DeviceType", v["model"]), ("DeviceName", v["name"]),
                            ("FirmwareVersion", v["firmware"]), ("Username", v["user"]),
                            ("Password", "******")]),
        ]
        lines = ['<?xml version="1.0" encoding="GB2312" ?>', "<XML_TOPSEE>", "<MESSAGE_HEADER",
                 'Msg_type="%s"' % self.MSG_TYPE, 'Msg_code="%d"' % ctx.get("code", 1), 'Msg_flag="1"',
                 "/>", "<MESSAGE_BODY>"]
        closing = ""
        for tag, attrs in groups:
            lines.append("%s<%s" % (closing, tag))
            lines += ['%s="%s"' % kv for kv in attrs if not dev.omitted(kv[0])]
            closing = "/>"
        lines.append("/></MESSAGE_BODY>")
        lines.append("</XML_TOPSEE>")
        return "\n".join(lines).encode("latin-1", "replace")

    def on_setip(self, sim, data, src, ctx):
        a = ctx["attrs"]
        where = "%s:%d" % src[:2]
        mac, serial = a.get("MacAddress", ""), a.get("SerialNumber", "")
        try:
            key = mac_key(mac)
        except ValueError:
            sim.note_setip("setip bad mac=%s reason=mac from=%s" % (mac, where))
            return
        devs = [d for d in sim.devices if d.key == key]
        if not devs:
            sim.note_setip("setip unknown mac=%s serial=%s from=%s" % (mac, serial, where))
            return
        for dev in devs:
            if dev.v["silent"]:
                sim.note_setip("setip ignored mac=%s reason=silent from=%s" % (mac, where))
                continue
            if serial != dev.v["serial"]:
                sim.note_setip("setip denied mac=%s reason=serial serial=%s from=%s" % (mac, serial, where))
                continue
            change = {}
            bad = a.get("DHCP") not in ("0", "1")
            for attr, field in (("IPAddress", "ip"), ("Netmask", "mask"), ("Gateway", "gateway"),
                                ("DNS1", "dns1"), ("DNS2", "dns2")):
                value = a.get(attr, "")
                if value == "":
                    continue
                if not is_ipv4(value):
                    bad = True
                else:
                    change[field] = ipv4(value)
            if bad:
                sim.note_setip("setip bad mac=%s reason=values from=%s" % (mac, where))
                continue
            change["dhcp"] = a["DHCP"] == "1"
            dev.update(change)
            v = dev.v
            sim.note_setip("setip ok mac=%s serial=%s ip=%s mask=%s gateway=%s dns1=%s dns2=%s dhcp=%d from=%s"
                           % (mac, serial, v["ip"], v["mask"], v["gateway"], v["dns1"], v["dns2"], v["dhcp"],
                              where))
            sim.answer_now([dev], ctx, sim.reply_dest(src), "ack")


PROTOCOLS = {cls.name: cls for cls in (Hik, Speco, Dahua, Uniview, Topsee)}


# ---- the simulator ------------------------------------------------------------------------------

class Simulator(ControlChannel):
    def __init__(self, proto, args, cli_fields):
        self.proto = proto
        self.args = args
        self.ifaddr = args.ifaddr
        self.cli_fields = cli_fields
        self.reply_mode = args.reply_to or proto.reply_modes[0]
        self.spread_ms = args.spread_ms
        self.rng = random.Random(args.seed)
        self.devices = []
        self.defaults = {}
        self.heap = []
        self.seq = 0
        self.stats = {"probes": 0, "answers": 0, "setips": 0, "http": 0, "errors": 0}
        self.dropped_lines = 0
        self.clients = {}
        self.ctl_sock = None
        self.ctl_path = None
        self.listeners = {}        # port -> listening socket
        self.conns = {}            # socket -> HttpConn
        self.rx = self.tx = None
        self.sel = selectors.DefaultSelector()
        try:
            mode = os.fstat(1).st_mode
            if stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode):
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

    def note_setip(self, line):
        self.stats["setips"] += 1
        self.emit(line)

    # ---- devices ----------------------------------------------------------------

    def base_fields(self, defaults):
        base = self.proto.defaults()
        base["ip"] = self.ifaddr
        base.update(defaults)
        base.update(self.cli_fields)
        return base

    def load_devices(self, spec_path, count):
        defaults, entries, spec_count = read_spec(spec_path) if spec_path else ({}, None, None)
        if count is None:
            count = spec_count
        base = self.base_fields(defaults)
        fields = make_devices(base, entries, count, self.args.mac_step, self.args.ip_step)
        if entries:
            fields = [dict(f, **self.cli_fields) for f in fields]
        devices = [Device(self.proto, f) for f in fields]
        for dev in self.devices:
            dev.alive = False
        self.defaults = defaults
        self.devices = devices
        self.sync_http()

    def select(self, sel):
        if sel is None or sel == "all":
            return list(self.devices)
        if sel.startswith("#"):
            body = sel[1:]
            lo, hi = (int(x) for x in body.split("-", 1)) if "-" in body else (int(body), int(body))
            if lo < 0 or hi < lo:
                raise ValueError("bad index range %r" % sel)
            return self.devices[lo:hi + 1]
        key = mac_key(sel)
        return [d for d in self.devices if d.key == key]

    def apply(self, devs, changes):
        if devs:   # check on a copy first, so that a bad value changes no device
            Device(self.proto, dict(devs[0].profile, **changes))
        for d in devs:
            d.update(changes)
        self.sync_http()

    # ---- scheduler ----------------------------------------------------------------

    def schedule(self, when, fn, *args):
        self.seq += 1
        heapq.heappush(self.heap, (when, self.seq, fn, args))

    def run_due(self):
        now = time.monotonic()
        while self.heap and self.heap[0][0] <= now:
            _, _, fn, args = heapq.heappop(self.heap)
            fn(*args)

    def timeout(self):
        t = None
        if self.heap:
            t = max(0.0, self.heap[0][0] - time.monotonic())
        if self.conns:
            t = 1.0 if t is None else min(t, 1.0)
        return t

    # ---- UDP ----------------------------------------------------------------------

    def open_sockets(self):
        p = self.proto
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if p.group:
            rx.bind((p.group, p.port))
            rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                          socket.inet_aton(p.group) + socket.inet_aton(self.ifaddr))
        else:
            rx.bind(("", p.port))
        rx.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        rx.setblocking(False)
        self.rx = rx
        # every datagram leaves from the interface address: limited broadcast then leaves through
        # that interface alone, multicast through IP_MULTICAST_IF; TTL 1 keeps it on the link
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        tx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        tx.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        tx.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(self.ifaddr))
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, 1)
        try:
            tx.bind((self.ifaddr, p.port))     # also takes probes sent to the device's own address
        except OSError:
            tx.bind((self.ifaddr, 0))
        tx.setblocking(False)
        self.tx = tx
        self.own = tx.getsockname()
        self.sel.register(rx, selectors.EVENT_READ, self.on_udp)
        self.sel.register(tx, selectors.EVENT_READ, self.on_udp)

    def on_udp(self, sock, _mask):
        for _ in range(256):
            try:
                data, src = sock.recvfrom(65535)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            if src == self.own:
                continue        # our own broadcast, looped back
            self.on_datagram(data, src)

    def on_datagram(self, data, src):
        kind, ctx = self.proto.classify(data)
        if kind is None:
            self.emit("ignored from %s:%d len=%d (%s)" % (src[0], src[1], len(data), ctx))
            return
        if kind == "setip":
            self.proto.on_setip(self, data, src, ctx)
            return
        self.stats["probes"] += 1
        self.emit("probe from %s:%d len=%d%s" % (src[0], src[1], len(data), self.proto.probe_note(ctx)))
        devs = [d for d in self.devices if not d.v["silent"] and self.proto.wants(d, ctx)]
        self.answer_now(devs, ctx, self.reply_dest(src), "probe")

    def reply_dest(self, src):
        if self.reply_mode == "group":
            return (self.proto.group, self.proto.port)
        if self.reply_mode == "bcast":
            return (BROADCAST, src[1])
        return src[:2]

    def announce_dest(self):
        if self.reply_mode == "group":
            return (self.proto.group, self.proto.port)
        return (BROADCAST, self.proto.announce_port)

    def answer_now(self, devs, ctx, dest, why):
        """Sends each device's answer to dest, after its delay; one line when all are out."""
        delays = [(d, d.v["delayMs"] + (self.rng.uniform(0, self.spread_ms) if self.spread_ms > 0 else 0.0))
                  for d in devs]
        batch = {"left": len(delays), "sent": 0, "dest": dest, "why": why}
        if not delays:
            self.batch_done(batch)
            return
        now = time.monotonic()
        for d, delay in delays:
            if delay <= 0:
                self.send_one(d, ctx, batch)
            else:
                self.schedule(now + delay / 1000.0, self.send_one, d, ctx, batch)

    def send_one(self, dev, ctx, batch):
        if dev.alive and (batch["why"] == "ctl" or not dev.v["silent"]):
            if self.send(self.proto.answer(dev, ctx), batch["dest"]):
                batch["sent"] += 1
        batch["left"] -= 1
        if batch["left"] == 0:
            self.batch_done(batch)

    def batch_done(self, batch):
        dest = "%s:%d" % batch["dest"]
        if batch["why"] == "probe":
            self.emit("sent %d answers to %s" % (batch["sent"], dest))
        elif batch["why"] == "ctl":
            self.emit("ctl sent %d answers to %s" % (batch["sent"], dest))
        else:
            self.emit("sent %d setip answers to %s" % (batch["sent"], dest))

    def send(self, data, dest):
        try:
            self.tx.sendto(data, dest)
            self.stats["answers"] += 1
            return True
        except OSError as exc:
            self.stats["errors"] += 1
            self.emit("send error: %s" % exc)
            return False

    # ---- HTTP -----------------------------------------------------------------------

    def sync_http(self):
        if not self.proto.http or self.rx is None:
            return
        wanted = {d.v["httpPort"] for d in self.devices if d.v["httpPort"] > 0}
        for port in sorted(wanted - set(self.listeners)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, 1)
                s.bind((self.args.http_bind, port))
                s.listen(16)
            except OSError as exc:
                s.close()
                raise OSError("http port %d: %s" % (port, exc)) from None
            s.setblocking(False)
            self.listeners[port] = s
            self.sel.register(s, selectors.EVENT_READ, self.on_accept_http)
        for port in sorted(set(self.listeners) - wanted):
            s = self.listeners.pop(port)
            self.sel.unregister(s)
            s.close()

    def http_ports(self):
        if not self.proto.http:
            return "-"
        return "%s:%s" % (self.args.http_bind, ",".join(str(p) for p in sorted(self.listeners)) or "-")

    def on_accept_http(self, srv, _mask):
        try:
            sock, peer = srv.accept()
        except (BlockingIOError, InterruptedError, OSError):
            return
        sock.setblocking(False)
        conn = HttpConn(sock, peer, sock.getsockname())
        self.conns[sock] = conn
        self.sel.register(sock, selectors.EVENT_READ, self.on_http)

    def close_conn(self, conn):
        if conn.closed:
            return
        conn.closed = True
        self.conns.pop(conn.sock, None)
        try:
            self.sel.unregister(conn.sock)
        except (KeyError, ValueError):
            pass
        conn.sock.close()

    def on_http(self, sock, mask):
        conn = self.conns.get(sock)
        if conn is None:
            return
        if mask & selectors.EVENT_WRITE:
            self.flush(conn)
            if conn.closed:
                return
        if not mask & selectors.EVENT_READ:
            return
        try:
            chunk = sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""
        if not chunk:
            self.close_conn(conn)
            return
        conn.last = time.monotonic()
        conn.buf += chunk
        self.next_request(conn)

    def next_request(self, conn):
        if conn.waiting or conn.closed:
            return
        try:
            parsed = parse_request(conn.buf)
        except ValueError as exc:
            self.emit("http from %s:%d malformed (%s)" % (conn.peer[0], conn.peer[1], exc))
            self.queue_reply(conn, Response(400, "Bad Request\r\n"), "close", 0)
            return
        if parsed is None:
            return
        (method, target, version, headers, body), conn.buf = parsed
        req = Request(method, target, version, headers, body, conn.peer, conn.local)
        self.stats["http"] += 1
        dev, via = self.http_device(conn.local)
        where = "http from %s %s %s" % (req.where(), method, target)
        if dev is None:
            self.emit("%s -> 404 mac=-" % where)
            self.queue_reply(conn, Response(404, "Not Found\r\n"), "close", 0)
            return
        note = " mac=%s%s" % (dev.mac_text(), " via=port" if via else "")
        if dev.v["httpStatus"]:
            resp = Response(dev.v["httpStatus"], "Forced\r\n")
            note += " forced"
        else:
            resp = self.proto.handle_http(self, dev, req)
        mode = dev.v["httpReply"]
        self.emit("%s -> %s%s" % (where, "none" if mode == "silent" else resp.status, note))
        self.queue_reply(conn, None if mode == "silent" else resp, mode, dev.v["httpDelayMs"])

    def http_device(self, local):
        ip, port = local[:2]
        on_port = [d for d in self.devices if d.v["httpPort"] == port]
        for d in on_port:
            if d.v["ip"] == ip:
                return d, False
        if len(on_port) == 1:
            return on_port[0], True
        return None, False

    def queue_reply(self, conn, resp, mode, delay_ms):
        conn.waiting = True
        if resp is None:
            return           # silent: keep reading nothing more, stay open until the client closes
        data = resp.encode(with_length=mode in ("close", "keepalive"), keep_open=mode in ("keepalive", "nolength-open"))
        close_after = mode in ("close", "nolength")
        if delay_ms > 0:
            self.schedule(time.monotonic() + delay_ms / 1000.0, self.start_reply, conn, data, close_after, mode)
        else:
            self.start_reply(conn, data, close_after, mode)

    def start_reply(self, conn, data, close_after, mode):
        if conn.closed:
            return
        conn.out += data
        conn.close_after = close_after
        if mode == "keepalive":
            conn.waiting = False
        self.flush(conn)
        if not conn.closed and mode == "keepalive":
            self.next_request(conn)

    def flush(self, conn):
        try:
            while conn.out:
                n = conn.sock.send(conn.out)
                conn.out = conn.out[n:]
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            self.close_conn(conn)
            return
        if conn.out:
            self.sel.modify(conn.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, self.on_http)
            return
        self.sel.modify(conn.sock, selectors.EVENT_READ, self.on_http)
        if conn.close_after:
            try:
                conn.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            self.close_conn(conn)

    def sweep_http(self):
        now = time.monotonic()
        for conn in list(self.conns.values()):
            if now - conn.last > HTTP_IDLE_S:
                self.close_conn(conn)

    # ---- control channel ------------------------------------------------------------

    def command(self, line):
        tokens = shlex.split(line)
        verb, rest = tokens[0].lower(), tokens[1:]
        sel, kv, plain = None, {}, []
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
            s = self.stats
            return ("ok devices=%d silent=%d probes=%d answers=%d setips=%d http=%d errors=%d spread=%d reply=%s"
                    % (len(self.devices), sum(1 for d in self.devices if d.v["silent"]), s["probes"],
                       s["answers"], s["setips"], s["http"], s["errors"], self.spread_ms, self.reply_mode))
        if verb == "spread":
            ms = parse_int(kv.get("ms", plain[0] if plain else ""))
            if ms < 0:
                raise ValueError("spread must not be negative")
            self.spread_ms = ms
            return "ok spread=%d" % ms
        if verb == "reply":
            mode = kv.get("to", plain[0] if plain else "")
            if mode not in self.proto.reply_modes:
                raise ValueError("reply to must be one of %s" % "|".join(self.proto.reply_modes))
            self.reply_mode = mode
            return "ok reply=%s" % mode
        if verb == "load":
            if not plain:
                raise ValueError("load needs a path")
            self.load_devices(plain[0], None)
            return "ok devices=%d" % len(self.devices)
        if verb == "add":
            dev = Device(self.proto, dict(self.base_fields(self.defaults), **kv))
            self.devices.append(dev)
            self.sync_http()
            return "ok index=%d devices=%d" % (len(self.devices) - 1, len(self.devices))
        devs = self.select(sel)
        if verb == "set":
            if not kv:
                raise ValueError("set needs KEY=VALUE")
            self.apply(devs, kv)
        elif verb in ("silent", "resume"):
            self.apply(devs, {"silent": verb == "silent"})
        elif verb == "send":
            dest = self.announce_dest()
            if "to" in kv:
                host, port = kv.pop("to").rsplit(":", 1)
                dest = (ipv4(host), k_port(port))
            live = [d for d in devs if not d.v["silent"]]
            ctx = {"uuid": "", "mid": "", "mac": "", "code": 1}
            batch = {"left": len(live), "sent": 0, "dest": dest, "why": "ctl"}
            for d in live:
                self.send_one(d, ctx, batch)
            if not live:
                self.batch_done(batch)
            return "ok sent=%d" % batch["sent"]
        elif verb == "remove":
            if sel is None:
                raise ValueError("remove needs dev=SEL")
            gone = set(id(d) for d in devs)
            for d in devs:
                d.alive = False
            self.devices = [d for d in self.devices if id(d) not in gone]
            self.sync_http()
            return "ok n=%d devices=%d" % (len(devs), len(self.devices))
        elif verb == "get":
            if not devs:
                raise ValueError("no device selected")
            out = devs[0].public_spec()
            out["macText"] = devs[0].mac_text()
            return "ok " + json.dumps(out, sort_keys=True)
        else:
            raise ValueError("unknown command %r" % verb)
        return "ok n=%d" % len(devs)

    # ---- main loop ------------------------------------------------------------------

    def run(self):
        udp = "%s:%d" % (self.proto.group or "0.0.0.0", self.proto.port)
        self.emit("listening proto=%s if=%s udp=%s reply=%s http=%s devices=%d control=%s"
                  % (self.proto.name, self.ifaddr, udp, self.reply_mode, self.http_ports(),
                     len(self.devices), self.ctl_path or "-"))
        self.emit("ready")
        try:
            while True:
                for key, mask in self.sel.select(self.timeout()):
                    key.data(key.fileobj, mask)
                self.run_due()
                if self.conns:
                    self.sweep_http()
        except (Stop, KeyboardInterrupt):
            pass
        finally:
            self.close()
            self.emit("stopped")

    def close(self):
        for conn in list(self.clients):
            self.close_client(conn)
        for conn in list(self.conns.values()):
            self.close_conn(conn)
        for s in self.listeners.values():
            s.close()
        self.listeners = {}
        if self.ctl_sock is not None:
            self.ctl_sock.close()
            try:
                os.unlink(self.ctl_path)
            except OSError:
                pass
            self.ctl_sock = None
        for s in (self.rx, self.tx):
            if s is not None:
                s.close()
        self.rx = self.tx = None


def build_parser(proto):
    p = argparse.ArgumentParser(prog="foreign_devsim.py %s" % proto.name, description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter, allow_abbrev=False)
    p.add_argument("--ifaddr", required=True, help="IPv4 address of the interface to listen and answer on")
    p.add_argument("--reply-to", choices=proto.reply_modes,
                   help="where answers go (default %s)" % proto.reply_modes[0])
    p.add_argument("--http-bind", help="address of the HTTP listeners (default: --ifaddr)")
    p.add_argument("--profile", help="JSON device profile file")
    p.add_argument("--count", type=int, help="play N devices made from the defaults (mac+i, ip+i)")
    p.add_argument("--mac-step", type=int, default=1, help="MAC increment between generated devices")
    p.add_argument("--ip-step", type=int, default=1, help="IPv4 increment between generated devices (0: same ip)")
    p.add_argument("--spread-ms", type=int, default=0, help="random answer delay in [0, N] ms per device")
    p.add_argument("--seed", type=int, help="seed of the answer-delay generator")
    p.add_argument("--control", help="path of the UNIX control socket to create")
    p.add_argument("--allow-any-netns", action="store_true",
                   help="allow a non-loopback --ifaddr outside a namespace made by 'ip netns add'")
    g = p.add_argument_group("device fields (applied to every device, over the profile)")
    for key in sorted(proto.kinds):
        g.add_argument("--" + key, dest="field_" + key, metavar="VALUE")
    return p


def protocol_main(name):
    """Entry of the one-protocol wrappers (hik_devsim.py ...): "ctl" passes through."""
    argv = sys.argv[1:]
    return main(argv if argv[:1] == ["ctl"] else [name] + argv)


def main(argv):
    if argv and argv[0] == "ctl":
        return ctl_client(argv[1:])
    if not argv or argv[0] not in PROTOCOLS:
        if argv and argv[0] in ("-h", "--help"):
            print(__doc__)
            return 0
        print("usage: foreign_devsim.py {%s} --ifaddr A [options] | ctl PATH COMMAND..."
              % ",".join(PROTOCOLS), file=sys.stderr)
        return 2
    proto = PROTOCOLS[argv[0]]()
    args = build_parser(proto).parse_args(argv[1:])
    try:
        args.ifaddr = ipv4(args.ifaddr)
        args.http_bind = ipv4(args.http_bind) if args.http_bind else args.ifaddr
    except ValueError as exc:
        print("error: %s" % exc, file=sys.stderr)
        return 2
    lab = in_named_netns()
    for addr in {args.ifaddr, args.http_bind}:
        if not addr.startswith("127.") and not args.allow_any_netns and not lab:
            print("error: refusing to use %s outside a lab network namespace; run it with "
                  "'ip netns exec NS' (or pass --allow-any-netns)" % addr, file=sys.stderr)
            return 2
    if args.count is not None and args.count < 0:
        print("error: --count must not be negative", file=sys.stderr)
        return 2
    cli_fields = {key: getattr(args, "field_" + key) for key in proto.kinds
                  if getattr(args, "field_" + key) is not None}
    sim = Simulator(proto, args, cli_fields)
    try:
        sim.load_devices(args.profile, args.count)
        sim.open_sockets()
        sim.sync_http()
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
