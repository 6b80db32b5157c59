#!/usr/bin/python3
"""Self-test of onvif_devsim.py in network namespaces.

    /usr/bin/python3 selftest_onvif.py        (as root; exit 0 pass, 1 fail, 77 skipped)

The client side builds its probes and device-service requests from the WS-Discovery and ONVIF
message descriptions, and its UsernameTokens with python3-zeep's own code when zeep is there
(with hashlib otherwise), not with the simulator's code.
"""

import base64
import datetime
import hashlib
import os
import re
import socket
import sys
import uuid
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from simtest_common import DEV_IP, FAILS, IP_MULTICAST_ALL, LIB_IP, PY, Proc, check, lab_main, ns_cmd, section  # noqa: E402,F401

SIM = os.path.join(HERE, "onvif_devsim.py")
WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
DIGEST = ("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
          "#PasswordDigest")


def probe_text(mid, types="dn:NetworkVideoTransmitter", types_ns="http://www.onvif.org/ver10/network/wsdl"):
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:dn="%s" xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing"><s:Header>'
            '<wsa:MessageID>%s</wsa:MessageID><wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>'
            '<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action></s:Header>'
            '<s:Body><Probe xmlns="http://schemas.xmlsoap.org/ws/2005/04/discovery"><Types>%s</Types>'
            '<Scopes/></Probe></s:Body></s:Envelope>' % (types_ns, mid, types)).encode()


def probe(types="dn:NetworkVideoTransmitter", types_ns="http://www.onvif.org/ver10/network/wsdl", wait=2.0):
    """Sends one probe from LIB_IP:34455 and returns (MessageID, [answers])."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
    s.bind((LIB_IP, 34455))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(LIB_IP))
    mid = "uuid:" + str(uuid.uuid4()).upper()
    s.sendto(probe_text(mid, types, types_ns), ("239.255.255.250", 3702))
    s.settimeout(wait)
    got = []
    try:
        while True:
            got.append(s.recvfrom(65536)[0].decode())
            s.settimeout(0.5)
    except socket.timeout:
        pass
    s.close()
    return mid, got


def tag(text, name):
    m = re.search(r"<(?:[\w-]+:)?%s(?:\s[^>]*)?>([^<]*)</" % name, text)
    return m.group(1) if m else None


def envelope(header, body):
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema">'
            '<s:Header>%s</s:Header><s:Body>%s</s:Body></s:Envelope>' % (header, body))


def token_hashlib(user, password, nonce, created):
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode()).digest()).decode()
    return ('<wsse:Security xmlns:wsse="%s" xmlns:wsu="%s"><wsse:UsernameToken><wsse:Username>%s</wsse:Username>'
            '<wsse:Password Type="%s">%s</wsse:Password><wsse:Nonce>%s</wsse:Nonce><wsu:Created>%s</wsu:Created>'
            '</wsse:UsernameToken></wsse:Security>'
            % (WSSE, WSU, user, DIGEST, digest, base64.b64encode(nonce).decode(), created))


def token(user, password, created, nonce=None):
    """A Security header; zeep's UsernameToken builds it when zeep is installed."""
    nonce = nonce if nonce is not None else os.urandom(16).hex()
    try:
        from lxml import etree
        from zeep.wsse.username import UsernameToken
    except ImportError:
        return token_hashlib(user, password, nonce.encode(), created)
    env = etree.fromstring(b'<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Header/><s:Body/>'
                           b'</s:Envelope>')
    dt = datetime.datetime.strptime(created, "%Y-%m-%dT%H:%M:%SZ")
    UsernameToken(user, password, use_digest=True, nonce=nonce, created=dt, zulu_timestamp=True).apply(env, {})
    sec = env.find(".//{%s}Security" % WSSE)
    return etree.tostring(sec).decode()


def post(body):
    req = urllib.request.Request("http://%s:8080/onvif/device_service" % DEV_IP, data=body.encode(),
                                 headers={"Content-Type": "application/soap+xml; charset=utf-8"})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def device_clock():
    status, text = post(envelope("", "<tds:GetSystemDateAndTime/>"))
    utc = text[text.find("UTCDateTime"):] if "UTCDateTime" in text else ""
    parts = [tag(utc, n) for n in ("Year", "Month", "Day", "Hour", "Minute", "Second")]
    if status != 200 or None in parts:
        return status, None
    y, mo, d, h, mi, s = (int(p) for p in parts)
    return status, "%04d-%02d-%02dT%02d:%02d:%02dZ" % (y, mo, d, h, mi, s)


def inner(devns, tmp):
    ctl = os.path.join(tmp, "onvif.sock")
    sim = Proc(ns_cmd(devns, SIM, "--ifaddr", DEV_IP, "--control", ctl, "--uuid",
                      "4509a4c5-1d44-4b31-a5a0-00408cde2a1b", "--hardware", "IPC-T1", "--spread", "20"), ctl)
    try:
        section("discovery")
        mid, answers = probe()
        check(len(answers) == 1, "one ProbeMatches for a probe of dn:NetworkVideoTransmitter")
        a = answers[0] if answers else ""
        check(tag(a, "RelatesTo") == mid, "RelatesTo is the probe's MessageID")
        check(tag(a, "Address") == "urn:uuid:4509a4c5-1d44-4b31-a5a0-00408cde2a1b", "endpoint address")
        check(tag(a, "XAddrs") == "http://%s:8080/onvif/device_service" % DEV_IP, "service address")
        check("onvif://www.onvif.org/hardware/IPC-T1" in (tag(a, "Scopes") or ""), "hardware scope")
        check("NetworkVideoTransmitter" in (tag(a, "Types") or ""), "types")
        line = sim.wait_line("probe from")
        check(line is not None and ("mid=" + mid) in line and "from %s:34455" % LIB_IP in line, "probe line")
        _, none = probe(types="wsdp:Device", types_ns="http://schemas.xmlsoap.org/ws/2006/02/devprof", wait=1.0)
        check(none == [], "no answer to a probe of another type")
        check(sim.cmd("silent") == "ok", "silent")
        _, none = probe(wait=1.0)
        check(none == [], "a silent device does not answer")
        check(sim.cmd("resume") == "ok" and sim.cmd("set hardware=IPC-T2 relates=wrong") == "ok", "set")
        mid, answers = probe()
        check(len(answers) == 1 and "hardware/IPC-T2" in answers[0] and tag(answers[0], "RelatesTo") != mid,
              "changed hardware, wrong RelatesTo on demand")
        sim.cmd("set relates=ok")

        section("device service")
        status, created = device_clock()
        check(status == 200 and created is not None, "GetSystemDateAndTime without credentials")
        status, text = post(envelope(token("admin", "s3cret", created), "<tds:GetNetworkInterfaces/>"))
        check(status == 200 and 'token="eth0"' in text, "GetNetworkInterfaces with a valid token")
        check(sim.wait_line("auth ok op=GetNetworkInterfaces") is not None, "auth ok line")
        status, text = post(envelope(token("admin", "wrong", created), "<tds:GetNetworkInterfaces/>"))
        check(status == 400 and "ter:NotAuthorized" in text, "a wrong password: NotAuthorized fault")
        check(sim.wait_line("auth denied op=GetNetworkInterfaces reason=digest") is not None, "denied line")
        header = token("admin", "s3cret", created, nonce="0123456789abcdef0123456789abcdef")
        post(envelope(header, "<tds:GetNetworkInterfaces/>"))
        status, _ = post(envelope(header, "<tds:GetNetworkInterfaces/>"))
        check(status == 400 and sim.wait_line("auth denied op=GetNetworkInterfaces reason=replay") is not None,
              "a nonce is taken once")
        status, _ = post(envelope(token("admin", "s3cret", "2001-01-01T00:00:00Z"), "<tds:GetNetworkInterfaces/>"))
        check(status == 400 and sim.wait_line("auth denied op=GetNetworkInterfaces reason=stale") is not None,
              "a creation time far from the device clock")
        status, _ = post(envelope("", "<tds:GetNetworkInterfaces/>"))
        check(status == 400 and sim.wait_line("auth denied op=GetNetworkInterfaces reason=missing") is not None,
              "no token")
        sim.cmd("set auth=401")
        status, _ = post(envelope(token("admin", "wrong", created), "<tds:GetNetworkInterfaces/>"))
        check(status == 401, "auth=401 answers HTTP 401")
        sim.cmd("set auth=fault")

        set_body = ('<tds:SetNetworkInterfaces><tds:InterfaceToken>eth0</tds:InterfaceToken><tds:NetworkInterface>'
                    '<tt:IPv4><tt:DHCP>false</tt:DHCP><tt:Enabled>true</tt:Enabled><tt:Manual>'
                    '<tt:Address>10.99.0.77</tt:Address><tt:PrefixLength>16</tt:PrefixLength></tt:Manual>'
                    '</tt:IPv4></tds:NetworkInterface></tds:SetNetworkInterfaces>')
        status, text = post(envelope(token("admin", "s3cret", created), set_body))
        check(status == 200 and "SetNetworkInterfacesResponse" in text, "SetNetworkInterfaces accepted")
        line = sim.wait_line("setip ok")
        check(line is not None and "dhcp=false address=10.99.0.77 prefix=16 token=eth0" in line, "setip ok line")
        _, answers = probe()
        check(len(answers) == 1 and tag(answers[0], "XAddrs") == "http://10.99.0.77:8080/onvif/device_service",
              "the new address is in the next answer")
        bad = set_body.replace("eth0", "eth9")
        status, _ = post(envelope(token("admin", "s3cret", created), bad))
        check(status == 400 and sim.wait_line("setip bad reason=token(eth9)") is not None, "unknown token refused")
        check("s3cret" not in "\n".join(sim.log + sim.pending()), "no line shows the password")
    finally:
        sim.cmd("quit")
        sim.stop()


if __name__ == "__main__":
    sys.exit(lab_main(__file__, inner))
