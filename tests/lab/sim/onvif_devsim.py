#!/usr/bin/python3
"""Lab simulator of an ONVIF network video transmitter (Python standard library only).

    ip netns exec NS /usr/bin/python3 onvif_devsim.py --ifaddr A [options]
    /usr/bin/python3 onvif_devsim.py ctl PATH COMMAND...        (one control command)

Discovery (WS-Discovery, April 2005, SOAP 1.2): listens on UDP 0.0.0.0:3702 with the group
239.255.255.250 joined on --ifaddr only (IP_MULTICAST_ALL 0). A Probe (Action .../discovery/Probe,
Body/Probe in the discovery namespace) whose Types are empty or name
{http://www.onvif.org/ver10/network/wsdl}NetworkVideoTransmitter or
{http://www.onvif.org/ver10/device/wsdl}Device, and whose Scopes are empty or prefixes of the
device's scopes, is answered after a random delay in [0, spread] ms with one ProbeMatches
datagram to the probe's sender: RelatesTo = the probe's MessageID, EndpointReference/Address
urn:uuid:UUID, Types "dn:NetworkVideoTransmitter tds:Device", the scopes (type, profile,
hardware, name, location), XAddrs http://IP:PORT/onvif/device_service, MetadataVersion.

Device service (HTTP/1.1 POST /onvif/device_service on --ifaddr:--http-port, SOAP 1.2):
  GetSystemDateAndTime     no authentication; the device clock is UTC now + skew seconds
  GetNetworkInterfaces     WS-Security UsernameToken required; one interface, token "eth0"
  SetNetworkInterfaces     UsernameToken required; InterfaceToken must be "eth0"; IPv4 with DHCP
                           true, or DHCP false and Manual Address + PrefixLength (0..32); the
                           change is in force in the next answer (the advertised address and the
                           interface configuration)
  anything else            SOAP fault ter:ActionNotSupported
UsernameToken check (OASIS UsernameToken Profile 1.0): Username = --user; Password Type
...#PasswordDigest and text = Base64(SHA-1(Base64-decoded Nonce + Created + password)); a nonce
is taken once only; a Created that parses must be within 300 s of the device clock (an empty
or missing Created is taken unless created=required). A refusal is a SOAP 1.2 fault
Sender/ter:NotAuthorized with HTTP 400 (auth=fault, default) or a bare HTTP 401 with a Digest
challenge (auth=401). HTTP Authorization headers are ignored (auth=none: no check at all).

Event lines on stdout (each flushed; no line ever shows a password or a digest):
    listening proto=onvif if=A udp=0.0.0.0:3702 http=A:PORT uuid=U control=PATH|-
    ready
    probe from A:P len=L mid=M types=T match=yes|no
    sent 1 answers to A:P
    ignored from A:P len=L (REASON)
    http from A:P POST PATH op=OP -> STATUS
    auth ok op=OP user=U | auth denied op=OP reason=missing|user|type|digest|replay|stale
    setip ok dhcp=true|false address=A prefix=N token=T from=A:P
    setip denied reason=... from=A:P | setip bad reason=TEXT from=A:P
    ctl LINE
    stopped

Control channel (--control PATH): a UNIX stream socket, one command per line, one answer line
per command: "ok[ ...]" or "err TEXT"; when "ok" comes back the change is in force.
    ping                       -> ok pong
    set KEY=VALUE ...          -> ok     keys: hardware name uuid ip port(advertised) xaddrs(literal
                                         text, "" for the standard one) scopes(extra, blank
                                         separated) types(the answer's Types text) spread(ms)
                                         skew(s) auth(fault|401|none) clock(utc|no-utc)
                                         relates(ok|wrong) style(gsoap|other) pad(bytes of extra
                                         scope text) created(any|required) user password
    silent / resume            -> ok     stop / start answering probes
    send [to=A:P]              -> ok sent=1   a ProbeMatches now, unprompted (default A = the last
                                              prober, else 239.255.255.250:3702)
    event [to=A:P]             -> ok sent=1   an event notification datagram
    get                        -> ok {JSON state, without the password}
    stats                      -> ok probes=N answers=N http=N setips=N denied=N
    quit                       -> ok     (then the simulator stops)
"""

import argparse
import base64
import datetime
import hashlib
import http.server
import json
import os
import random
import shlex
import socket
import struct
import sys
import threading
import time
import uuid as uuidlib
import xml.etree.ElementTree as ET
from io import BytesIO

NS_SOAP12 = "http://www.w3.org/2003/05/soap-envelope"
NS_SOAP11 = "http://schemas.xmlsoap.org/soap/envelope/"
NS_WSA = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
NS_WSD = "http://schemas.xmlsoap.org/ws/2005/04/discovery"
NS_NETWORK = "http://www.onvif.org/ver10/network/wsdl"
NS_DEVICE = "http://www.onvif.org/ver10/device/wsdl"
NS_SCHEMA = "http://www.onvif.org/ver10/schema"
NS_ERROR = "http://www.onvif.org/ver10/error"
NS_WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
NS_WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
DIGEST_TYPE = ("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
               "#PasswordDigest")
PROBE_ACTION = NS_WSD + "/Probe"
MATCHES_ACTION = NS_WSD + "/ProbeMatches"
ANONYMOUS = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous"
GROUP = "239.255.255.250"
PORT = 3702
IP_MULTICAST_ALL = getattr(socket, "IP_MULTICAST_ALL", 49)

OUT_LOCK = threading.Lock()


def emit(line):
    with OUT_LOCK:
        try:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
        except (BrokenPipeError, OSError):
            pass


def esc(text):
    return (str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def local(tag):
    return tag.rsplit("}", 1)[-1]


def ns_of(tag):
    return tag[1:].split("}", 1)[0] if tag.startswith("{") else ""


def parse_xml(data):
    """The root element and the prefix -> namespace declarations of a document (root None when
    the data is no XML)."""
    decls = {}
    root = None
    try:
        for event, item in ET.iterparse(BytesIO(data), events=("start-ns", "start")):
            if event == "start-ns":
                decls.setdefault(item[0], item[1])
            elif root is None:
                root = item
    except ET.ParseError:
        return None, decls
    return root, decls


def child(elem, ns, name):
    if elem is None:
        return None
    return elem.find("{%s}%s" % (ns, name))


class Device:
    """The simulated camera's state; guarded by its lock."""

    def __init__(self, args):
        self.lock = threading.Lock()
        self.uuid = args.uuid or str(uuidlib.uuid4())
        self.hardware = args.hardware
        self.name = args.name
        self.ip = args.ifaddr           # advertised address
        self.port = args.http_port      # advertised port
        self.prefix = args.prefix
        self.dhcp = False
        self.xaddrs = ""                # literal override
        self.scopes = ""                # extra scopes
        self.types = "dn:NetworkVideoTransmitter tds:Device"
        self.spread = args.spread
        self.skew = args.skew
        self.auth = args.auth
        self.clock = "utc"
        self.relates = "ok"
        self.style = args.style
        self.pad = 0
        self.created = "any"
        self.user = args.user
        self.password = args.password
        self.silent = False
        self.seen_nonces = set()
        self.metadata = 1
        self.counts = {"probes": 0, "answers": 0, "http": 0, "setips": 0, "denied": 0}
        self.last_prober = None

    def scope_list(self):
        scopes = ["onvif://www.onvif.org/type/video_encoder",
                  "onvif://www.onvif.org/Profile/Streaming",
                  "onvif://www.onvif.org/hardware/" + self.hardware,
                  "onvif://www.onvif.org/name/" + self.name,
                  "onvif://www.onvif.org/location/lab"]
        scopes += [s for s in self.scopes.split(" ") if s]
        if self.pad > 0:
            scopes.append("onvif://www.onvif.org/location/" + "p" * self.pad)
        return scopes

    def service_address(self):
        if self.xaddrs:
            return self.xaddrs
        return "http://%s:%d/onvif/device_service" % (self.ip, self.port)

    def clock_now(self):
        return datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=self.skew)

    def state(self):
        return {"uuid": self.uuid, "hardware": self.hardware, "name": self.name, "ip": self.ip,
                "port": self.port, "prefix": self.prefix, "dhcp": self.dhcp, "xaddrs": self.xaddrs,
                "scopes": self.scopes, "types": self.types, "spread": self.spread, "skew": self.skew,
                "auth": self.auth, "clock": self.clock, "relates": self.relates, "style": self.style,
                "pad": self.pad, "created": self.created, "user": self.user, "silent": self.silent,
                "serviceAddress": self.service_address()}


# ---- discovery ----------------------------------------------------------------------------------

def resolve_qnames(text, decls):
    out = []
    for item in (text or "").split():
        if ":" in item:
            prefix, name = item.split(":", 1)
        else:
            prefix, name = "", item
        out.append((decls.get(prefix, ""), name))
    return out


def probe_matches(dev, root, decls):
    """(is a probe, MessageID, types text, match)."""
    if root is None or local(root.tag) != "Envelope" or ns_of(root.tag) not in (NS_SOAP12, NS_SOAP11):
        return False, "", "", False
    soap = ns_of(root.tag)
    header = child(root, soap, "Header")
    body = child(root, soap, "Body")
    action = child(header, NS_WSA, "Action")
    probe = child(body, NS_WSD, "Probe")
    if action is None or (action.text or "").strip() != PROBE_ACTION or probe is None:
        return False, "", "", False
    mid_el = child(header, NS_WSA, "MessageID")
    mid = (mid_el.text or "").strip() if mid_el is not None else ""
    types_el = child(probe, NS_WSD, "Types")
    types_text = (types_el.text or "").strip() if types_el is not None else ""
    wanted = resolve_qnames(types_text, decls)
    ours = {(NS_NETWORK, "NetworkVideoTransmitter"), (NS_DEVICE, "Device")}
    match = all(q in ours for q in wanted)
    scopes_el = child(probe, NS_WSD, "Scopes")
    scopes_text = (scopes_el.text or "").strip() if scopes_el is not None else ""
    if scopes_text:
        have = dev.scope_list()
        for s in scopes_text.split():
            if not any(h == s or h.startswith(s.rstrip("/") + "/") for h in have):
                match = False
    return True, mid, types_text, match


def probe_match_text(dev, relates_to):
    if dev.style == "gsoap":
        env, dn, tds = "SOAP-ENV", "dn", "tds"
    else:
        env, dn, tds = "env", "nvt", "dev"
    relates = relates_to if dev.relates == "ok" else "uuid:" + str(uuidlib.uuid4())
    types = dev.types.replace("dn:", dn + ":").replace("tds:", tds + ":")
    return (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<%(e)s:Envelope xmlns:%(e)s="%(soap)s" xmlns:wsa="%(wsa)s" xmlns:wsdd="%(wsd)s" '
        'xmlns:%(dn)s="%(network)s" xmlns:%(tds)s="%(device)s">'
        '<%(e)s:Header><wsa:MessageID>urn:uuid:%(mid)s</wsa:MessageID>'
        '<wsa:RelatesTo>%(relates)s</wsa:RelatesTo><wsa:To>%(anon)s</wsa:To>'
        '<wsa:Action>%(action)s</wsa:Action>'
        '<wsdd:AppSequence InstanceId="%(instance)d" MessageNumber="%(number)d"/></%(e)s:Header>'
        '<%(e)s:Body><wsdd:ProbeMatches><wsdd:ProbeMatch>'
        '<wsa:EndpointReference><wsa:Address>urn:uuid:%(uuid)s</wsa:Address></wsa:EndpointReference>'
        '<wsdd:Types>%(types)s</wsdd:Types><wsdd:Scopes>%(scopes)s</wsdd:Scopes>'
        '<wsdd:XAddrs>%(xaddrs)s</wsdd:XAddrs><wsdd:MetadataVersion>%(meta)d</wsdd:MetadataVersion>'
        '</wsdd:ProbeMatch></wsdd:ProbeMatches></%(e)s:Body></%(e)s:Envelope>'
    ) % {"e": env, "soap": NS_SOAP12, "wsa": NS_WSA, "wsd": NS_WSD, "dn": dn, "network": NS_NETWORK,
         "tds": tds, "device": NS_DEVICE, "mid": uuidlib.uuid4(), "relates": esc(relates),
         "anon": ANONYMOUS, "action": MATCHES_ACTION, "instance": 1, "number": dev.counts["answers"] + 1,
         "uuid": esc(dev.uuid), "types": esc(types), "scopes": esc(" ".join(dev.scope_list())),
         "xaddrs": esc(dev.service_address()), "meta": dev.metadata}


EVENT_TEXT = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<env:Envelope xmlns:env="%s" xmlns:wsa="%s" xmlns:tns1="http://www.onvif.org/ver10/topics">'
    '<env:Header><wsa:Action>http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify</wsa:Action>'
    '</env:Header><env:Body><tns1:Extension>motion</tns1:Extension>'
    '<wsa:EndpointReference><wsa:Address>urn:uuid:%s</wsa:Address></wsa:EndpointReference>'
    '<XAddrs>http://%s/onvif/event</XAddrs></env:Body></env:Envelope>')


class Discovery:
    def __init__(self, dev, ifaddr):
        self.dev = dev
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        self.sock.bind(("0.0.0.0", PORT))
        mreq = socket.inet_aton(GROUP) + socket.inet_aton(ifaddr)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        self.stop = False

    def run(self):
        self.sock.settimeout(0.2)
        while not self.stop:
            try:
                data, peer = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            self.handle(data, peer)

    def handle(self, data, peer):
        where = "%s:%d" % peer
        root, decls = parse_xml(data)
        is_probe, mid, types, match = probe_matches(self.dev, root, decls)
        if not is_probe:
            emit("ignored from %s len=%d (%s)" % (where, len(data),
                                                  "not xml" if root is None else "not a probe"))
            return
        with self.dev.lock:
            self.dev.counts["probes"] += 1
            self.dev.last_prober = peer
            silent = self.dev.silent
            spread = self.dev.spread
        emit("probe from %s len=%d mid=%s types=%s match=%s"
             % (where, len(data), mid or "-", types.replace(" ", ",") or "-", "yes" if match else "no"))
        if not match:
            return
        if silent:
            emit("ignored from %s len=%d (silent)" % (where, len(data)))
            return
        delay = random.uniform(0, spread) / 1000.0 if spread > 0 else 0
        threading.Timer(delay, self.answer, args=(peer, mid)).start()

    def answer(self, peer, mid):
        with self.dev.lock:
            text = probe_match_text(self.dev, mid).encode()
            self.dev.counts["answers"] += 1
        try:
            self.sock.sendto(text, peer)
            emit("sent 1 answers to %s:%d" % peer)
        except OSError as e:
            emit("send error: %s" % e)

    def send_unprompted(self, to, event=False):
        with self.dev.lock:
            if event:
                text = (EVENT_TEXT % (NS_SOAP12, NS_WSA, esc(self.dev.uuid), esc(self.dev.ip))).encode()
            else:
                text = probe_match_text(self.dev, "uuid:" + str(uuidlib.uuid4())).encode()
                self.dev.counts["answers"] += 1
        self.sock.sendto(text, to)
        return 1


# ---- device service ---------------------------------------------------------------------------

def soap_doc(dev, body):
    if dev.style == "gsoap":
        e, d, t = "SOAP-ENV", "tds", "tt"
    else:
        e, d, t = "env", "dev", "sch"
    text = body.replace("{e}", e).replace("{d}", d).replace("{t}", t)
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<{e}:Envelope xmlns:{e}="%s" xmlns:{d}="%s" xmlns:{t}="%s" xmlns:ter="%s">'
            '<{e}:Header/><{e}:Body>%s</{e}:Body></{e}:Envelope>'
            % (NS_SOAP12, NS_DEVICE, NS_SCHEMA, NS_ERROR, text)
            ).replace("{e}", e).replace("{d}", d).replace("{t}", t)


def fault(dev, subcode, reason, code="Sender"):
    return soap_doc(dev, '<{e}:Fault><{e}:Code><{e}:Value>{e}:%s</{e}:Value><{e}:Subcode>'
                         '<{e}:Value>%s</{e}:Value></{e}:Subcode></{e}:Code><{e}:Reason>'
                         '<{e}:Text xml:lang="en">%s</{e}:Text></{e}:Reason></{e}:Fault>'
                    % (code, subcode, esc(reason)))


def clock_body(dev):
    now = dev.clock_now()
    utc = ("<{t}:UTCDateTime><{t}:Time><{t}:Hour>%d</{t}:Hour><{t}:Minute>%d</{t}:Minute>"
           "<{t}:Second>%d</{t}:Second></{t}:Time><{t}:Date><{t}:Year>%d</{t}:Year>"
           "<{t}:Month>%d</{t}:Month><{t}:Day>%d</{t}:Day></{t}:Date></{t}:UTCDateTime>"
           % (now.hour, now.minute, now.second, now.year, now.month, now.day))
    if dev.clock != "utc":
        utc = ""
    return ("<{d}:GetSystemDateAndTimeResponse><{d}:SystemDateAndTime>"
            "<{t}:DateTimeType>Manual</{t}:DateTimeType><{t}:DaylightSavings>false</{t}:DaylightSavings>"
            "<{t}:TimeZone><{t}:TZ>UTC0</{t}:TZ></{t}:TimeZone>%s"
            "<{t}:LocalDateTime><{t}:Time><{t}:Hour>%d</{t}:Hour><{t}:Minute>%d</{t}:Minute>"
            "<{t}:Second>%d</{t}:Second></{t}:Time><{t}:Date><{t}:Year>%d</{t}:Year>"
            "<{t}:Month>%d</{t}:Month><{t}:Day>%d</{t}:Day></{t}:Date></{t}:LocalDateTime>"
            "</{d}:SystemDateAndTime></{d}:GetSystemDateAndTimeResponse>"
            % (utc, now.hour, now.minute, now.second, now.year, now.month, now.day))


def interfaces_body(dev):
    if dev.dhcp:
        config = ("<{t}:FromDHCP><{t}:Address>%s</{t}:Address><{t}:PrefixLength>%d</{t}:PrefixLength>"
                  "</{t}:FromDHCP><{t}:DHCP>true</{t}:DHCP>" % (esc(dev.ip), dev.prefix))
    else:
        config = ("<{t}:Manual><{t}:Address>%s</{t}:Address><{t}:PrefixLength>%d</{t}:PrefixLength>"
                  "</{t}:Manual><{t}:DHCP>false</{t}:DHCP>" % (esc(dev.ip), dev.prefix))
    return ('<{d}:GetNetworkInterfacesResponse><{d}:NetworkInterfaces token="eth0">'
            "<{t}:Enabled>true</{t}:Enabled><{t}:Info><{t}:Name>eth0</{t}:Name>"
            "<{t}:HwAddress>02:00:00:00:00:01</{t}:HwAddress><{t}:MTU>1500</{t}:MTU></{t}:Info>"
            "<{t}:IPv4><{t}:Enabled>true</{t}:Enabled><{t}:Config>%s</{t}:Config></{t}:IPv4>"
            "</{d}:NetworkInterfaces></{d}:GetNetworkInterfacesResponse>" % config)


def parse_created(text):
    for form in ("%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%M:%S.%fZ"):
        try:
            return datetime.datetime.strptime(text, form).replace(tzinfo=datetime.timezone.utc)
        except ValueError:
            pass
    return None


def check_token(dev, header):
    """None when the UsernameToken proves the password, else the reason of the refusal."""
    security = child(header, NS_WSSE, "Security")
    token = child(security, NS_WSSE, "UsernameToken")
    if token is None:
        return "missing"
    user = child(token, NS_WSSE, "Username")
    password = child(token, NS_WSSE, "Password")
    nonce = child(token, NS_WSSE, "Nonce")
    created = child(token, NS_WSU, "Created")
    if user is None or (user.text or "") != dev.user:
        return "user"
    if password is None or password.get("Type") != DIGEST_TYPE:
        return "type"
    nonce_text = (nonce.text or "").strip() if nonce is not None else ""
    created_text = (created.text or "") if created is not None else ""
    try:
        raw = base64.b64decode(nonce_text, validate=True)
    except (ValueError, TypeError):
        return "nonce"
    want = base64.b64encode(hashlib.sha1(raw + created_text.encode() + dev.password.encode())
                            .digest()).decode()
    if (password.text or "").strip() != want:
        return "digest"
    if nonce_text in dev.seen_nonces:
        return "replay"
    when = parse_created(created_text) if created_text else None
    if created_text and when is None:
        return "stale"
    if when is not None and abs((when - dev.clock_now()).total_seconds()) > 300:
        return "stale"
    if not created_text and dev.created == "required":
        return "stale"
    dev.seen_nonces.add(nonce_text)
    return None


class Service(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "onvif-devsim/1.0"
    dev = None

    def log_message(self, fmt, *args):  # the event lines replace the access log
        pass

    def reply(self, status, text, extra=()):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/soap+xml; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        self.reply(405, "")

    def do_POST(self):
        dev = self.dev
        where = "%s:%d" % self.client_address
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length) if length > 0 else b""
        with dev.lock:
            dev.counts["http"] += 1
        if self.path.rstrip("/") != "/onvif/device_service":
            emit("http from %s POST %s op=- -> 404" % (where, self.path))
            self.reply(404, "")
            return
        root, _ = parse_xml(data)
        if root is None or local(root.tag) != "Envelope" or ns_of(root.tag) != NS_SOAP12:
            emit("http from %s POST %s op=- -> 400" % (where, self.path))
            with dev.lock:
                self.reply(400, fault(dev, "ter:WellFormed", "not a SOAP 1.2 envelope"))
            return
        header = child(root, NS_SOAP12, "Header")
        body = child(root, NS_SOAP12, "Body")
        request = body[0] if body is not None and len(body) else None
        op = local(request.tag) if request is not None else "-"
        status, text, extra = self.serve(op, request, header, where)
        emit("http from %s POST %s op=%s -> %d" % (where, self.path, op, status))
        self.reply(status, text, extra)

    def serve(self, op, request, header, where):
        dev = self.dev
        with dev.lock:
            if op == "GetSystemDateAndTime" and ns_of(request.tag) == NS_DEVICE:
                return 200, soap_doc(dev, clock_body(dev)), ()
            if op not in ("GetNetworkInterfaces", "SetNetworkInterfaces") or ns_of(request.tag) != NS_DEVICE:
                return 400, fault(dev, "ter:ActionNotSupported", "not supported"), ()
            if dev.auth != "none":
                reason = check_token(dev, header)
                if reason is not None:
                    emit("auth denied op=%s reason=%s" % (op, reason))
                    dev.counts["denied"] += 1
                    if op == "SetNetworkInterfaces":
                        emit("setip denied reason=%s from=%s" % (reason, where))
                    if dev.auth == "401":
                        return 401, "", (("WWW-Authenticate",
                                          'Digest realm="onvif", qop="auth", nonce="%s"' % uuidlib.uuid4().hex),)
                    return 400, fault(dev, "ter:NotAuthorized", "Sender not Authorized"), ()
                emit("auth ok op=%s user=%s" % (op, dev.user))
            if op == "GetNetworkInterfaces":
                return 200, soap_doc(dev, interfaces_body(dev)), ()
            return self.set_interfaces(request, where)

    def set_interfaces(self, request, where):
        dev = self.dev
        token_el = child(request, NS_DEVICE, "InterfaceToken")
        token = (token_el.text or "").strip() if token_el is not None else ""
        ipv4 = child(child(request, NS_DEVICE, "NetworkInterface"), NS_SCHEMA, "IPv4")
        if token != "eth0":
            emit("setip bad reason=token(%s) from=%s" % (token or "empty", where))
            return 400, fault(dev, "ter:InvalidArgVal", "no such interface"), ()
        if ipv4 is None:
            emit("setip bad reason=no-ipv4 from=%s" % where)
            return 400, fault(dev, "ter:InvalidArgVal", "no IPv4 configuration"), ()
        dhcp_el = child(ipv4, NS_SCHEMA, "DHCP")
        dhcp_text = (dhcp_el.text or "").strip() if dhcp_el is not None else ""
        if dhcp_text not in ("true", "false", "1", "0"):
            emit("setip bad reason=dhcp(%s) from=%s" % (dhcp_text or "empty", where))
            return 400, fault(dev, "ter:InvalidArgVal", "bad DHCP value"), ()
        dhcp = dhcp_text in ("true", "1")
        address, prefix = dev.ip, dev.prefix
        if not dhcp:
            manual = child(ipv4, NS_SCHEMA, "Manual")
            addr_el = child(manual, NS_SCHEMA, "Address")
            prefix_el = child(manual, NS_SCHEMA, "PrefixLength")
            address = (addr_el.text or "").strip() if addr_el is not None else ""
            prefix_text = (prefix_el.text or "").strip() if prefix_el is not None else ""
            try:
                socket.inet_pton(socket.AF_INET, address)
                prefix = int(prefix_text)
                if not 0 <= prefix <= 32:
                    raise ValueError
            except (OSError, ValueError):
                emit("setip bad reason=manual(%s/%s) from=%s" % (address or "empty", prefix_text or "empty", where))
                return 400, fault(dev, "ter:InvalidArgVal", "bad IPv4 address"), ()
        dev.dhcp = dhcp
        dev.ip, dev.prefix = address, prefix
        dev.metadata += 1
        dev.counts["setips"] += 1
        emit("setip ok dhcp=%s address=%s prefix=%d token=%s from=%s"
             % ("true" if dhcp else "false", address, prefix, token, where))
        return 200, soap_doc(dev, "<{d}:SetNetworkInterfacesResponse><{d}:RebootNeeded>false"
                                  "</{d}:RebootNeeded></{d}:SetNetworkInterfacesResponse>"), ()


class ThreadingServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


# ---- control ------------------------------------------------------------------------------------

def parse_addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


class Control:
    def __init__(self, path, dev, disc, quit_event):
        self.path = path
        self.dev = dev
        self.disc = disc
        self.quit = quit_event
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(8)
        self.sock.settimeout(0.2)

    def run(self):
        while not self.quit.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            buf = b""
            while b"\n" not in buf:
                part = conn.recv(4096)
                if not part:
                    break
                buf += part
            line = buf.split(b"\n", 1)[0].decode(errors="replace").strip()
            shown = " ".join("password=***" if t.startswith("password=") else t for t in line.split(" "))
            emit("ctl " + shown)
            try:
                answer = self.command(line)
            except Exception as e:  # a bad command answers err, never stops the simulator
                answer = "err %s" % e
            conn.sendall((answer + "\n").encode())

    def command(self, line):
        words = shlex.split(line)
        if not words:
            return "err empty"
        cmd, rest = words[0], words[1:]
        dev = self.dev
        if cmd == "ping":
            return "ok pong"
        if cmd == "quit":
            self.quit.set()
            return "ok"
        if cmd in ("silent", "resume"):
            with dev.lock:
                dev.silent = cmd == "silent"
            return "ok"
        if cmd == "get":
            with dev.lock:
                return "ok " + json.dumps(dev.state(), sort_keys=True)
        if cmd == "stats":
            with dev.lock:
                return "ok " + " ".join("%s=%d" % (k, dev.counts[k])
                                        for k in ("probes", "answers", "http", "setips", "denied"))
        if cmd in ("send", "event"):
            to = None
            for w in rest:
                if w.startswith("to="):
                    to = parse_addr(w[3:])
            if to is None:
                with dev.lock:
                    to = dev.last_prober or (GROUP, PORT)
            return "ok sent=%d" % self.disc.send_unprompted(to, event=(cmd == "event"))
        if cmd == "set":
            changes = {}
            for w in rest:
                if "=" not in w:
                    return "err expected KEY=VALUE: %s" % w
                k, v = w.split("=", 1)
                changes[k] = v
            return self.apply(changes)
        return "err unknown command %s" % cmd

    def apply(self, changes):
        dev = self.dev
        ints = {"port", "spread", "skew", "pad"}
        choices = {"auth": ("fault", "401", "none"), "clock": ("utc", "no-utc"), "relates": ("ok", "wrong"),
                   "style": ("gsoap", "other"), "created": ("any", "required")}
        texts = {"hardware", "name", "uuid", "ip", "xaddrs", "scopes", "types", "user", "password"}
        parsed = {}
        for k, v in changes.items():
            if k in ints:
                parsed[k] = int(v)
            elif k in choices:
                if v not in choices[k]:
                    return "err %s must be one of %s" % (k, "|".join(choices[k]))
                parsed[k] = v
            elif k in texts:
                parsed[k] = v
            else:
                return "err unknown key %s" % k
        with dev.lock:
            for k, v in parsed.items():
                setattr(dev, k, v)
            dev.metadata += 1
        return "ok"


# ---- main ---------------------------------------------------------------------------------------

def ctl_main(argv):
    path, words = argv[0], argv[1:]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall((" ".join(shlex.quote(w) for w in words) + "\n").encode())
    print(s.recv(65536).decode().strip())


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "ctl":
        ctl_main(sys.argv[2:])
        return 0
    p = argparse.ArgumentParser(description="ONVIF device simulator")
    p.add_argument("--ifaddr", required=True, help="the interface address to join and serve on")
    p.add_argument("--control", help="UNIX socket path of the control channel")
    p.add_argument("--uuid", help="endpoint UUID (default: random)")
    p.add_argument("--hardware", default="IPC-SIM1")
    p.add_argument("--name", default="SimCam")
    p.add_argument("--http-port", type=int, default=8080)
    p.add_argument("--prefix", type=int, default=24)
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="s3cret")
    p.add_argument("--auth", default="fault", choices=("fault", "401", "none"))
    p.add_argument("--style", default="gsoap", choices=("gsoap", "other"))
    p.add_argument("--spread", type=int, default=50, help="answer delay bound in ms")
    p.add_argument("--skew", type=int, default=0, help="device clock minus UTC, seconds")
    args = p.parse_args()

    dev = Device(args)
    disc = Discovery(dev, args.ifaddr)
    Service.dev = dev
    server = ThreadingServer((args.ifaddr, args.http_port), Service)
    quit_event = threading.Event()
    control = Control(args.control, dev, disc, quit_event) if args.control else None
    threads = [threading.Thread(target=disc.run, daemon=True),
               threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)]
    if control:
        threads.append(threading.Thread(target=control.run, daemon=True))
    for t in threads:
        t.start()
    emit("listening proto=onvif if=%s udp=0.0.0.0:%d http=%s:%d uuid=%s control=%s"
         % (args.ifaddr, PORT, args.ifaddr, args.http_port, dev.uuid, args.control or "-"))
    emit("ready")
    import signal
    signal.signal(signal.SIGTERM, lambda *a: quit_event.set())
    try:
        while not quit_event.wait(0.2):
            pass
    except KeyboardInterrupt:
        pass
    disc.stop = True
    server.shutdown()
    server.server_close()
    if control:
        control.sock.close()
        try:
            os.unlink(args.control)
        except OSError:
            pass
    emit("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
