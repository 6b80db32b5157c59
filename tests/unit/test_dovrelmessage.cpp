// Building and reading the own protocol's messages, checked against byte images that were
// computed independently of this code.
#include "dovrelmessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Golden byte images, computed with /usr/bin/python3 (struct, socket.inet_aton, hashlib,
// base64) straight from the wire tables of the protocol, by this script:
//
//   ip = lambda t: socket.inet_aton(t); MAC = bytes.fromhex("001A2B3C4D5E")
//   def hdr(b, ver, cmd): struct.pack_into("<4sII", b, 0, b"MHED", ver, cmd)
//   def text(b, off, width, s):           # sender: at most width-1 characters, rest zero
//       s = s.encode()[:width - 1]; b[off:off + width] = s + bytes(width - len(s))
//   search:       b = bytearray(140); hdr(b, 0x10008, 1)
//   query:        b = bytearray(140); hdr(b, 0x20000, 24)
//   setip_text:   b = bytearray(140); hdr(b, 0x10008, 3); b[32:38] = MAC
//                 b[40:44] = ip("192.168.1.100"); b[44:48] = ip("255.255.255.0")
//                 b[48:52] = ip("192.168.1.1"); b[84:93] = base64.b64encode(b"admin") + b"\0"
//                 b[112:116] = ip("8.8.8.8"); b[116:120] = ip("1.1.1.1"); b[138] = 1
//   setip_digest: md5 = hashlib.md5(b"admin").hexdigest().upper(); nonce = 123456795
//                 (the first nonce from 123456789 whose digest holds a zero byte)
//                 b = bytearray(140); hdr(b, 0x10008, 3); b[32:38] = MAC
//                 b[40:44] = ip("10.0.0.2"); b[44:48] = ip("255.0.0.0")
//                 b[84:104] = hashlib.sha1((md5 + "%010d" % nonce).encode()).digest()
//                 struct.pack_into("<I", b, 104, nonce)
//   setmac:       b = bytearray(172); hdr(b, 0x10008, 4); b[32:38] = MAC
//                 b[40:46] = bytes.fromhex("020000AABBCC")
//   restore:      b = bytearray(140); hdr(b, 0x10008, 23); b[32:38] = MAC
//   reply240 / reply140 = reply(240, 0x10007) / reply(140, 0x10008):
//     def reply(size, ver):
//       b = bytearray(240); hdr(b, ver, 2); text(b, 12, 20, "Recorder-Host-Name-Long")
//       b[32:38] = MAC; struct.pack_into("<H", b, 38, 6036)
//       b[40:44] = ip("192.168.1.100"); b[44:48] = ip("255.255.255.0")
//       b[48:52] = ip("192.168.1.1"); struct.pack_into("<IIH", b, 52, 0x04010203, 20240315, 80)
//       struct.pack_into("<III", b, 64, 3, 1, 0xAB); struct.pack_into("<I", b, 80, 0x01020304)
//       struct.pack_into("<QIBBB", b, 84, 1700000000123456, 3600, 5, 1, 2)
//       b[112:116] = ip("8.8.8.8"); b[116:120] = ip("8.8.4.4")
//       b[128:132] = ip("10.1.2.3"); b[132:136] = ip("255.255.0.0")
//       text(b, 180, 16, "SUFFIX-16-CHARS!"); text(b, 196, 16, "ProductName-20ch-xyz")
//       text(b, 212, 28, "Factory-Name-That-Is-30-Long"); return b[:size]
//   server / server_long = server("192.168.1.20", "V2.1.0 build 20240101") /
//                          server("1" * 70, "v" * 100):
//     def server(ipt, vert):
//       b = bytearray(196); hdr(b, 0x20000, 25); r = 12; b[r] = 1
//       b[r+4:r+20] = struct.pack("<IHH", 0x12345678, 0x9ABC, 0xDEF0) + bytes(range(1, 9))
//       text(b, r + 20, 64, ipt); b[r+84:r+90] = MAC
//       struct.pack_into("<HI", b, r + 90, 8080, 3); text(b, r + 96, 76, vert); return b
//   reader (a device's reply, version 0 patched per case; texts fill their fields without
//   NUL, every byte that no table names is 0xEE):
//     b = bytearray(b"\xEE" * 240); hdr(b, 0, 2); b[12:32] = b"ABCDEFGHIJKLMNOPQRST"
//     b[32:38] = bytes.fromhex("525400123456"); struct.pack_into("<H", b, 38, 9000)
//     b[40:44] = ip("192.168.1.64"); b[44:48] = ip("255.255.255.0"); b[48:52] = ip("192.168.1.1")
//     struct.pack_into("<IIH", b, 52, 0x04010203, 20150101, 8080)
//     struct.pack_into("<III", b, 64, 2, 8193, 0xAB); struct.pack_into("<I", b, 80, 0x01020304)
//     struct.pack_into("<QIBBB", b, 84, 1700000000123456, 0x12345678, 5, 1, 2)
//     b[112:116] = ip("8.8.8.8"); b[116:120] = ip("8.8.4.4")
//     b[128:132] = ip("10.0.0.5"); b[132:136] = ip("255.0.0.0")
//     b[180:196] = b"S1234567890ABCDE"; b[196:212] = b"PREFIX" + bytes(10)
//     b[212:240] = b"ACME-FACTORY-NAME-0123456789"
struct GoldenImage {
    // The key that Golden() looks up. The table is loaded into a map by assignment, so of two rows
    // with one name the later would replace the earlier.
    const char* name;
    const char* hex;
};

// Adjacent string pieces join into one literal, and each full row of 64 digits is 32 bytes. Offset
// 32, where the target MAC starts, is therefore the start of the second row, and a 140-byte image
// is four full rows and 24 digits. A new image has to keep an even number of digits, since
// FromHex() drops a lone last one.
const GoldenImage kGolden[] = {
    {"search",
     "4D48454408000100010000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000"
    },
    {"query",
     "4D48454400000200180000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000"
    },
    {"setip_text",
     "4D48454408000100030000000000000000000000000000000000000000000000"
     "001A2B3C4D5E0000C0A80164FFFFFF00C0A80101000000000000000000000000"
     "0000000000000000000000000000000000000000595752746157343D00000000"
     "0000000000000000000000000000000008080808010101010000000000000000"
     "000000000000000000000100"
    },
    {"setip_digest",
     "4D48454408000100030000000000000000000000000000000000000000000000"
     "001A2B3C4D5E00000A000002FF00000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000CC8E66E0DC53993200EB5CCC"
     "2172D35301ABD7291BCD5B070000000000000000000000000000000000000000"
     "000000000000000000000000"
    },
    {"setmac",
     "4D48454408000100040000000000000000000000000000000000000000000000"
     "001A2B3C4D5E0000020000AABBCC000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000"
    },
    {"restore",
     "4D48454408000100170000000000000000000000000000000000000000000000"
     "001A2B3C4D5E0000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000"
    },
    {"reply240",
     "4D48454407000100020000005265636F726465722D486F73742D4E616D652D00"
     "001A2B3C4D5E9417C0A80164FFFFFF00C0A8010103020104BBD7340150000000"
     "0300000001000000AB000000000000000403020140222018240A0600100E0000"
     "0501020000000000000000000000000008080808080804040000000000000000"
     "0A010203FFFF0000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000005355464649582D31362D4348"
     "4152530050726F647563744E616D652D32306300466163746F72792D4E616D65"
     "2D546861742D49732D33302D4C6F6E00"
    },
    {"reply140",
     "4D48454408000100020000005265636F726465722D486F73742D4E616D652D00"
     "001A2B3C4D5E9417C0A80164FFFFFF00C0A8010103020104BBD7340150000000"
     "0300000001000000AB000000000000000403020140222018240A0600100E0000"
     "0501020000000000000000000000000008080808080804040000000000000000"
     "0A010203FFFF000000000000"
    },
    {"server",
     "4D48454400000200190000000100000078563412BC9AF0DE0102030405060708"
     "3139322E3136382E312E32300000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
     "001A2B3C4D5E901F0300000056322E312E30206275696C642032303234303130"
     "3100000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
     "00000000"
    },
    {"server_long",
     "4D48454400000200190000000100000078563412BC9AF0DE0102030405060708"
     "3131313131313131313131313131313131313131313131313131313131313131"
     "3131313131313131313131313131313131313131313131313131313131313100"
     "001A2B3C4D5E901F030000007676767676767676767676767676767676767676"
     "7676767676767676767676767676767676767676767676767676767676767676"
     "7676767676767676767676767676767676767676767676000000000000000000"
     "00000000"
    },
    {"reader",
     "4D48454400000000020000004142434445464748494A4B4C4D4E4F5051525354"
     "5254001234562823C0A80140FFFFFF00C0A801010302010455773301901FEEEE"
     "0200000001200000AB000000EEEEEEEE0403020140222018240A060078563412"
     "050102EEEEEEEEEEEEEEEEEEEEEEEEEE0808080808080404EEEEEEEEEEEEEEEE"
     "0A000005FF000000EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE"
     "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE533132333435363738393041"
     "424344455052454649580000000000000000000041434D452D464143544F5259"
     "2D4E414D452D30313233343536373839"
    },
};

Bytes FromHex(const char* hex)
{
    Bytes out;
    // Both digits are tested before the pair is used, and hex[i + 1] is read only when hex[i] is
    // no terminator, so the loop cannot step over the end of the string. Hex text "4D48" gives the
    // two bytes 0x4D and 0x48.
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// Returns a reference into a table that lives until the program ends, so callers may hold it for a
// whole test. It is const: a test that wants to patch an image takes a copy first.
const Bytes& Golden(const std::string& name)
{
    // A function-local static is filled on the first call and only then, so the hex text is
    // decoded once for all tests.
    static const std::map<std::string, Bytes> images = [] {
        std::map<std::string, Bytes> m;
        for (const GoldenImage& g : kGolden)
            m[g.name] = FromHex(g.hex);
        return m;
    }();
    // at() throws for an unknown name. A mistyped name thus fails the test, where operator[] would
    // have handed out an empty image to compare with.
    return images.at(name);
}

// An IPv4 field value: first octet in the low byte.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    // Ip(192, 168, 1, 100) is 0x6401A8C0, and written low byte first this becomes C0 A8 01 64, the
    // order in which the images show it. The parameters are unsigned so that an octet of 128 or
    // more can be shifted by 24 without signed overflow. An octet above 255 would spill into its
    // neighbour.
    return a | (b << 8) | (c << 16) | (d << 24);
}

// The MACs differ from each other so that mixing up two fields shows. This one is the target in
// every built request and the sender's own in replies and announcements.
const unsigned char kMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const unsigned char kNewMac[6] = {0x02, 0x00, 0x00, 0xAA, 0xBB, 0xCC};
// Appears only in the reader image, which is patched and parsed but is not what a builder is
// compared with.
const unsigned char kReaderMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
// The first three parts are stored low byte first and the last eight bytes as they are: 0x12345678
// gives 78 56 34 12, and 0x9ABC gives BC 9A.
const unsigned char kGuidBytes[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                                      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
// SHA-1 of "21232F297A57A5A743894A0E4A801FC3" "0123456795" (upper-case MD5 of "admin" and the
// nonce), computed with Python's hashlib; its 13th byte is zero.
const char kDigestHex[] = "CC8E66E0DC53993200EB5CCC2172D35301ABD729";
// Hexadecimal 0x075BCD1B, so it is on the wire as 1B CD 5B 07, directly behind the 20 digest
// bytes: 84 + 20 = 104.
constexpr uint32_t kNonce = 123456795;

::testing::AssertionResult SameBytes(const Bytes& want, const unsigned char* got, size_t n)
{
    // The length is compared first because got is a bare pointer: only after this check is it
    // known that the loop may read want.size() bytes from it. A builder that refused shows up here
    // as "length 0".
    if (n != want.size())
        return ::testing::AssertionFailure() << "length " << n << ", want " << want.size();
    for (size_t i = 0; i < n; ++i) {
        if (got[i] != want[i])
            return ::testing::AssertionFailure()
                   << "first difference at offset " << i << ": 0x" << std::hex << int(got[i])
                   << ", want 0x" << int(want[i]);
    }
    return ::testing::AssertionSuccess();
}

bool MacIs(const unsigned char* got, const unsigned char* want)
{
    return std::memcmp(got, want, 6) == 0;
}

void PutLE32(Bytes& b, size_t off, uint32_t v)
{
    // Shifting by 8 * i puts the low byte first whatever the host's own byte order. There is no
    // bounds check: the vector must already hold off + 4 bytes.
    for (size_t i = 0; i < 4; ++i)
        b[off + i] = static_cast<unsigned char>(v >> (8 * i));
}

// A datagram of len bytes, zero but for the magic and the command (where they fit).
Bytes Datagram(size_t len, uint32_t command, uint32_t version = 0x10008, bool magic = true)
{
    Bytes b(len, 0);
    // Below 12 bytes the three header words do not all fit, so such a datagram stays all zero and
    // none of the writes can leave the vector.
    if (len >= 12) {
        // Without the magic, version and command are still written. A refusal of such a datagram
        // can then be put down to the magic alone.
        if (magic)
            std::memcpy(b.data(), "MHED", 4);
        PutLE32(b, 4, version);
        PutLE32(b, 8, command);
    }
    return b;
}

_mhedSearchReply NotifyStyleReply()
{
    // Fills the value fields but not the flags hasDns, hasExt, hasTime and hasModel. Those are
    // looked at only after parsing, where the reader derives them from version and length.
    _mhedSearchReply r;
    // This version is below the one from which times are read, yet bootTime and runningTime are
    // filled in below. The read-back test uses that to tell what is written from what is read.
    r.version = 0x10007;
    std::strcpy(r.devName, "Recorder-Host-Name-L");  // 20: longer than the 19 sent
    std::memcpy(r.mac, kMac, 6);
    r.dataPort = 6036;
    r.ip = Ip(192, 168, 1, 100);
    r.mask = Ip(255, 255, 255, 0);
    r.route = Ip(192, 168, 1, 1);
    r.softwareVer = 0x04010203;
    r.softwareBuildDate = 20240315;
    r.httpPort = 80;
    r.productSeries = 3;
    r.productType = 1;
    r.kernelVer = 0xAB;
    r.hardwareVer = 0x01020304;
    // Needs more than 32 bits, so a builder that wrote only the low half would differ from the
    // image.
    r.bootTime = 1700000000123456ULL;
    r.runningTime = 3600;
    r.beta = 5;
    r.deviceActivated = 1;
    r.customerAdminPasswdLevel = 2;
    r.dns1 = Ip(8, 8, 8, 8);
    r.dns2 = Ip(8, 8, 4, 4);
    r.ip2 = Ip(10, 1, 2, 3);
    r.mask2 = Ip(255, 255, 0, 0);
    // strcpy also writes the terminator, so the member arrays must have room for one character
    // more than the wire field is wide: 17 here, and 29 for the factory name. The cutting to the
    // field width is left to the builder under test.
    std::strcpy(r.modelSuffix, "SUFFIX-16-CHARS!");              // 16: cut to 15
    std::strcpy(r.modelPrefix, "ProductName-20ch");              // 16: cut to 15
    std::strcpy(r.factoryName, "Factory-Name-That-Is-30-Long");  // 28: cut to 27
    return r;
}

_serverInfo ServerRecord(const char* ip, const char* version)
{
    // The braces matter: members of a plain struct would otherwise be indeterminate, and the bytes
    // not assigned below go into a comparison with an image that holds zeros there.
    _serverInfo r{};
    r.used = 1;
    std::memcpy(r.id, kGuidBytes, 16);
    // The texts go through the setters and not through strcpy, because a caller passes 70 and 100
    // characters, more than the 64 and 76 bytes of the fields.
    MhedServerInfoSetIp(r, ip);
    std::memcpy(r.mac, kMac, 6);
    r.port = 8080;
    r.type = 3;
    MhedServerInfoSetVersion(r, version);
    return r;
}

// ---- Building ---------------------------------------------------------------------------------

TEST(MhedBuild, EveryMessageMatchesItsGoldenImage)
{
    struct Case {
        const char* golden;
        // A plain function pointer. The lambdas in the table convert to it only because they
        // capture nothing, so each must make its own message or use constants of this file.
        size_t (*build)(unsigned char* buf, size_t cap);
    };
    const Case cases[] = {
        {"search", [](unsigned char* b, size_t c) { return MhedBuildSearchRequest(b, c); }},
        {"query", [](unsigned char* b, size_t c) { return MhedBuildServerQuery(b, c); }},
        {"setip_text",
         [](unsigned char* b, size_t c) {
             _mhedSetIP r;
             std::memcpy(r.mac, kMac, 6);
             r.ip = Ip(192, 168, 1, 100);
             r.mask = Ip(255, 255, 255, 0);
             r.route = Ip(192, 168, 1, 1);
             // EXPECT_TRUE and not ASSERT_TRUE: the asserting form returns without a value, which
             // does not compile in a lambda that returns size_t.
             EXPECT_TRUE(MhedPutCredentialText(r.credential, "YWRtaW4="));
             r.dns1 = Ip(8, 8, 8, 8);
             r.dns2 = Ip(1, 1, 1, 1);
             r.dhcp = MHED_DHCP_ENABLED;
             return MhedBuildSetIP(b, c, r);
         }},
        {"setip_digest",
         [](unsigned char* b, size_t c) {
             _mhedSetIP r;
             std::memcpy(r.mac, kMac, 6);
             // Route, DNS and DHCP are left as the type initialises them, and so is the version.
             // As the image has zeros and 0x10008 at those places, this case also pins the
             // defaults of the structure.
             r.ip = Ip(10, 0, 0, 2);
             r.mask = Ip(255, 0, 0, 0);
             std::memset(r.credential, 0xCC, sizeof r.credential);  // must all be rewritten
             // The 28 bytes are 20 of digest, four of nonce and four of zero. The vector made by
             // FromHex() lives until the end of the full expression, so its data() pointer is
             // valid during the call.
             MhedPutCredentialDigest(r.credential, FromHex(kDigestHex).data(), kNonce);
             return MhedBuildSetIP(b, c, r);
         }},
        {"setmac",
         [](unsigned char* b, size_t c) { return MhedBuildSetMac(b, c, kMac, kNewMac); }},
        {"restore", [](unsigned char* b, size_t c) { return MhedBuildRestoreDefault(b, c, kMac); }},
        {"reply240",
         [](unsigned char* b, size_t c) { return MhedBuildSearchReply(b, c, NotifyStyleReply()); }},
        {"reply140",
         [](unsigned char* b, size_t c) {
             _mhedSearchReply r = NotifyStyleReply();
             r.version = 0x10008;
             // The last argument is the length to send. The image equals the first 140 bytes of
             // the 240-byte one except for the version, and the texts from offset 180 on are
             // simply not part of it.
             return MhedBuildSearchReply(b, c, r, 140);
         }},
        {"server",
         [](unsigned char* b, size_t c) {
             return MhedBuildServerReply(b, c, ServerRecord("192.168.1.20", "V2.1.0 build 20240101"));
         }},
        {"server_long",
         [](unsigned char* b, size_t c) {
             // The temporary strings die at the end of this statement. That is early enough,
             // because the record keeps the characters in its own arrays and not the pointers.
             _serverInfo r = ServerRecord(std::string(70, '1').c_str(), std::string(100, 'v').c_str());
             r.reserved[0] = 0x55;  // never sent
             return MhedBuildServerReply(b, c, r);
         }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.golden);
        const Bytes& want = Golden(tc.golden);
        // Larger than the longest image (240 bytes), so that the space behind a message can be
        // watched for stray writes.
        unsigned char buf[400];
        std::memset(buf, 0xA5, sizeof buf);  // the builder must clear every byte it sends
        const size_t n = tc.build(buf, sizeof buf);
        EXPECT_TRUE(SameBytes(want, buf, n));
        // Starts at the returned length, so it covers exactly what the builder claims not to have
        // used. The first changed byte ends the test, which avoids hundreds of failures for one
        // overrun.
        for (size_t i = n; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], 0xA5) << "written past the message at " << i;
    }
}

TEST(MhedBuild, TooLittleRoomWritesNothing)
{
    const _mhedSearchReply reply = NotifyStyleReply();
    // A const object without an initialiser compiles only if its type has a constructor of its own
    // or initialises its members. The message content does not matter here, only the size.
    const _mhedSetIP setIp;
    const _serverInfo server = ServerRecord("1.2.3.4", "v");
    struct Case {
        const char* name;
        size_t size;
        size_t (*build)(unsigned char* buf, size_t cap, const void* arg);
        // Carries the object to send to lambdas that cannot capture it. Each lambda casts it back
        // to a fixed type, so the pointer in a row must match the cast in the same row. Rows that
        // need no object pass null.
        const void* arg;
    };
    const Case cases[] = {
        {"search", 140, [](unsigned char* b, size_t c, const void*) { return MhedBuildSearchRequest(b, c); }, nullptr},
        {"query", 140, [](unsigned char* b, size_t c, const void*) { return MhedBuildServerQuery(b, c); }, nullptr},
        {"setip", 140,
         [](unsigned char* b, size_t c, const void* a) {
             return MhedBuildSetIP(b, c, *static_cast<const _mhedSetIP*>(a));
         }, &setIp},
        {"setmac", 172, [](unsigned char* b, size_t c, const void*) { return MhedBuildSetMac(b, c, kMac, kNewMac); }, nullptr},
        {"restore", 140, [](unsigned char* b, size_t c, const void*) { return MhedBuildRestoreDefault(b, c, kMac); }, nullptr},
        {"reply240", 240,
         [](unsigned char* b, size_t c, const void* a) {
             return MhedBuildSearchReply(b, c, *static_cast<const _mhedSearchReply*>(a), 240);
         }, &reply},
        {"reply140", 140,
         [](unsigned char* b, size_t c, const void* a) {
             return MhedBuildSearchReply(b, c, *static_cast<const _mhedSearchReply*>(a), 140);
         }, &reply},
        {"server", 196,
         [](unsigned char* b, size_t c, const void* a) {
             return MhedBuildServerReply(b, c, *static_cast<const _serverInfo*>(a));
         }, &server},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // One byte short is the hardest case to refuse: for the search request that is 139 bytes
        // of room for a 140-byte message.
        Bytes buf(tc.size - 1, 0xA5);
        EXPECT_EQ(tc.build(buf.data(), buf.size(), tc.arg), 0u);
        // The whole buffer must still hold the fill pattern. A builder that wrote the header first
        // and noticed the lack of room later would fail here, though it returned 0.
        EXPECT_EQ(Bytes(tc.size - 1, 0xA5), buf);
        // The capacity of 1000 is plenty for every message, so only the null pointer can be the
        // reason for returning 0.
        EXPECT_EQ(tc.build(nullptr, 1000, tc.arg), 0u);
        // Exactly enough room has to succeed. Together with the call one byte short this fixes the
        // limit from both sides.
        buf.assign(tc.size, 0xA5);
        EXPECT_EQ(tc.build(buf.data(), buf.size(), tc.arg), tc.size);
    }
    // A search reply is never shorter than its base form.
    unsigned char big[300];
    EXPECT_EQ(MhedBuildSearchReply(big, sizeof big, reply, 139), 0u);
    // Lengths between the base form and the full 240 bytes are allowed. This one ends right behind
    // the model suffix (180 + 16 = 196), and it is also the length of a server announcement, which
    // the receiver tells apart by the command.
    EXPECT_EQ(MhedBuildSearchReply(big, sizeof big, reply, 196), 196u);
}

TEST(MhedBuild, RequestVersionsCanBeChosen)
{
    // Room for the longest of these requests, the 172-byte set-MAC. The others use its first 140
    // bytes.
    unsigned char buf[172];
    ASSERT_EQ(MhedBuildSearchRequest(buf, sizeof buf, 0x10003), 140u);
    EXPECT_EQ(MhedGetU32(buf, 140, 4), 0x10003u);
    ASSERT_EQ(MhedBuildSetMac(buf, sizeof buf, kMac, kNewMac, 0x10004), 172u);
    EXPECT_EQ(MhedGetU32(buf, 172, 4), 0x10004u);
    ASSERT_EQ(MhedBuildRestoreDefault(buf, sizeof buf, kMac, 0x10002), 140u);
    EXPECT_EQ(MhedGetU32(buf, 140, 4), 0x10002u);
    _mhedSetIP r;
    // Unlike the other requests, set-IP takes its version from the structure and not from an
    // argument.
    r.version = 0x10001;
    ASSERT_EQ(MhedBuildSetIP(buf, sizeof buf, r), 140u);
    EXPECT_EQ(MhedGetU32(buf, 140, 4), 0x10001u);
    // The buffer still holds the restore request from the step before, with command 23 in the same
    // place, so this also shows that the command was written anew.
    EXPECT_EQ(MhedGetU32(buf, 140, 8), 3u);
}

TEST(MhedBuild, CredentialTextIsCutAndZeroEnded)
{
    struct Case {
        std::string text;
        // What the call returns is whether the whole text fitted, while kept is what ends up in
        // the field. The two part at 28 characters: 27 and the terminator fill the 28 bytes, so 28
        // characters give false, and the first 27 are stored all the same.
        bool fits;
        size_t kept;
    };
    const Case cases[] = {
        {"", true, 0},
        {"YWRtaW4=", true, 8},
        {std::string(27, 'Q'), true, 27},
        {std::string(28, 'Q'), false, 27},
        {std::string(36, 'Q'), false, 27},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.text.size());
        unsigned char field[28];
        std::memset(field, 0xA5, sizeof field);
        EXPECT_EQ(MhedPutCredentialText(field, tc.text.c_str()), tc.fits);
        // Starts all zero, so the comparison demands zeros from the end of the text to the end of
        // the field and not just one terminator. Old bytes there would otherwise be sent along.
        Bytes want(28, 0);
        std::memcpy(want.data(), tc.text.data(), tc.kept);
        EXPECT_TRUE(SameBytes(want, field, 28));
    }
}

// ---- Checking a datagram ------------------------------------------------------------------------

TEST(MhedCheck, ReceiverTakesOnlyWhatTheOrderOfChecksAllows)
{
    struct Case {
        size_t len;
        bool magic;
        uint32_t command;
        bool accepted;
    };
    // The rows go by length first. Command 25 is taken at 196 bytes and at no other length tried,
    // while the remaining known commands need only 140 bytes or more. The neighbours of known
    // commands, such as 22 and 26, are there to catch a check that tests for a range.
    const Case cases[] = {
        // Exactly 196 bytes: the announcement's length, checked first.
        {196, false, 25, false},
        {196, false, 2, false},
        {196, true, 25, true},
        {196, true, 2, true},  // a base reply with extra bytes
        {196, true, 1, true},
        {196, true, 7, false},
        // The announcement at any other length.
        {195, true, 25, false},
        {197, true, 25, false},
        {140, true, 25, false},
        {240, true, 25, false},
        // Length and magic.
        {139, true, 1, false},
        {139, true, 2, false},
        {12, true, 1, false},
        {140, false, 1, false},
        {240, false, 2, false},
        // Every command at 140 bytes.
        {140, true, 1, true},
        {140, true, 2, true},
        {140, true, 3, true},
        {140, true, 4, true},
        {140, true, 23, true},
        {140, true, 24, true},
        {140, true, 100, true},
        {140, true, 101, true},
        {140, true, 0, false},
        {140, true, 5, false},
        {140, true, 22, false},
        {140, true, 26, false},
        {140, true, 99, false},
        {140, true, 102, false},
        {140, true, 0x01000002, false},  // a big-endian 2
        {140, true, 0xFFFFFFFF, false},
        // Longer datagrams.
        {172, true, 4, true},
        {240, true, 2, true},
        {1500, true, 100, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::Message() << "len " << tc.len << " magic " << tc.magic
                                          << " command " << tc.command);
        const Bytes b = Datagram(tc.len, tc.command, 0x10008, tc.magic);
        // A value that no row uses as its command. It shows whether the output was written: a
        // refused datagram must leave it alone.
        MhedCommand cmd = static_cast<MhedCommand>(0xEEEE);
        EXPECT_EQ(MhedCheckDatagram(b.data(), b.size(), &cmd), tc.accepted);
        if (tc.accepted)
            EXPECT_EQ(static_cast<uint32_t>(cmd), tc.command);
        else
            EXPECT_EQ(static_cast<uint32_t>(cmd), 0xEEEEu);
    }
    // Magic spelled otherwise, and short or missing buffers.
    for (const char* magic : {"mhed", "MHEE", "DEHM", "MHE\0"}) {
        Bytes b = Datagram(140, 1);
        // Copies four bytes by count, so the zero in the last spelling goes in as well. The four
        // differ from the magic in case, in one letter, in order and by a missing letter.
        std::memcpy(b.data(), magic, 4);
        EXPECT_FALSE(MhedCheckDatagram(b.data(), b.size(), nullptr)) << magic;
        EXPECT_FALSE(MhedHasMagic(b.data(), b.size()));
    }
    const Bytes ok = Datagram(140, 1);
    // The command output is optional: passing null still gives the verdict.
    EXPECT_TRUE(MhedCheckDatagram(ok.data(), ok.size(), nullptr));
    EXPECT_FALSE(MhedCheckDatagram(nullptr, 140, nullptr));
    EXPECT_FALSE(MhedCheckDatagram(ok.data(), 0, nullptr));
    // The magic is only four bytes, but the function wants the whole 12-byte header to be there.
    EXPECT_FALSE(MhedHasMagic(ok.data(), 11));
    EXPECT_TRUE(MhedHasMagic(ok.data(), 12));
}

TEST(MhedCheck, ReadHeader)
{
    const Bytes& g = Golden("setmac");
    _mhedHeader h{};
    ASSERT_TRUE(MhedReadHeader(g.data(), 12, &h));
    EXPECT_EQ(h.magic, MHED_MAGIC);
    // The magic read as a little-endian number: 'M' (0x4D), the first byte on the wire, is the
    // lowest.
    EXPECT_EQ(h.magic, 0x4445484Du);
    EXPECT_EQ(h.version, 0x10008u);
    EXPECT_EQ(h.command, static_cast<uint32_t>(MHED_CMD_SET_MAC));
    // Preset to three different values. After the refusal below, the 3 in command shows that the
    // output was not touched.
    _mhedHeader untouched{1, 2, 3};
    EXPECT_FALSE(MhedReadHeader(g.data(), 11, &untouched));
    EXPECT_EQ(untouched.command, 3u);
    EXPECT_FALSE(MhedReadHeader(nullptr, 12, &untouched));
}

// ---- Reading the search reply --------------------------------------------------------------------

// The reader image with the given version, cut to (or padded with 0xEE to) len bytes.
Bytes ReaderImage(uint32_t version, size_t len)
{
    Bytes b = Golden("reader");
    // The version goes in before the resize, while the image still has its full 240 bytes. The
    // other way round, a very short length would make this write leave the vector.
    PutLE32(b, 4, version);
    b.resize(len, 0xEE);
    return b;
}

TEST(MhedRead, SearchReplyFieldsByVersionAndLength)
{
    struct Case {
        uint32_t version;
        size_t len;
        // One flag for each group of later fields. By the table, DNS appears at 0x10004, the
        // activation group at 0x10007 and the times at 0x10008. The model texts need both 0x10007
        // and at least 240 bytes, so 239 bytes give none of them, not even those that lie inside.
        bool dns, ext, time, model;
    };
    const Case cases[] = {
        {0x00000, 140, false, false, false, false},
        {0x10003, 140, false, false, false, false},
        {0x10003, 240, false, false, false, false},  // long, but too old for model/activation
        {0x10004, 140, true, false, false, false},
        {0x10006, 240, true, false, false, false},
        {0x10007, 140, true, true, false, false},
        {0x10007, 239, true, true, false, false},
        {0x10007, 240, true, true, false, true},
        {0x10008, 140, true, true, true, false},  // boot and running time, no model
        {0x10008, 196, true, true, true, false},
        {0x10008, 197, true, true, true, false},
        {0x10008, 240, true, true, true, true},
        {0x10008, 241, true, true, true, true},
        {0x20000, 240, true, true, true, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "version 0x" << tc.version << std::dec
                                          << " len " << tc.len);
        const Bytes b = ReaderImage(tc.version, tc.len);
        // A new structure in each round, so that a group missing from one datagram cannot be
        // covered by values of the one before.
        _mhedSearchReply r;
        // Asserted, because every check below would read a structure that was never filled.
        ASSERT_TRUE(MhedParseSearchReply(b.data(), b.size(), &r));
        EXPECT_EQ(r.version, tc.version);
        // Base fields, every version. The name fills its 20 bytes without a NUL.
        EXPECT_STREQ(r.devName, "ABCDEFGHIJKLMNOPQRST");
        EXPECT_TRUE(MacIs(r.mac, kReaderMac));
        EXPECT_EQ(r.dataPort, 9000);
        EXPECT_EQ(r.ip, Ip(192, 168, 1, 64));
        EXPECT_EQ(r.mask, Ip(255, 255, 255, 0));
        EXPECT_EQ(r.route, Ip(192, 168, 1, 1));
        EXPECT_EQ(r.softwareVer, 0x04010203u);
        EXPECT_EQ(r.softwareBuildDate, 20150101u);
        EXPECT_EQ(r.httpPort, 8080);
        EXPECT_EQ(r.productSeries, 2u);
        EXPECT_EQ(r.productType, 8193u);
        EXPECT_EQ(r.kernelVer, 0xABu);
        EXPECT_EQ(r.hardwareVer, 0x01020304u);
        // Fields of later versions: their values, or zero / empty.
        EXPECT_EQ(r.hasDns, tc.dns);
        EXPECT_EQ(r.dns1, tc.dns ? Ip(8, 8, 8, 8) : 0u);
        EXPECT_EQ(r.dns2, tc.dns ? Ip(8, 8, 4, 4) : 0u);
        EXPECT_EQ(r.ip2, tc.dns ? Ip(10, 0, 0, 5) : 0u);
        EXPECT_EQ(r.mask2, tc.dns ? Ip(255, 0, 0, 0) : 0u);
        EXPECT_EQ(r.hasExt, tc.ext);
        EXPECT_EQ(r.beta, tc.ext ? 5 : 0);
        EXPECT_EQ(r.deviceActivated, tc.ext ? 1 : 0);
        EXPECT_EQ(r.customerAdminPasswdLevel, tc.ext ? 2 : 0);
        EXPECT_EQ(r.hasTime, tc.time);
        // At 0x10007 the eight bytes are present and non-zero, and still the result must be 0.
        EXPECT_EQ(r.bootTime, tc.time ? 1700000000123456ULL : 0u);
        EXPECT_EQ(r.runningTime, tc.time ? 0x12345678u : 0u);
        EXPECT_EQ(r.hasModel, tc.model);
        // The suffix fills its 16-byte width with no terminator, or has one only as the last byte
        // of the field, so where it ends is decided within the field and the prefix behind it must
        // not run into it.
        EXPECT_STREQ(r.modelSuffix, tc.model ? "S1234567890ABCDE" : "");
        EXPECT_STREQ(r.modelPrefix, tc.model ? "PREFIX" : "");
        EXPECT_STREQ(r.factoryName, tc.model ? "ACME-FACTORY-NAME-0123456789" : "");
    }
}

TEST(MhedRead, SearchReplyRejectsWhatIsNoReply)
{
    struct Case {
        const char* name;
        Bytes data;
    };
    Bytes badMagic = ReaderImage(0x10008, 240);
    // Only the last letter changes, to lower case, so a comparison of fewer than four bytes or one
    // that ignores case would let it through.
    badMagic[3] = 'd';
    Bytes request = ReaderImage(0x10008, 240);
    // A full-length datagram that differs from a good reply in the command alone.
    PutLE32(request, 8, 1);
    Bytes setIp = ReaderImage(0x10008, 140);
    PutLE32(setIp, 8, 3);
    const Case cases[] = {
        {"139 bytes", ReaderImage(0x10008, 139)},
        {"header only", ReaderImage(0x10008, 12)},
        {"empty", Bytes()},
        {"magic", badMagic},
        {"command 1", request},
        {"command 3", setIp},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        _mhedSearchReply r;
        // A marker that is not in the image, which has 8193 there. It survives only if the reader
        // checks everything before it stores anything.
        r.productType = 4242;
        EXPECT_FALSE(MhedParseSearchReply(tc.data.data(), tc.data.size(), &r));
        EXPECT_EQ(r.productType, 4242u);  // untouched
    }
    const Bytes ok = ReaderImage(0x10008, 140);
    // The datagram is a good one, so the missing output is the only cause for refusal.
    EXPECT_FALSE(MhedParseSearchReply(ok.data(), ok.size(), nullptr));
    _mhedSearchReply r;
    EXPECT_FALSE(MhedParseSearchReply(nullptr, 140, &r));
}

TEST(MhedRead, BuiltReplyReadsBackWithTextsCut)
{
    unsigned char buf[240];
    // The default length is 240, so the model texts are included and the whole path from structure
    // to bytes and back is covered.
    ASSERT_EQ(MhedBuildSearchReply(buf, sizeof buf, NotifyStyleReply()), 240u);
    _mhedSearchReply r;
    ASSERT_TRUE(MhedParseSearchReply(buf, sizeof buf, &r));
    EXPECT_EQ(r.version, 0x10007u);
    // Nineteen characters are left of the 20 passed in, because the sender keeps the last byte of
    // the field for the terminator. The reader itself would accept all 20.
    EXPECT_STREQ(r.devName, "Recorder-Host-Name-");
    EXPECT_STREQ(r.modelPrefix, "ProductName-20c");
    EXPECT_STREQ(r.modelSuffix, "SUFFIX-16-CHARS");
    EXPECT_STREQ(r.factoryName, "Factory-Name-That-Is-30-Lon");
    EXPECT_TRUE(r.hasModel && r.hasExt && r.hasDns);
    EXPECT_FALSE(r.hasTime);  // version 0x10007 carries no times, though they were written
    EXPECT_EQ(r.bootTime, 0u);
    // Reads the field straight from the bytes with no regard to the version, which separates what
    // the builder wrote from what the reader chose to ignore.
    EXPECT_EQ(MhedGetU64(buf, sizeof buf, MHED_REPLY_BOOTTIME_OFF), 1700000000123456ULL);
}

// ---- Reading the requests -------------------------------------------------------------------------

TEST(MhedRead, SetIPInBothCredentialForms)
{
    _mhedSetIP r;
    const Bytes& text = Golden("setip_text");
    ASSERT_TRUE(MhedParseSetIP(text.data(), text.size(), &r));
    EXPECT_EQ(r.version, 0x10008u);
    EXPECT_TRUE(MacIs(r.mac, kMac));
    EXPECT_EQ(r.ip, Ip(192, 168, 1, 100));
    EXPECT_EQ(r.mask, Ip(255, 255, 255, 0));
    EXPECT_EQ(r.route, Ip(192, 168, 1, 1));
    EXPECT_EQ(r.dns1, Ip(8, 8, 8, 8));
    EXPECT_EQ(r.dns2, Ip(1, 1, 1, 1));
    EXPECT_EQ(r.dhcp, 1);
    Bytes cred(28, 0);
    std::memcpy(cred.data(), "YWRtaW4=", 8);
    // All 28 bytes are compared, so the zeros behind the text are part of what the reader hands
    // over.
    EXPECT_TRUE(SameBytes(cred, r.credential, 28));
    EXPECT_EQ(MhedReadCredentialText(text.data(), text.size()), "YWRtaW4=");

    const Bytes& digest = Golden("setip_digest");
    // The structure still holds the values of the text request. Route and DHCP were non-zero there
    // and are zero in this image, so the checks below would catch a reader that stores only some
    // fields.
    ASSERT_TRUE(MhedParseSetIP(digest.data(), digest.size(), &r));
    EXPECT_EQ(r.ip, Ip(10, 0, 0, 2));
    EXPECT_EQ(r.route, 0u);
    EXPECT_EQ(r.dhcp, 0);
    cred = FromHex(kDigestHex);
    // Brings the 20 digest bytes up to the 28 of the field. The field has to be copied by count,
    // since the digest contains a zero byte at which a text copy would stop.
    cred.insert(cred.end(), {0x1B, 0xCD, 0x5B, 0x07, 0, 0, 0, 0});  // 123456795, then zero
    EXPECT_TRUE(SameBytes(cred, r.credential, 28));
    EXPECT_EQ(MhedGetU32(digest.data(), digest.size(), MHED_SETIP_NONCE_OFF), kNonce);

    // Any version is read; the handler decides. Too short or another command is not read.
    Bytes old = text;
    PutLE32(old, 4, 0x10003);
    ASSERT_TRUE(MhedParseSetIP(old.data(), old.size(), &r));
    EXPECT_EQ(r.version, 0x10003u);
    // The length is one byte below the minimum, with a header that is still complete and correct.
    const Bytes shortOne(text.begin(), text.begin() + 139);
    EXPECT_FALSE(MhedParseSetIP(shortOne.data(), shortOne.size(), &r));
    Bytes other = text;
    // Command 4 is itself a valid command, so the refusal comes from this reader wanting its own
    // one and not from the general check.
    PutLE32(other, 8, 4);
    EXPECT_FALSE(MhedParseSetIP(other.data(), other.size(), &r));
}

TEST(MhedRead, CredentialTextNeverLeavesTheDatagram)
{
    struct Case {
        size_t len;
        size_t nulAt;  // 0: none
        // The text starts at offset 84 and ends at the first NUL or at the end of the datagram,
        // whichever is first. That makes 140 - 84 = 56 without a NUL and 145 - 84 = 61 with one at
        // 145. The 28-byte width of the field plays no part.
        size_t want;
    };
    const Case cases[] = {
        {140, 0, 56},     // no NUL up to the end of the datagram
        {150, 145, 61},   // a long text running past the 28-byte field
        {140, 112, 28},   // fills the field, NUL at dns1
        {140, 84, 0},
        {85, 0, 1},
        {84, 0, 0},
        {10, 0, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.len);
        // The buffer has no magic and no command, yet the text is returned: this function looks at
        // the length only, and checking the message is left to its caller.
        Bytes b(tc.len, 'A');  // exactly len bytes on the heap: an overread shows under ASan
        if (tc.nulAt != 0)
            b[tc.nulAt] = 0;
        EXPECT_EQ(MhedReadCredentialText(b.data(), b.size()), std::string(tc.want, 'A'));
    }
    EXPECT_EQ(MhedReadCredentialText(nullptr, 140), "");
}

TEST(MhedRead, SetMacAndRestoreDefault)
{
    _mhedSetMac m;
    const Bytes& setmac = Golden("setmac");
    ASSERT_TRUE(MhedParseSetMac(setmac.data(), setmac.size(), &m));
    EXPECT_EQ(m.version, 0x10008u);
    EXPECT_TRUE(MacIs(m.curMac, kMac));
    EXPECT_TRUE(MacIs(m.newMac, kNewMac));
    // A peer's 140-byte set-MAC carries both MACs as well.
    const Bytes shorter(setmac.begin(), setmac.begin() + 140);
    // The new MAC is at offsets 40 to 45, well inside 140 bytes, so the 32 bytes cut off carry
    // nothing the reader needs.
    ASSERT_TRUE(MhedParseSetMac(shorter.data(), shorter.size(), &m));
    EXPECT_TRUE(MacIs(m.newMac, kNewMac));
    const Bytes tooShort(setmac.begin(), setmac.begin() + 139);
    EXPECT_FALSE(MhedParseSetMac(tooShort.data(), tooShort.size(), &m));
    EXPECT_FALSE(MhedParseRestoreDefault(setmac.data(), setmac.size(), nullptr));

    _mhedRestoreDefault d;
    const Bytes& restore = Golden("restore");
    ASSERT_TRUE(MhedParseRestoreDefault(restore.data(), restore.size(), &d));
    EXPECT_EQ(d.version, 0x10008u);
    EXPECT_TRUE(MacIs(d.mac, kMac));
    // Each of the two messages has a MAC at offset 32, so only the command tells them apart.
    // Reading a restore request as a set-MAC would take zeros for the new address.
    EXPECT_FALSE(MhedParseSetMac(restore.data(), restore.size(), &m));
    EXPECT_FALSE(MhedParseRestoreDefault(restore.data(), 139, &d));
}

TEST(MhedRead, TelnetOnAndOffAtAnyVersion)
{
    struct Case {
        uint32_t command;
        uint32_t version;
        size_t len;
        bool ok;
        bool on;
    };
    // The command alone selects on or off. The versions run from 0 to the largest value to show
    // that none is refused, and lengths above 140 are accepted. Commands 99 and 102 are the
    // neighbours on either side.
    const Case cases[] = {
        {100, 0, 140, true, true},
        {101, 0x10003, 140, true, false},
        {100, 0x10008, 200, true, true},
        {101, 0xFFFFFFFF, 141, true, false},
        {100, 0x10008, 139, false, false},
        {102, 0x10008, 140, false, false},
        {99, 0x10008, 140, false, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::Message() << "command " << tc.command << " len " << tc.len);
        Bytes b = Datagram(tc.len, tc.command, tc.version);
        if (tc.len >= 140) {
            std::memcpy(&b[32], kMac, 6);          // target MAC at 32
            // The count of 9 includes the terminator of the eight-character text.
            std::memcpy(&b[84], "dGVsbmV0", 9);    // credential text at 84
        }
        _mhedTelnet t;
        // Asserted, and followed by a skip for refused rows, since the structure has meaningful
        // content only after a successful parse.
        ASSERT_EQ(MhedParseTelnet(b.data(), b.size(), &t), tc.ok);
        if (!tc.ok)
            continue;
        EXPECT_EQ(t.on, tc.on);
        EXPECT_EQ(t.version, tc.version);
        EXPECT_TRUE(MacIs(t.mac, kMac));
        // Twelve bytes are compared: eight characters, the three written zeros and the literal's
        // own terminator.
        EXPECT_EQ(std::memcmp(t.credential, "dGVsbmV0\0\0\0", 12), 0);
        EXPECT_EQ(MhedReadCredentialText(b.data(), b.size()), "dGVsbmV0");
    }
}

// ---- Server announcement ------------------------------------------------------------------------

TEST(MhedRead, ServerAnnouncement)
{
    const Bytes& g = Golden("server");
    _serverInfo s{};
    ASSERT_TRUE(MhedParseServerReply(g.data(), g.size(), &s));
    EXPECT_EQ(s.used, 1);
    EXPECT_EQ(std::memcmp(s.id, kGuidBytes, 16), 0);
    EXPECT_EQ(MhedServerInfoIpText(s), "192.168.1.20");
    EXPECT_TRUE(MacIs(s.mac, kMac));
    EXPECT_EQ(s.port, 8080);
    EXPECT_EQ(s.type, 3u);
    EXPECT_EQ(MhedServerInfoVersionText(s), "V2.1.0 build 20240101");
    // The record is the message's bytes 12 to 183 as they are.
    EXPECT_EQ(std::memcmp(&s, g.data() + 12, 172), 0);
    // Built again from what was read, the message is the same.
    unsigned char buf[196];
    ASSERT_EQ(MhedBuildServerReply(buf, sizeof buf, s), 196u);
    // The 12 bytes behind the record do not come from the structure, so the builder has to zero
    // them itself to match.
    EXPECT_TRUE(SameBytes(g, buf, 196));

    struct Case {
        const char* name;
        Bytes data;
    };
    Bytes longer = g;
    longer.push_back(0);
    Bytes noMagic = g;
    noMagic[0] = 'X';
    Bytes query = g;
    // Command 24 is the query that asks for an announcement. With the length and the magic right,
    // only the command can be the reason for refusal.
    PutLE32(query, 8, 24);
    const Case bad[] = {
        {"195 bytes", Bytes(g.begin(), g.end() - 1)},
        {"197 bytes", longer},
        {"magic", noMagic},
        {"command 24", query},
    };
    for (const Case& tc : bad) {
        SCOPED_TRACE(tc.name);
        _serverInfo u{};
        u.type = 77;
        EXPECT_FALSE(MhedParseServerReply(tc.data.data(), tc.data.size(), &u));
        // The marker is still there, so nothing of the record was copied before the refusal.
        EXPECT_EQ(u.type, 77u);
    }
}

TEST(MhedRead, ServerTextsThatFillTheirFieldsStayBounded)
{
    Bytes g = Golden("server");
    // Offsets within the record are added to its start at byte 12. The address text is at 20 in
    // the record and its 64 bytes reach right up to the MAC at 84, so a read that looks for a NUL
    // would go on into the MAC.
    std::memset(&g[12 + 20], '9', 64);                    // ip without NUL
    std::memset(&g[12 + 96], 'z', 76);                    // version without NUL
    _serverInfo s{};
    ASSERT_TRUE(MhedParseServerReply(g.data(), g.size(), &s));
    // All 64 characters are returned: the text functions stop at the width of the field when they
    // find no NUL.
    EXPECT_EQ(MhedServerInfoIpText(s), std::string(64, '9'));
    EXPECT_EQ(MhedServerInfoVersionText(s), std::string(76, 'z'));
    // The reader copies the bytes as they came and puts no terminator in. Code that treats s.ip or
    // the version as an ordinary C string would therefore run on, which is why the text functions
    // are used.
    EXPECT_EQ(std::memcmp(&s, g.data() + 12, 172), 0);
    // Sending such a record cuts the texts to 63 and 75 characters.
    unsigned char buf[196];
    ASSERT_EQ(MhedBuildServerReply(buf, sizeof buf, s), 196u);
    EXPECT_EQ(MhedGetText(buf, 196, 12 + 20, 64), std::string(63, '9'));
    EXPECT_EQ(MhedGetText(buf, 196, 12 + 96, 76), std::string(75, 'z'));
    // Looks at the terminator directly, because a text read that stops by itself would not prove
    // that the byte is there.
    EXPECT_EQ(buf[12 + 20 + 63], 0);
    EXPECT_EQ(buf[12 + 96 + 75], 0);
    // A record read raw keeps bytes after a NUL (so a compare of all 172 bytes sees them).
    g = Golden("server");
    // The address has 12 characters, so byte 40 of the field lies well behind its NUL.
    g[12 + 20 + 40] = 'x';
    ASSERT_TRUE(MhedParseServerReply(g.data(), g.size(), &s));
    EXPECT_EQ(MhedServerInfoIpText(s), "192.168.1.20");
    EXPECT_EQ(s.ip[40], 'x');
}

TEST(MhedGuid, WindowsMemoryLayout)
{
    // A type local to this test can be passed only to templates, so the two helpers work with any
    // structure that has these four members. No system header is needed for it.
    struct TestGuid {
        uint32_t Data1;
        uint16_t Data2;
        uint16_t Data3;
        unsigned char Data4[8];
    };
    const TestGuid g{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    unsigned char bytes[16];
    MhedGuidToBytes(g, bytes);
    EXPECT_EQ(std::memcmp(bytes, kGuidBytes, 16), 0);
    TestGuid back{};
    // The identifier is at offset 4 of the record, which starts at byte 12 of the message. Reading
    // it from the image checks this direction independently of the bytes made above.
    MhedGuidFromBytes(Golden("server").data() + 12 + 4, back);
    EXPECT_EQ(back.Data1, 0x12345678u);
    EXPECT_EQ(back.Data2, 0x9ABC);
    EXPECT_EQ(back.Data3, 0xDEF0);
    EXPECT_EQ(std::memcmp(back.Data4, g.Data4, 8), 0);
}

// ---- Bounds ------------------------------------------------------------------------------------

TEST(MhedField, AccessOutsideTheDatagramIsRefused)
{
    // Filled with a non-zero value because the getters answer 0 for an access out of range. With
    // zeros in the buffer, a refusal and a normal read would look the same.
    Bytes b(20, 0x11);
    // Tests come in pairs around the limit: 16 + 4 = 20 just fits and 17 + 4 = 21 does not. The
    // same is done for the other widths.
    EXPECT_EQ(MhedGetU32(b.data(), 20, 16), 0x11111111u);
    EXPECT_EQ(MhedGetU32(b.data(), 20, 17), 0u);
    EXPECT_EQ(MhedGetU64(b.data(), 20, 12), 0x1111111111111111ULL);
    EXPECT_EQ(MhedGetU64(b.data(), 20, 13), 0u);
    EXPECT_EQ(MhedGetU16(b.data(), 20, 19), 0u);
    EXPECT_EQ(MhedGetU8(b.data(), 20, 19), 0x11);
    EXPECT_EQ(MhedGetU8(b.data(), 20, 20), 0);
    // Added naively, SIZE_MAX - 1 + 4 wraps round to 2 and would seem to lie inside the 20 bytes.
    EXPECT_EQ(MhedGetU32(b.data(), 20, SIZE_MAX - 1), 0u);  // no wrap-around of off + size
    EXPECT_EQ(MhedGetU32(nullptr, 20, 0), 0u);
    unsigned char out[8] = {};
    EXPECT_FALSE(MhedGetBytes(b.data(), 20, 15, out, 6));
    EXPECT_FALSE(MhedGetBytes(b.data(), 20, SIZE_MAX, out, 6));
    EXPECT_TRUE(MhedGetBytes(b.data(), 20, 14, out, 6));
    // A field that reaches one byte too far (10 + 11 = 21) gives an empty text and is not
    // shortened to what is there. The credential reader differs in this: it takes whatever the
    // datagram holds.
    EXPECT_EQ(MhedGetText(b.data(), 20, 10, 11), "");
    EXPECT_EQ(MhedGetText(b.data(), 20, 10, 10), std::string(10, '\x11'));

    EXPECT_FALSE(MhedPutU32(b.data(), 20, 17, 0));
    EXPECT_FALSE(MhedPutU64(b.data(), 20, 13, 0));
    EXPECT_FALSE(MhedPutU16(b.data(), 20, SIZE_MAX, 0));
    EXPECT_FALSE(MhedPutU8(b.data(), 20, 20, 0));
    // Refused although "abc" and its terminator would fit in the five bytes left: the full field
    // width of 6 counts, since the rest of the field is zeroed too.
    EXPECT_FALSE(MhedPutText(b.data(), 20, 15, 6, "abc"));
    // Compared as a whole after all the refused writes, so a partial write by any one of them
    // shows.
    EXPECT_EQ(Bytes(20, 0x11), b);  // nothing written
    EXPECT_TRUE(MhedPutU16(b.data(), 20, 18, 0xBEEF));
    EXPECT_EQ(b[18], 0xEF);
    EXPECT_EQ(b[19], 0xBE);
    // A width of 6 holds five characters and the terminator. The byte behind the field is checked
    // below to be untouched.
    EXPECT_TRUE(MhedPutText(b.data(), 20, 0, 6, "abcdefgh"));
    EXPECT_EQ(std::memcmp(b.data(), "abcde\0", 6), 0);
    EXPECT_EQ(b[6], 0x11);
}

// Every reader over datagrams of every length up to beyond the extended reply, each on the
// heap at exactly its length, with each command and all other bytes non-zero: under the
// address sanitizer any read outside the datagram fails the run.
TEST(MhedField, ReadersStayInsideDatagramsOfEveryLength)
{
    const uint32_t commands[] = {1, 2, 3, 4, 23, 24, 25, 100, 101, 7};
    for (size_t len = 0; len <= 260; ++len) {
        for (uint32_t command : commands) {
            // No byte is zero, so a text read has nothing to stop it but its own limits. That is
            // what makes an overread likely to surface.
            Bytes b(len, 0x7F);
            if (len >= 12) {
                std::memcpy(b.data(), "MHED", 4);
                // The newest request version used in these tests, at which the reply reader goes
                // for every optional group that the length allows.
                PutLE32(b, 4, 0x10008);
                PutLE32(b, 8, command);
            }
            MhedCommand cmd;
            const bool accepted = MhedCheckDatagram(b.data(), b.size(), &cmd);
            _mhedHeader h;
            _mhedSearchReply reply;
            _mhedSetIP setIp;
            _mhedSetMac setMac;
            _mhedRestoreDefault restore;
            _mhedTelnet telnet;
            _serverInfo server;
            // All the readers run on every datagram, also on those meant for another command, and
            // the results are kept so that they can be compared with the receiver's verdict.
            const bool parsed[] = {
                MhedParseSearchReply(b.data(), b.size(), &reply),
                MhedParseSetIP(b.data(), b.size(), &setIp),
                MhedParseSetMac(b.data(), b.size(), &setMac),
                MhedParseRestoreDefault(b.data(), b.size(), &restore),
                MhedParseTelnet(b.data(), b.size(), &telnet),
                MhedParseServerReply(b.data(), b.size(), &server),
            };
            MhedReadHeader(b.data(), b.size(), &h);
            const std::string cred = MhedReadCredentialText(b.data(), b.size());
            // With no NUL in the buffer the text must reach exactly to the end: 56 characters at
            // 140 bytes, one at 85 and none at 84 or below.
            EXPECT_EQ(cred.size(), len > 84 ? len - 84 : 0u);
            // A message that a reader takes always passed the receiver's checks.
            for (bool p : parsed) {
                if (p) {
                    // The rule holds in one direction only. A query with command 24 is accepted by
                    // the check although none of these readers takes it.
                    EXPECT_TRUE(accepted) << "len " << len << " command " << command;
                }
            }
            if (len >= 240 && command == 2) {
                // Both names fill their fields with no NUL on the wire, so the reader has to add
                // the terminator in an array that is one longer than the field.
                EXPECT_STREQ(reply.devName, std::string(20, '\x7F').c_str());
                EXPECT_STREQ(reply.factoryName, std::string(28, '\x7F').c_str());
            }
        }
    }
}

}  // namespace
