"""MHED wire layouts (own multicast discovery protocol), Python standard library only.

Every multi-byte integer is little-endian. IPv4 fields hold the four octets in
transmission order (first octet at the lowest offset), so they are packed and
read as 4 raw bytes. MAC fields are 6 raw bytes. Text fields are 8-bit, NUL-ended
when shorter than the field; a text that fills its field has no NUL.
"""

import base64
import binascii
import hashlib
import hmac
import os
import socket
import struct
import uuid

MAGIC = b"MHED"
HEADER = struct.Struct("<4sII")          # magic, version, command
HEADER_SIZE = HEADER.size                # 12

CMD_SEARCH = 1
CMD_SEARCH_REPLY = 2
CMD_SET_IP = 3
CMD_SET_MAC = 4
CMD_RESTORE_DEFAULT = 23
CMD_SERVER_QUERY = 24
CMD_SERVER_REPLY = 25
CMD_TELNET_ON = 100
CMD_TELNET_OFF = 101

VER_DNS = 0x10004        # dns1, dns2, ip2, mask2
VER_EXT = 0x10007        # beta, activation, password level; model and factory name (240-byte form)
VER_TIME = 0x10008       # bootTime, runningTime
VER_REQUEST = 0x10008    # version of the requests a client sends
VER_SERVER = 0x20000

SEARCH_GROUP = "234.55.55.55"     # requests
ANSWER_GROUP = "234.55.55.56"     # answers
SEARCH_PORT = 23456
SERVER_GROUP = "234.55.55.57"
SERVER_ANSWER_GROUP = "234.55.55.58"
SERVER_PORT = 23457

REQUEST_SIZE = 140
REPLY_BASE_SIZE = 140
REPLY_EXT_SIZE = 240
SET_MAC_SIZE = 172
SERVER_REPLY_SIZE = 196

SERIES_NAMES = {
    0: "ORX_DVR", 2: "ORX_IPC", 3: "ORX_NVR", 4: "ORX_MDVR",
    5: "ORX_DECODER", 6: "ORX_STORAGE", 8: "ORX_NETKEYBOARD",
}

# Search reply fields: key -> (offset, kind, width, first version that carries it, needs the 240-byte form)
# kinds: "str" text of width bytes, "mac", "ip", "u8", "u16", "u32", "u64"
REPLY_FIELDS = {
    "devName":                  (12,  "str", 20, 0,        False),
    "mac":                      (32,  "mac", 6,  0,        False),
    "dataPort":                 (38,  "u16", 2,  0,        False),
    "ip":                       (40,  "ip",  4,  0,        False),
    "mask":                     (44,  "ip",  4,  0,        False),
    "route":                    (48,  "ip",  4,  0,        False),
    "softwareVer":              (52,  "u32", 4,  0,        False),
    "softwareBuildDate":        (56,  "u32", 4,  0,        False),
    "httpPort":                 (60,  "u16", 2,  0,        False),
    "productSeries":            (64,  "u32", 4,  0,        False),
    "productType":              (68,  "u32", 4,  0,        False),
    "kernelVer":                (72,  "u32", 4,  0,        False),
    "hardwareVer":              (80,  "u32", 4,  0,        False),
    "bootTime":                 (84,  "u64", 8,  VER_TIME, False),
    "runningTime":              (92,  "u32", 4,  VER_TIME, False),
    "beta":                     (96,  "u8",  1,  VER_EXT,  False),
    "deviceActivated":          (97,  "u8",  1,  VER_EXT,  False),
    "customerAdminPasswdLevel": (98,  "u8",  1,  VER_EXT,  False),
    "dns1":                     (112, "ip",  4,  VER_DNS,  False),
    "dns2":                     (116, "ip",  4,  VER_DNS,  False),
    "ip2":                      (128, "ip",  4,  VER_DNS,  False),
    "mask2":                    (132, "ip",  4,  VER_DNS,  False),
    "modelSuffix":              (180, "str", 16, VER_EXT,  True),
    "modelPrefix":              (196, "str", 16, VER_EXT,  True),
    "factoryName":              (212, "str", 28, VER_EXT,  True),
}

RUNNING_TIME_OFFSET = REPLY_FIELDS["runningTime"][0]

_INT_FMT = {"u8": "<B", "u16": "<H", "u32": "<I", "u64": "<Q"}
_INT_MAX = {"u8": 0xFF, "u16": 0xFFFF, "u32": 0xFFFFFFFF, "u64": 0xFFFFFFFFFFFFFFFF}


# ---- value conversions -------------------------------------------------------

def mac_bytes(text):
    """'AA:BB:CC:DD:EE:FF' (or with '-') -> 6 bytes."""
    parts = text.replace("-", ":").split(":")
    if len(parts) != 6 or not all(1 <= len(p) <= 2 for p in parts):
        raise ValueError("bad MAC %r" % text)
    return bytes(int(p, 16) for p in parts)


def mac_text(raw):
    return ":".join("%02X" % b for b in raw[:6])


def mac_int(raw):
    return int.from_bytes(raw[:6], "big")


def mac_from_int(value):
    return (value & 0xFFFFFFFFFFFF).to_bytes(6, "big")


def ip_bytes(text):
    """Dotted IPv4 text -> the 4 octets in transmission order."""
    try:
        return socket.inet_pton(socket.AF_INET, text)
    except OSError:
        raise ValueError("bad IPv4 address %r" % text) from None


def ip_text(raw):
    return "%d.%d.%d.%d" % tuple(raw[:4])


def pack_version(text_or_int, low_default=0):
    """Packed 'a.b.c[.d]' -> (a<<24)|(b<<16)|(c<<8)|d; an int (or '0x..' text) is taken as it is."""
    if isinstance(text_or_int, int):
        return text_or_int & 0xFFFFFFFF
    text = str(text_or_int).strip()
    if "." not in text:
        return int(text, 0) & 0xFFFFFFFF
    parts = [int(p) for p in text.split(".")]
    if len(parts) == 3:
        parts.append(low_default)
    if len(parts) != 4 or not all(0 <= p <= 255 for p in parts):
        raise ValueError("bad packed version %r" % text)
    return (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]


def software_version_text(reply_version, software_ver, beta):
    """Text form of a reply's packed software version as the report shows it."""
    major = (software_ver >> 24) & 0xFF
    minor = (software_ver >> 16) & 0xFF
    third = (software_ver >> 8) & 0xFF
    low = software_ver & 0xFF
    if reply_version < VER_EXT or major < 4:
        if low == 0:
            return "%d.%d.%d" % (major, minor, third)
        return "%d.%d.%d.beta%d" % (major, minor, third, low)
    if beta == 0:
        return "%d.%d.%d.%d" % (major, minor, third, low)
    return "%d.%d.%d.%d.beta%d" % (major, minor, third, low, beta)


def hardware_version_text(hardware_ver):
    return "%d.%d.%d" % ((hardware_ver >> 24) & 0xFF, (hardware_ver >> 16) & 0xFF, (hardware_ver >> 8) & 0xFF)


def read_text(buf, offset, width):
    raw = bytes(buf[offset:offset + width])
    end = raw.find(b"\0")
    if end >= 0:
        raw = raw[:end]
    return raw.decode("latin-1")


def write_text(buf, offset, width, text):
    """Writes at most width bytes; a shorter text is NUL-ended (the buffer is zero already)."""
    raw = text.encode("latin-1")[:width] if isinstance(text, str) else bytes(text)[:width]
    buf[offset:offset + len(raw)] = raw
    if len(raw) < width:
        buf[offset + len(raw)] = 0


# ---- header ------------------------------------------------------------------

def pack_header(buf, version, command, magic=MAGIC):
    HEADER.pack_into(buf, 0, magic, version & 0xFFFFFFFF, command & 0xFFFFFFFF)


def parse_header(data):
    """-> (magic, version, command) or None when shorter than a header."""
    if len(data) < HEADER_SIZE:
        return None
    return HEADER.unpack_from(data, 0)


# ---- search reply ------------------------------------------------------------

def pack_field(buf, key, value):
    """Writes one reply field (value already in wire form: bytes for mac/ip, str for text, int otherwise)."""
    offset, kind, width, _, _ = REPLY_FIELDS[key]
    if offset + width > len(buf):
        return
    if kind == "str":
        write_text(buf, offset, width, value)
    elif kind in ("mac", "ip"):
        if len(value) != width:
            raise ValueError("%s needs %d bytes" % (key, width))
        buf[offset:offset + width] = value
    else:
        if not 0 <= value <= _INT_MAX[kind]:
            raise ValueError("%s=%d out of range for %s" % (key, value, kind))
        struct.pack_into(_INT_FMT[kind], buf, offset, value)


def build_search_reply(fields, version, size=REPLY_EXT_SIZE, magic=MAGIC, command=CMD_SEARCH_REPLY):
    """A search reply of `size` bytes. fields: key -> wire-form value (see pack_field).

    Every given field is written whatever the version (a reader decides what it takes);
    fields that lie beyond `size` are left out.
    """
    buf = bytearray(max(size, REPLY_EXT_SIZE))
    pack_header(buf, version, command, magic)
    for key, value in fields.items():
        pack_field(buf, key, value)
    return bytes(buf[:size])


def unpack_field(data, key):
    offset, kind, width, _, _ = REPLY_FIELDS[key]
    if kind == "str":
        return read_text(data, offset, width)
    if kind == "mac":
        return mac_text(data[offset:offset + 6])
    if kind == "ip":
        return ip_text(data[offset:offset + 4])
    return struct.unpack_from(_INT_FMT[kind], data, offset)[0]


def parse_search_reply(data, strict=True):
    """Fields of a search reply as texts (mac, ip) and numbers, or None when it is no search reply.

    strict: take only the fields that the reply's version and length carry (the reader's rules);
    otherwise every field that lies inside the datagram.
    Adds 'version', 'command' and 'length'.
    """
    if len(data) < REPLY_BASE_SIZE or data[:4] != MAGIC:
        return None
    _, version, command = HEADER.unpack_from(data, 0)
    if command != CMD_SEARCH_REPLY:
        return None
    out = {"version": version, "command": command, "length": len(data)}
    for key, (offset, _, width, min_ver, needs_ext) in REPLY_FIELDS.items():
        if offset + width > len(data):
            continue
        if strict and (version < min_ver or (needs_ext and len(data) < REPLY_EXT_SIZE)):
            continue
        out[key] = unpack_field(data, key)
    return out


# ---- requests ----------------------------------------------------------------

def build_search_request(version=VER_REQUEST, size=REQUEST_SIZE):
    buf = bytearray(size)
    pack_header(buf, version, CMD_SEARCH)
    return bytes(buf)


CREDENTIAL_OFFSET = 84
CREDENTIAL_SIZE = 28             # 84..111
CREDENTIAL_MAX = 138 - 84        # a text credential may run on up to the dhcp byte


def build_set_ip(mac, ip=b"\0" * 4, mask=b"\0" * 4, route=b"\0" * 4, dns1=None, dns2=None,
                 credential=b"", dhcp=0, version=VER_REQUEST, command=CMD_SET_IP):
    """Set-IP request, 140 bytes. mac 6 bytes, addresses 4 bytes each, credential bytes from offset 84.

    A credential longer than its 28-byte field runs on over dns1/dns2 (112..119); a dns value that
    is given (not None) is written after it and so takes those bytes, as the sender of a long
    Base64 text does. dns1/dns2 None leave their bytes to the credential (zero without one).
    """
    buf = bytearray(REQUEST_SIZE)
    pack_header(buf, version, command)
    buf[32:38] = mac
    buf[40:44] = ip
    buf[44:48] = mask
    buf[48:52] = route
    cred = bytes(credential[:CREDENTIAL_MAX])
    buf[CREDENTIAL_OFFSET:CREDENTIAL_OFFSET + len(cred)] = cred
    if dns1 is not None:
        buf[112:116] = dns1
    if dns2 is not None:
        buf[116:120] = dns2
    buf[138] = dhcp & 0xFF
    return bytes(buf)


def base64_credential(password):
    """Text form: the standard Base64 text of the password, NUL-ended."""
    return base64.b64encode(password.encode("latin-1")) + b"\0"


def set_ip_digest(password, nonce):
    """20-byte digest credential: SHA-1 of upper-case hex MD5 of the password followed by '%010d' of the nonce."""
    md5 = hashlib.md5(password.encode("latin-1")).hexdigest().upper()
    return hashlib.sha1((md5 + "%010d" % nonce).encode("ascii")).digest()


def set_ip_digest_credential(password, nonce):
    """The 28 credential bytes (84..111) of the digest form."""
    return set_ip_digest(password, nonce) + struct.pack("<I", nonce) + b"\0" * 4


def parse_set_ip(data):
    """Fields of a set-IP request (at least 140 bytes), or None."""
    if len(data) < REQUEST_SIZE or data[:4] != MAGIC:
        return None
    _, version, command = HEADER.unpack_from(data, 0)
    if command != CMD_SET_IP:
        return None
    return {
        "version": version,
        "mac": mac_text(data[32:38]),
        "ip": ip_text(data[40:44]),
        "mask": ip_text(data[44:48]),
        "route": ip_text(data[48:52]),
        "credential": bytes(data[84:112]),
        "credentialText": read_text(data, 84, len(data) - 84),
        "nonce": struct.unpack_from("<I", data, 104)[0],
        "dns1": ip_text(data[112:116]),
        "dns2": ip_text(data[116:120]),
        "dhcp": data[138],
    }


def build_set_mac(cur_mac, new_mac, version=VER_REQUEST):
    buf = bytearray(SET_MAC_SIZE)
    pack_header(buf, version, CMD_SET_MAC)
    buf[32:38] = cur_mac
    buf[40:46] = new_mac
    return bytes(buf)


def parse_set_mac(data):
    if len(data) < REQUEST_SIZE or data[:4] != MAGIC:
        return None
    _, version, command = HEADER.unpack_from(data, 0)
    if command != CMD_SET_MAC or len(data) < 46:
        return None
    return {"version": version, "mac": mac_text(data[32:38]), "newMac": mac_text(data[40:46])}


def build_restore_default(mac, version=VER_REQUEST):
    buf = bytearray(REQUEST_SIZE)
    pack_header(buf, version, CMD_RESTORE_DEFAULT)
    buf[32:38] = mac
    return bytes(buf)


def parse_restore_default(data):
    if len(data) < REQUEST_SIZE or data[:4] != MAGIC:
        return None
    _, version, command = HEADER.unpack_from(data, 0)
    if command != CMD_RESTORE_DEFAULT:
        return None
    return {"version": version, "mac": mac_text(data[32:38])}


def build_telnet(mac, on=True, credential=b"", version=VER_REQUEST, size=REQUEST_SIZE):
    """Telnet switch request: target MAC at 32, credential from 84 as in the set-IP request."""
    buf = bytearray(max(size, REQUEST_SIZE))
    pack_header(buf, version, CMD_TELNET_ON if on else CMD_TELNET_OFF)
    buf[32:38] = mac
    cred = bytes(credential[:CREDENTIAL_MAX])
    buf[CREDENTIAL_OFFSET:CREDENTIAL_OFFSET + len(cred)] = cred
    return bytes(buf[:size])


def parse_telnet(data):
    if len(data) < REQUEST_SIZE or data[:4] != MAGIC:
        return None
    _, version, command = HEADER.unpack_from(data, 0)
    if command not in (CMD_TELNET_ON, CMD_TELNET_OFF):
        return None
    return {"version": version, "mac": mac_text(data[32:38]), "on": command == CMD_TELNET_ON}


def check_credential(data, password):
    """Checks the credential of a set-IP or telnet request against a password.

    -> (ok, form); form is "digest" or "base64" for what matched, else what the field looks
    like ("base64" when its text is valid Base64, "digest" when a nonce is present, "none").
    Digest form: bytes 84..103 are SHA-1(upper-case hex MD5(password) + "%010d" % nonce),
    nonce the u32 at 104, bytes 108..111 zero. Text form: Base64 of the password from 84 to
    the first NUL (within the datagram).
    """
    pw = password.encode("latin-1")
    cred = bytes(data[CREDENTIAL_OFFSET:CREDENTIAL_OFFSET + CREDENTIAL_SIZE])
    digest_shape = False
    if len(cred) == CREDENTIAL_SIZE:
        nonce = struct.unpack_from("<I", cred, 20)[0]
        digest_shape = nonce != 0 and cred[24:28] == b"\0" * 4
        if digest_shape and hmac.compare_digest(cred[:20], set_ip_digest(password, nonce)):
            return True, "digest"
    raw = bytes(data[CREDENTIAL_OFFSET:])
    end = raw.find(b"\0")
    text = raw if end < 0 else raw[:end]
    try:
        decoded = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        decoded = None
    if decoded is not None and hmac.compare_digest(decoded, pw):
        return True, "base64"
    if decoded is not None:
        return False, "base64"
    return False, "digest" if digest_shape else "none"


# ---- server messages -----------------------------------------------------------

SERVER_QUERY_SIZE = 140
SERVER_RECORD_OFFSET = 12
SERVER_RECORD_SIZE = 172
# _serverInfo fields: key -> (message offset, kind, width)
SERVER_FIELDS = {
    "used":    (12,  "u8",  1),
    "id":      (16,  "guid", 16),
    "ip":      (32,  "str", 64),
    "mac":     (96,  "mac", 6),
    "port":    (102, "u16", 2),
    "type":    (104, "u32", 4),
    "version": (108, "str", 76),
}


def guid_text(raw):
    """16 bytes in the Windows memory layout -> "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"."""
    return "{%s}" % str(uuid.UUID(bytes_le=bytes(raw[:16]))).upper()


def guid_bytes(text):
    """GUID text (braces optional, any case) -> 16 bytes in the Windows memory layout."""
    try:
        return uuid.UUID(text.strip().strip("{}")).bytes_le
    except ValueError:
        raise ValueError("bad GUID %r" % text) from None


def new_guid():
    return uuid.UUID(bytes=os.urandom(16), version=4).bytes_le


def build_server_query(version=VER_SERVER, size=SERVER_QUERY_SIZE, magic=MAGIC, command=CMD_SERVER_QUERY):
    buf = bytearray(max(size, HEADER_SIZE))
    pack_header(buf, version, command, magic)
    return bytes(buf[:size])


def build_server_announcement(used, guid, ip, mac, port, type_code, version_text, wire_version=VER_SERVER,
                              size=SERVER_REPLY_SIZE, magic=MAGIC, command=CMD_SERVER_REPLY):
    """Server announcement: header, the 172-byte record at 12, zero bytes 184..195.

    guid 16 bytes (Windows layout), ip the dotted text (at most 64 bytes), mac 6 bytes,
    version_text at most 76 bytes (a text that fills its field has no NUL).
    """
    buf = bytearray(max(size, SERVER_REPLY_SIZE))
    pack_header(buf, wire_version, command, magic)
    buf[12] = used & 0xFF
    buf[16:32] = guid
    write_text(buf, 32, 64, ip)
    buf[96:102] = mac
    struct.pack_into("<HI", buf, 102, port & 0xFFFF, type_code & 0xFFFFFFFF)
    write_text(buf, 108, 76, version_text)
    return bytes(buf[:size])


def is_server_announcement(data):
    return len(data) == SERVER_REPLY_SIZE and data[:4] == MAGIC and \
        HEADER.unpack_from(data, 0)[2] == CMD_SERVER_REPLY


def parse_server_announcement(data, strict=True):
    """Fields of a server announcement, or None.

    strict: only an announcement as a reader takes it (exactly 196 bytes, "MHED", command 25);
    otherwise any datagram that holds the whole record. The MAC text is lower case, as a
    server report writes it. Adds wireVersion, command, length and padZero (bytes 13..15 and
    184..195 zero).
    """
    if strict and not is_server_announcement(data):
        return None
    if len(data) < SERVER_RECORD_OFFSET + SERVER_RECORD_SIZE:
        return None
    magic, version, command = HEADER.unpack_from(data, 0)
    port, type_code = struct.unpack_from("<HI", data, 102)
    return {
        "wireVersion": version,
        "command": command,
        "magic": magic.decode("latin-1"),
        "length": len(data),
        "used": data[12],
        "id": guid_text(data[16:32]),
        "ip": read_text(data, 32, 64),
        "mac": ":".join("%02x" % b for b in data[96:102]),
        "port": port,
        "type": type_code,
        "version": read_text(data, 108, 76),
        "padZero": data[13:16] == b"\0" * 3 and not any(data[184:196]),
    }


# ---- lab guard -------------------------------------------------------------------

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
