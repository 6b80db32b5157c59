#!/usr/bin/python3
"""MHED client for the lab (Python standard library only): plays a searcher.

Runs inside a lab network namespace:
    ip netns exec NS /usr/bin/python3 mhed_client.py COMMAND --ifaddr 10.99.0.1 [options]

It opens a receive socket on the answer group 234.55.55.56:23456 joined on --ifaddr, sends one
request out of that interface only (IP_MULTICAST_IF, TTL 1, loop on) to the request group
234.55.55.55:23456 (--group answer: to 234.55.55.56, where a host in the notify role takes
set-IP, restore-default and telnet requests), then prints what it hears for --wait-ms.

Commands:
    search                  search request (command 1, 140 bytes)
    setip --mac M [--ip A] [--mask A] [--route A] [--dns1 A] [--dns2 A] [--dhcp 0|1]
          [--password P] [--mode 0|1] [--nonce N] [--no-cut]
                            set-IP request (command 3, 140 bytes). --mode 0 (default): the Base64
                            text of the password, NUL-ended, from offset 84; --mode 1: the digest
                            form (84..103 SHA-1 of upper-case hex MD5(password) + "%010d" nonce,
                            the nonce u32 at 104, 108..111 zero; the nonce is random in
                            1..999999999 unless --nonce). The password is cut to 27 characters
                            as the library cuts it (--no-cut: sent whole). An address that is not
                            given stays 0; a Base64 text longer than 27 characters runs on over
                            dns1/dns2, which a given --dns1/--dns2 overwrites.
    setmac --mac M --new-mac M2   set-MAC request (command 4, 172 bytes)
    restore --mac M         restore-default request (command 23, 140 bytes)
    telnet --mac M (--on | --off) [--password P] [--mode 0|1] [--nonce N] [--no-cut]
                            telnet request (command 100 on, 101 off), credential as for setip
    listen                  sends nothing, only prints

Options of every command:
    --ifaddr A              IPv4 address of the interface to send and listen on (required)
    --group request|answer  group the request goes to (default request: 234.55.55.55)
    --version V             version word of the request (default 0x10008)
    --size N                datagram length: the request is cut or zero-padded to N bytes
    --search-after          also send a search request (to the request group) after the command
    --wait-ms N             how long to listen after sending (default 2000)
    --count N               stop after N search replies; exit status 1 when fewer came
    --strict                print only the reply fields that its version and length carry
                            (default: every field that lies inside the datagram)
    --all                   also print other datagrams heard on the answer group
    --allow-any-netns       allow a non-loopback --ifaddr outside a namespace made by 'ip netns add'

Output: one JSON object per line on stdout, each with "event":
    {"event": "sent", "name": "setip", "command": 3, "version": 65544, "length": 140,
     "to": "234.55.55.55:23456", "from": "A:P", "mode": 1, "nonce": N}   (mode/nonce: setip, telnet)
    {"event": "reply", "src": "A:P", "ttl": 1, "version": V, "command": 2, "length": L,
     "devName": ..., "mac": "AA:BB:CC:DD:EE:FF", "dataPort": ..., "ip": "a.b.c.d", "mask": ...,
     "route": ..., "softwareVer": ..., "softwareBuildDate": ..., "httpPort": ..., "productSeries": ...,
     "productType": ..., "kernelVer": ..., "hardwareVer": ..., "bootTime": ..., "runningTime": ...,
     "beta": ..., "deviceActivated": ..., "customerAdminPasswdLevel": ..., "dns1": ..., "dns2": ...,
     "ip2": ..., "mask2": ..., "modelSuffix": ..., "modelPrefix": ..., "factoryName": ...,
     "seriesName": "ORX_IPC" | null, "softwareVerText": "4.1.2.3", "hardwareVerText": "1.0.0"}
        (a search reply: "MHED", command 2, at least 140 bytes; numbers as numbers)
    {"event": "other", "src": "A:P", "length": L, "magic": "MHED", "version": V, "command": C,
     "hex": "..."}                      (--all only; the client's own datagrams are left out)
    {"event": "done", "replies": N, "other": M}
The password and the credential bytes are never printed.
Exit status: 0; 1 when --count was not reached; 2 on a usage or socket error.
"""

import argparse
import json
import os
import random
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mhed_wire as W  # noqa: E402

IP_MULTICAST_ALL = getattr(socket, "IP_MULTICAST_ALL", 49)
IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)
IP_TTL = getattr(socket, "IP_TTL", 2)
PASSWORD_MAX = 27


def out(obj):
    sys.stdout.write(json.dumps(obj, sort_keys=True) + "\n")
    sys.stdout.flush()


def addr_arg(text):
    try:
        return W.ip_bytes(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc))


def mac_arg(text):
    try:
        return W.mac_bytes(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc))


def int_arg(text):
    return int(text, 0)


def credential(args):
    """-> (credential bytes, extra fields of the "sent" line)."""
    password = args.password if args.no_cut else args.password[:PASSWORD_MAX]
    if args.mode == 0:
        return W.base64_credential(password), {"mode": 0}
    nonce = args.nonce if args.nonce is not None else random.SystemRandom().randint(1, 999999999)
    return W.set_ip_digest_credential(password, nonce), {"mode": 1, "nonce": nonce}


def build_request(args):
    """-> (name, datagram, extra fields of the "sent" line)."""
    zero = b"\0" * 4
    if args.cmd == "search":
        return "search", W.build_search_request(args.version), {}
    if args.cmd == "setip":
        cred, extra = credential(args)
        data = W.build_set_ip(args.mac, ip=args.ip or zero, mask=args.mask or zero, route=args.route or zero,
                              dns1=args.dns1, dns2=args.dns2, credential=cred, dhcp=args.dhcp,
                              version=args.version)
        return "setip", data, extra
    if args.cmd == "setmac":
        return "setmac", W.build_set_mac(args.mac, args.new_mac, args.version), {}
    if args.cmd == "restore":
        return "restore", W.build_restore_default(args.mac, args.version), {}
    if args.cmd == "telnet":
        cred, extra = credential(args)
        return "telnet", W.build_telnet(args.mac, args.on, cred, args.version), extra
    return None, None, {}


def open_sockets(ifaddr):
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    rx.bind((W.ANSWER_GROUP, W.SEARCH_PORT))
    rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                  socket.inet_aton(W.ANSWER_GROUP) + socket.inet_aton(ifaddr))
    rx.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
    rx.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    tx.bind((ifaddr, 0))
    tx.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
    tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    return rx, tx


def sized(data, size):
    if size is None:
        return data
    return data[:size] + bytes(max(0, size - len(data)))


def send(tx, name, data, group, extra):
    tx.sendto(data, (group, W.SEARCH_PORT))
    _, version, command = W.parse_header(data) if len(data) >= W.HEADER_SIZE else (None, None, None)
    line = {"event": "sent", "name": name, "command": command, "version": version, "length": len(data),
            "to": "%s:%d" % (group, W.SEARCH_PORT), "from": "%s:%d" % tx.getsockname()}
    line.update(extra)
    out(line)


def reply_line(data, src, ttl, strict):
    fields = W.parse_search_reply(data, strict=strict)
    line = {"event": "reply", "src": "%s:%d" % src, "ttl": ttl}
    line.update(fields)
    series = W.unpack_field(data, "productSeries")
    line["seriesName"] = W.SERIES_NAMES.get(series)
    beta = data[96] if len(data) > 96 else 0
    line["softwareVerText"] = W.software_version_text(fields["version"], W.unpack_field(data, "softwareVer"), beta)
    line["hardwareVerText"] = W.hardware_version_text(W.unpack_field(data, "hardwareVer"))
    return line


def listen(rx, own, args):
    replies = other = 0
    deadline = time.monotonic() + args.wait_ms / 1000.0
    while args.count is None or replies < args.count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        rx.settimeout(left)
        try:
            data, anc, _, src = rx.recvmsg(65535, socket.CMSG_SPACE(4))
        except socket.timeout:
            break
        if src[:2] == own:
            continue
        ttl = None
        for level, typ, cdata in anc:
            if level == socket.IPPROTO_IP and typ == IP_TTL:
                ttl = struct.unpack("i", cdata[:4])[0]
        if W.parse_search_reply(data) is not None:
            replies += 1
            out(reply_line(data, src, ttl, args.strict))
        elif args.all:
            other += 1
            head = W.parse_header(data)
            out({"event": "other", "src": "%s:%d" % src, "ttl": ttl, "length": len(data),
                 "magic": head[0].decode("latin-1") if head else None, "version": head[1] if head else None,
                 "command": head[2] if head else None, "hex": data[:512].hex()})
    out({"event": "done", "replies": replies, "other": other})
    return replies


def build_parser():
    common = argparse.ArgumentParser(add_help=False, allow_abbrev=False)
    common.add_argument("--ifaddr", required=True)
    common.add_argument("--group", choices=("request", "answer"), default="request")
    common.add_argument("--version", type=int_arg, default=W.VER_REQUEST)
    common.add_argument("--size", type=int)
    common.add_argument("--search-after", action="store_true")
    common.add_argument("--wait-ms", type=int, default=2000)
    common.add_argument("--count", type=int)
    common.add_argument("--strict", action="store_true")
    common.add_argument("--all", action="store_true")
    common.add_argument("--allow-any-netns", action="store_true")

    cred = argparse.ArgumentParser(add_help=False, allow_abbrev=False)
    cred.add_argument("--password", default="")
    cred.add_argument("--mode", type=int, choices=(0, 1), default=0)
    cred.add_argument("--nonce", type=int_arg)
    cred.add_argument("--no-cut", action="store_true")

    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                allow_abbrev=False)
    sub = p.add_subparsers(dest="cmd", required=True)
    sub.add_parser("search", parents=[common], allow_abbrev=False)
    sub.add_parser("listen", parents=[common], allow_abbrev=False)
    sp = sub.add_parser("setip", parents=[common, cred], allow_abbrev=False)
    sp.add_argument("--mac", type=mac_arg, required=True)
    for key in ("ip", "mask", "route", "dns1", "dns2"):
        sp.add_argument("--" + key, type=addr_arg)
    sp.add_argument("--dhcp", type=int, choices=(0, 1), default=0)
    sp = sub.add_parser("setmac", parents=[common], allow_abbrev=False)
    sp.add_argument("--mac", type=mac_arg, required=True)
    sp.add_argument("--new-mac", type=mac_arg, required=True)
    sp = sub.add_parser("restore", parents=[common], allow_abbrev=False)
    sp.add_argument("--mac", type=mac_arg, required=True)
    sp = sub.add_parser("telnet", parents=[common, cred], allow_abbrev=False)
    sp.add_argument("--mac", type=mac_arg, required=True)
    onoff = sp.add_mutually_exclusive_group(required=True)
    onoff.add_argument("--on", dest="on", action="store_true")
    onoff.add_argument("--off", dest="on", action="store_false")
    return p


def main(argv):
    args = build_parser().parse_args(argv)
    try:
        socket.inet_pton(socket.AF_INET, args.ifaddr)
    except OSError:
        print("error: bad --ifaddr %r" % args.ifaddr, file=sys.stderr)
        return 2
    if not args.ifaddr.startswith("127.") and not args.allow_any_netns and not W.in_named_netns():
        print("error: refusing to send from %s outside a lab network namespace; run it with "
              "'ip netns exec NS' (or pass --allow-any-netns)" % args.ifaddr, file=sys.stderr)
        return 2
    if getattr(args, "password", None) is not None:
        try:
            args.password.encode("latin-1")
        except UnicodeEncodeError:
            print("error: the password must be 8-bit text", file=sys.stderr)
            return 2
    group = W.SEARCH_GROUP if args.group == "request" else W.ANSWER_GROUP
    try:
        rx, tx = open_sockets(args.ifaddr)
    except OSError as exc:
        print("error: %s" % exc, file=sys.stderr)
        return 2
    try:
        name, data, extra = build_request(args)
        if data is not None:
            send(tx, name, sized(data, args.size), group, extra)
        if args.search_after:
            send(tx, "search", W.build_search_request(), W.SEARCH_GROUP, {})
        got = listen(rx, tx.getsockname()[:2], args)
    except OSError as exc:
        print("error: %s" % exc, file=sys.stderr)
        return 2
    finally:
        rx.close()
        tx.close()
    return 1 if args.count is not None and got < args.count else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
