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

The body depends on the request path: a SOAP envelope for "/onvif/...", "OK" otherwise.
Every connection is written to standard output as "CONN <address>", every request as
"REQ <method> <target>"; "READY <port>" once listening.
"""
import argparse
import socket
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


def body_for(target):
    return SOAP if target.startswith("/onvif/") else "OK\r\n"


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
    a = p.parse_args()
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
