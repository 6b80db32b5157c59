#!/usr/bin/python3
"""An HTTP/1.x server that answers every request with one reply shape, written from the HTTP
rules (RFC 9112) for the shapes real servers do not produce on demand.

Shapes:
  http10   "HTTP/1.0 200 OK" without a length, then the close (the close ends the body)
  chunked  "HTTP/1.1 200 OK", chunked body in several writes (a chunk extension, a trailer
           field), connection kept open for the next request
  length   "HTTP/1.1 200 OK" with Content-Length, connection kept open
  close    "HTTP/1.1 200 OK", "Connection: close", no length, then the close
  never    the request is read and never answered; the connection stays open

The body depends on the request path: a SOAP envelope for "/onvif/...", a UPnP device
description for "/desc.xml", "OK" otherwise. With --ssdp NAME the peer also answers SSDP
searches (239.255.255.250:1900, joined on --addr) with its description address on a header line
of that name (header names are case-insensitive: "LOCATION", "Location", "location").
Every connection is written to standard output as "CONN <address>", every request as
"REQ <method> <target>"; "READY <port>" once listening.
"""
import argparse
import socket
import struct
import sys
import threading
import time

SOAP = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
    'xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema">'
    "<s:Body><tds:GetNetworkInterfacesResponse>"
    '<tds:NetworkInterfaces token="eth0"><tt:Enabled>true</tt:Enabled></tds:NetworkInterfaces>'
    "</tds:GetNetworkInterfacesResponse></s:Body></s:Envelope>"
)

DESCRIPTION = (
    '<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
    "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
    "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>"
    "<friendlyName>shape</friendlyName><manufacturer>HIKVISION</manufacturer>"
    "<modelName>SHAPE-CAM</modelName><modelNumber>SC-1</modelNumber><UDN>uuid:Upnp-SHAPE-1</UDN>"
    "<serviceList><service><serviceType>urn:schemas-upnp-org:service:EmbeddedNetDeviceControl:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:EmbeddedNetDeviceControl</serviceId></service></serviceList>"
    "<presentationURL>http://%s:8000/</presentationURL></device></root>"
)

lock = threading.Lock()


def say(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def read_request(conn, buf):
    """One request (head and Content-Length body) from buf plus the socket; None at the close."""
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None, buf
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(rest) < length:
        data = conn.recv(65536)
        if not data:
            return None, b""
        rest += data
    return (lines[0], rest[:length]), rest[length:]


ADDR = ""


def body_for(target):
    if target.startswith("/onvif/"):
        return SOAP
    if target == "/desc.xml":
        return DESCRIPTION % ADDR
    return "OK\r\n"


def ssdp(addr, port, header):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 1900))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(addr)))
    answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
              "%s: http://%s:%d/desc.xml\r\nSERVER: Linux/6 UPnP/1.0 shape/1\r\n"
              "ST: upnp:rootdevice\r\nUSN: uuid:Upnp-SHAPE-1::upnp:rootdevice\r\n\r\n" % (header, addr, port))
    while True:
        data, src = s.recvfrom(65535)
        if data.startswith(b"M-SEARCH"):
            say("SSDP %s" % src[0])
            s.sendto(answer.encode(), src)


def serve(conn, shape):
    buf = b""
    try:
        while True:
            req, buf = read_request(conn, buf)
            if req is None:
                return
            parts = req[0].split(" ")
            target = parts[1] if len(parts) > 1 else ""
            say("REQ %s %s" % (parts[0], target))
            body = body_for(target).encode()
            if shape == "never":
                continue
            if shape == "http10":
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body)
                return
            if shape == "close":
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/xml\r\n\r\n" + body)
                return
            if shape == "length":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                             % len(body) + body)
                continue
            # chunked: the head, then two chunks and the last chunk with a trailer, in pieces
            half = len(body) // 2
            pieces = [
                b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n",
                b"%x;piece=1\r\n" % half + body[:half] + b"\r\n",
                b"%X\r\n" % (len(body) - half) + body[half:] + b"\r\n",
                b"0\r\nX-Trailer: done\r\n\r\n",
            ]
            for p in pieces:
                conn.sendall(p)
                time.sleep(0.02)
    except OSError:
        return
    finally:
        if shape != "never":
            conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--addr", required=True)
    p.add_argument("--port", type=int, default=8080)
    p.add_argument("--shape", required=True, choices=("http10", "chunked", "length", "close", "never"))
    p.add_argument("--ssdp", metavar="NAME", help="answer SSDP searches with this location header name")
    a = p.parse_args()
    global ADDR
    ADDR = a.addr
    if a.ssdp:
        threading.Thread(target=ssdp, args=(a.addr, a.port, a.ssdp), daemon=True).start()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((a.addr, a.port))
    s.listen(16)
    say("READY %d" % a.port)
    held = []  # "never" keeps its connections open until the client closes them
    while True:
        conn, peer = s.accept()
        say("CONN %s" % peer[0])
        held.append(conn)
        threading.Thread(target=serve, args=(conn, a.shape), daemon=True).start()


if __name__ == "__main__":
    main()
