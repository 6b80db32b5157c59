/*
 * Exercises CSoapXmlHelper, which lets callers use fixed canonical prefixes whatever prefixes a
 * document declares. Parsing scans the root element's namespace declarations and fills a map from
 * canonical to document prefix; paths are translated through that map on the way in, and names and
 * prefixed texts are translated back on the way out. The tests first check the map alone, through
 * Changed, then path translation, and then lookups, writes and printing that depend on both. Since
 * the map outlives a parse, most tests build a new helper for each document.
 */
#include "soapxmlhelper.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using tinyxml2::XMLElement;

namespace {

// The scan assigns these three names to the canonical prefixes s, tds and tt, which are the keys
// in the expected maps below.
const char kEnv12[] = "http://www.w3.org/2003/05/soap-envelope";
const char kDevice[] = "http://www.onvif.org/ver10/device/wsdl";
const char kSchema[] = "http://www.onvif.org/ver10/schema";

// A document whose root declares `declarations` (attribute text) and holds `body`.
std::string Doc(const std::string& rootName, const std::string& declarations,
                const std::string& body)
{
    // Nothing is escaped, so callers pass well-formed markup and quote the attribute values
    // themselves: a, x="1" and <b/> give <a x="1"><b/></a>.
    return "<" + rootName + " " + declarations + ">" + body + "</" + rootName + ">";
}

// Canonical prefixes that do not map to themselves.
std::map<std::string, std::string> Changed(const CSoapXmlHelper& xml)
{
    // A root that declares a canonical prefix under its own name leaves no entry here. Comparing
    // the whole result with an expected map therefore also shows that no other rule matched.
    std::map<std::string, std::string> out;
    for (const auto& e : xml.NsPrefixMap())
        if (e.first != e.second) out[e.first] = e.second;
    return out;
}

// ---------------------------------------------------------------------------------------------
// The namespace scan

TEST(SoapXmlHelper, IdentityMapAfterConstruction)
{
    CSoapXmlHelper xml;
    // One entry for each canonical prefix; the table in the next test names the same 23.
    EXPECT_EQ(xml.NsPrefixMap().size(), 23u);
    EXPECT_TRUE(Changed(xml).empty());
    EXPECT_EQ(xml.ToString(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

// One published namespace name per rule (and a few of the edges), each declared alone on a
// root element under the prefix "p".
TEST(SoapXmlHelper, EachRuleMapsItsCanonicalPrefix)
{
    struct Case {
        const char* ns;
        const char* canonical;  // null: no rule matches
    };
    // Several names differ only slightly and must not be confused: the addressing names of
    // 2005/08, 2004/08 and 2006/05 go to ad, addis and adw, and the name ending in wsdl/http goes
    // to http, not to wsdl. The example.org entry shows that a rule need not depend on the host.
    const Case cases[] = {
        {"http://www.w3.org/2003/05/soap-envelope", "s"},
        {"HTTP://WWW.W3.ORG/2003/05/SOAP-ENVELOPE", "s"},  // the name's case is ignored
        {"http://www.w3.org/2003/05/soap-envelope/", nullptr},
        {"http://schemas.xmlsoap.org/soap/envelope/", nullptr},  // SOAP 1.1
        {"http://www.onvif.org/ver10/device/wsdl", "tds"},
        {"http://www.onvif.org/ver10/schema", "tt"},
        {"http://schemas.xmlsoap.org/ws/2005/04/discovery", "dis"},
        {"http://www.w3.org/2005/08/addressing", "ad"},
        {"http://schemas.xmlsoap.org/ws/2004/08/addressing", "addis"},
        {"http://www.onvif.org/ver10/network/wsdl", "nt"},
        {"http://schemas.xmlsoap.org/wsdl/http", "http"},
        {"http://www.onvif.org/ver20/analytics/wsdl", "ana"},
        {"http://www.onvif.org/ver10/events/wsdl", "ew"},
        {"http://www.onvif.org/ver20/imaging/wsdl", "img"},
        {"http://www.onvif.org/ver10/deviceIO/wsdl", "dio"},
        {"http://example.org/event/topics", "et"},
        {"http://www.onvif.org/ver10/topics", "tp"},
        {"http://www.onvif.org/ver20/ptz/wsdl", "ptzw"},
        {"http://www.onvif.org/ver10/media/wsdl", "mdw"},
        {"http://www.onvif.org/ver10/storage/wsdl", "sto"},
        {"http://www.w3.org/2006/05/addressing/wsdl", "adw"},
        {"http://schemas.xmlsoap.org/wsdl", "wsdl"},
        {"http://docs.oasis-open.org/wsn/b-2", "wsn"},
        {"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
         "wsse"},
        {"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd",
         "wsu"},
        {"http://www.onvif.org/ver10/error", "ter"},
        {"urn:unknown", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ns);
        // A new helper for each case, because a mapping made by an earlier document would stay in
        // the map and spoil the comparison.
        CSoapXmlHelper xml(Doc("p:Root", std::string("xmlns:p=\"") + c.ns + "\"", ""));
        ASSERT_NE(xml.GetRootElement(), nullptr);
        // Stays empty when no rule matches, so the check then demands a map that is still the
        // identity.
        std::map<std::string, std::string> expected;
        if (c.canonical != nullptr) expected[c.canonical] = "p";
        EXPECT_EQ(Changed(xml), expected);
    }
}

TEST(SoapXmlHelper, ScanOrderAndDeclarationForms)
{
    // Two prefixes for namespaces of one rule: the later in byte order wins.
    CSoapXmlHelper two(Doc("a:R", std::string("xmlns:b=\"") + kDevice + "\" xmlns:a=\"" + kDevice +
                                      "/x/device/wsdl\"",
                           ""));
    // The document declares b first and a second, so taking the last declaration in document order
    // would give a. The result b shows that the prefixes are visited in sorted order.
    EXPECT_EQ(Changed(two), (std::map<std::string, std::string>{{"tds", "b"}}));

    // Upper-case XMLNS declares too; the default namespace gives the empty prefix.
    CSoapXmlHelper forms(Doc("Envelope", std::string("xmlns=\"") + kEnv12 +
                                             "\" XMLNS:dev=\"" + kDevice + "\"",
                             ""));
    // An empty value is a real mapping, not a missing one: s:Body then has to find a plain Body
    // element, as the default envelope variant below checks.
    EXPECT_EQ(Changed(forms), (std::map<std::string, std::string>{{"s", ""}, {"tds", "dev"}}));

    // Declarations below the root are never seen.
    CSoapXmlHelper deep(Doc("s:Envelope", std::string("xmlns:s=\"") + kEnv12 + "\"",
                            std::string("<s:Body xmlns:x=\"") + kDevice + "\"/>"));
    // s maps to itself here, so an entry could come only from the x declared on s:Body.
    EXPECT_TRUE(Changed(deep).empty());
}

TEST(SoapXmlHelper, ParsingAgainKeepsWhatTheNewDocumentDoesNotDeclare)
{
    CSoapXmlHelper xml(Doc("env:Envelope", std::string("xmlns:env=\"") + kEnv12 + "\" xmlns:ns2=\"" +
                                               kSchema + "\"",
                           ""));
    EXPECT_EQ(Changed(xml), (std::map<std::string, std::string>{{"s", "env"}, {"tt", "ns2"}}));
    ASSERT_TRUE(xml.Parse(Doc("S:Envelope", std::string("xmlns:S=\"") + kEnv12 + "\"", "")));
    // Only s is replaced. tt still points to ns2, although the second document does not declare
    // it, so a helper reused for unrelated documents carries old prefixes along.
    EXPECT_EQ(Changed(xml), (std::map<std::string, std::string>{{"s", "S"}, {"tt", "ns2"}}));
    // A text that does not parse changes nothing of the mapping.
    EXPECT_FALSE(xml.Parse("<broken"));
    EXPECT_EQ(Changed(xml), (std::map<std::string, std::string>{{"s", "S"}, {"tt", "ns2"}}));

    // The constructor has no return value, so a failed parse shows as a null root element, with
    // the map left as the identity.
    CSoapXmlHelper bad("<a><b></a>");
    EXPECT_EQ(bad.GetRootElement(), nullptr);
    EXPECT_TRUE(Changed(bad).empty());
}

// ---------------------------------------------------------------------------------------------
// Path and result translation

TEST(SoapXmlHelper, TranslatePathKeepsSlashesAndForeignPrefixes)
{
    CSoapXmlHelper xml(Doc("SOAP-ENV:Envelope", std::string("xmlns:SOAP-ENV=\"") + kEnv12 +
                                                    "\" xmlns:tds=\"" + kDevice + "\"",
                           ""));
    struct Case {
        const char* in;
        const char* out;
    };
    // Each segment between slashes is handled by itself, and only the part before its first colon
    // is looked up, so s:a:b becomes SOAP-ENV:a:b. Empty segments are kept, which preserves
    // leading, double and trailing slashes. A prefix that is not a key of the map passes
    // unchanged: wsa is none, since the canonical name for that namespace is addis, and SOAP-ENV
    // is none either, so a path already in document prefixes stays as it is.
    const Case cases[] = {
        {"s:Envelope/s:Body/tds:GetNetworkInterfacesResponse",
         "SOAP-ENV:Envelope/SOAP-ENV:Body/tds:GetNetworkInterfacesResponse"},
        {"/s:Envelope//s:Body/", "/SOAP-ENV:Envelope//SOAP-ENV:Body/"},
        {"s:Header/wsa:MessageID", "SOAP-ENV:Header/wsa:MessageID"},
        {"SOAP-ENV:Header/Probe", "SOAP-ENV:Header/Probe"},
        {"s:a:b", "SOAP-ENV:a:b"},
        {"", ""},
        {"//", "//"},
    };
    for (const Case& c : cases) {
        // TranslatePath changes its argument in place, so it needs a string of its own.
        std::string path = c.in;
        xml.TranslatePath(path);
        EXPECT_EQ(path, c.out) << c.in;
    }
    // The reverse direction looks up the document's prefix: SOAP-ENV turns back into s, while an
    // unknown prefix or a segment without a colon is left alone.
    std::string result = "SOAP-ENV:Body/tds:X/other:Y/plain";
    xml.TranslateResult(result);
    EXPECT_EQ(result, "s:Body/tds:X/other:Y/plain");
}

// The prefixes a device chooses do not matter to the caller's canonical paths.
TEST(SoapXmlHelper, CanonicalPathsFindElementsWhateverThePrefixes)
{
    // Written without element prefixes; the lambda below adds a different set for each variant.
    // Only the text of Kind already has one.
    const std::string body =
        "<Body><GetNetworkInterfacesResponse><NetworkInterfaces token=\"eth0\">"
        "<Enabled>true</Enabled><Info><Name>eth0</Name><HwAddress>00:11:22:33:44:55</HwAddress>"
        "<MTU>1500</MTU></Info><Kind>tt:Ethernet</Kind></NetworkInterfaces>"
        "<NetworkInterfaces token=\"eth1\"/></GetNetworkInterfacesResponse></Body>";
    struct Variant {
        const char* name;
        std::string text;
    };
    auto prefixed = [&](const std::string& env, const std::string& dev, const std::string& tt) {
        std::string b = body;
        auto put = [&](const std::string& from, const std::string& to) {
            // The search goes on behind the inserted text. With an empty envelope prefix <Body> is
            // replaced by itself, and searching again from the same place would never end.
            for (size_t p = b.find(from); p != std::string::npos; p = b.find(from, p + to.size())) {
                b.replace(p, from.size(), to);
            }
        };
        const std::string e = env.empty() ? "" : env + ":";
        put("<Body>", "<" + e + "Body>");
        put("</Body>", "</" + e + "Body>");
        for (const char* n : {"GetNetworkInterfacesResponse", "NetworkInterfaces"}) {
            // The angle bracket in front and the character behind the name are part of the
            // pattern, so NetworkInterfaces does not match inside GetNetworkInterfacesResponse.
            // The form with a trailing space catches the start tags that carry a token attribute.
            put(std::string("<") + n + ">", "<" + dev + ":" + n + ">");
            put(std::string("<") + n + " ", "<" + dev + ":" + n + " ");
            put(std::string("</") + n + ">", "</" + dev + ":" + n + ">");
        }
        for (const char* n : {"Enabled", "Info", "Name", "HwAddress", "MTU", "Kind"}) {
            put(std::string("<") + n + ">", "<" + tt + ":" + n + ">");
            put(std::string("</") + n + ">", "</" + tt + ":" + n + ">");
        }
        // A device uses its own prefixes inside text as well, so with ns2 the text becomes
        // ns2:Ethernet. The brackets limit the change to text, since the tags were prefixed above.
        put(">tt:Ethernet<", ">" + tt + ":Ethernet<");
        const std::string root = e + "Envelope";
        // Without an envelope prefix the namespace is declared as the default one, and the
        // unprefixed Envelope and Body belong to it.
        const std::string envDecl = env.empty() ? "xmlns" : "xmlns:" + env;
        return "<?xml version=\"1.0\"?><" + root + " " + envDecl + "=\"" + kEnv12 + "\" xmlns:" +
               dev + "=\"" + kDevice + "\" xmlns:" + tt + "=\"" + kSchema + "\">" + b + "</" +
               root + ">";
    };
    // The order matters: the check after the loop takes the SOAP-ENV variant by its index 1.
    const Variant variants[] = {
        {"canonical", prefixed("s", "tds", "tt")},
        {"SOAP-ENV", prefixed("SOAP-ENV", "tds", "tt")},
        {"env/ns1/ns2", prefixed("env", "ns1", "ns2")},
        {"default envelope", prefixed("", "d", "t")},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        CSoapXmlHelper xml(v.text);
        ASSERT_NE(xml.GetRootElement(), nullptr) << v.text;
        const std::string ifPath = "s:Envelope/s:Body/tds:GetNetworkInterfacesResponse/tds:NetworkInterfaces";
        XMLElement* nic = xml.FindElement(ifPath);
        ASSERT_NE(nic, nullptr);
        std::string text;
        // Relative to an element the path starts at its children; the string form further down
        // names the same data from the root.
        EXPECT_TRUE(xml.GetText(nic, "tt:Info/tt:HwAddress", text));
        EXPECT_EQ(text, "00:11:22:33:44:55");
        unsigned int mtu = 0;
        EXPECT_TRUE(xml.GetText(ifPath + "/tt:Info/tt:MTU", mtu));
        EXPECT_EQ(mtu, 1500u);
        EXPECT_TRUE(xml.GetText(ifPath + "/tt:Enabled", text));
        EXPECT_EQ(text, "true");  // no colon: as it is
        // A prefixed text comes back in canonical prefixes.
        EXPECT_TRUE(xml.GetText(ifPath + "/tt:Kind", text));
        EXPECT_EQ(text, "tt:Ethernet");
        EXPECT_TRUE(xml.GetAttribute(ifPath, "token", text));
        EXPECT_EQ(text, "eth0");
        // An empty name counts every child, here the two NetworkInterfaces elements.
        EXPECT_EQ(xml.CountChildElements("s:Envelope/s:Body/tds:GetNetworkInterfacesResponse",
                                         ""),
                  2);
        XMLElement* second = xml.NextSiblingElement(nic, "tds:NetworkInterfaces");
        ASSERT_NE(second, nullptr);
        EXPECT_TRUE(xml.CXmlHelper::GetAttribute(second, "token", text));
        EXPECT_EQ(text, "eth1");
        // In the default envelope variant the root is plain Envelope, yet its name still comes
        // back as s:Envelope. Names are thus translated through the empty prefix too, whereas a
        // text without a colon, such as true above, is not.
        EXPECT_TRUE(xml.GetName(xml.GetRootElement(), text));
        EXPECT_EQ(text, "s:Envelope");
        EXPECT_TRUE(xml.GetName(nic, text));
        EXPECT_EQ(text, "tds:NetworkInterfaces");
        EXPECT_NE(xml.FindElement(xml.GetRootElement(), "s:Body"), nullptr);
    }

    // The base's own lookup does not translate.
    CSoapXmlHelper soapEnv(variants[1].text);
    EXPECT_NE(soapEnv.FindElement("s:Envelope/s:Body"), nullptr);
    // The base searches for an element literally called s:Envelope, while this document has
    // SOAP-ENV:Envelope.
    EXPECT_EQ(soapEnv.CXmlHelper::FindElement("s:Envelope/s:Body"), nullptr);
}

TEST(SoapXmlHelper, WritingThroughCanonicalPaths)
{
    CSoapXmlHelper xml(Doc("env:Envelope", std::string("xmlns:env=\"") + kEnv12 + "\"",
                           "<env:Header><wsa:MessageID/></env:Header><env:Body/>"));
    EXPECT_TRUE(xml.SetText("s:Envelope/s:Header/wsa:MessageID", "uuid:1"));
    // The root may be left out of a path: s:Body is found as s:Envelope/s:Body would be.
    XMLElement* body = xml.FindElement("s:Body");
    ASSERT_NE(body, nullptr);
    // Neither Fault nor Code exists yet, so AddNode has to create the whole chain below Body.
    EXPECT_NE(xml.AddNode(body, "s:Fault/s:Code", "x"), nullptr);
    EXPECT_NE(xml.AddNode(body, "s:Count", 7u), nullptr);
    EXPECT_TRUE(xml.SetText(body, "s:Fault/s:Code", "env:Sender"));
    EXPECT_TRUE(xml.SetText(body, "s:Count", 8));
    EXPECT_TRUE(xml.SetAttribute("s:Envelope/s:Body", "n", "1"));
    EXPECT_TRUE(xml.SetAttribute("s:Body/s:Count", "unit", 5u));
    std::string text;
    EXPECT_TRUE(xml.GetText(body, "s:Fault/s:Code", text));
    // The document's prefix env comes back as s, because reading a text translates its prefix.
    EXPECT_EQ(text, "s:Sender");
    xml.DeleteAttribute("s:Body/s:Count", "unit");
    xml.DeleteElement("s:Body/s:Fault");
    // Count was added as s:Count but is printed as env:Count, so new elements get the document's
    // prefix. The deleted Fault and unit attribute are gone, and no XML declaration appears
    // because the parsed text had none.
    EXPECT_EQ(xml.ToString(),
              "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\">\n"
              "    <env:Header>\n"
              "        <wsa:MessageID>uuid:1</wsa:MessageID>\n"
              "    </env:Header>\n"
              "    <env:Body n=\"1\">\n"
              "        <env:Count>8</env:Count>\n"
              "    </env:Body>\n"
              "</env:Envelope>\n");
    xml.DeleteChildren("s:Body");
    EXPECT_EQ(xml.FindElement("s:Body/s:Count"), nullptr);
}

// The path forms of the fragment operations are not offered.
TEST(SoapXmlHelper, FragmentPathFormsReturnFalse)
{
    const std::string text = Doc("s:Envelope", std::string("xmlns:s=\"") + kEnv12 + "\"",
                                 "<s:Body><a>1</a></s:Body>");
    CSoapXmlHelper xml(text);
    const std::string before = xml.ToString();
    std::string out = "kept";
    // These three calls report failure and do nothing else: neither the output string nor the
    // document may change.
    EXPECT_FALSE(xml.AppendXml("s:Envelope/s:Body", "<b/>"));
    EXPECT_FALSE(xml.InnerXml("s:Envelope/s:Body", out));
    EXPECT_FALSE(xml.OuterXml("s:Envelope/s:Body", out));
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(xml.ToString(), before);
    // The element forms are the base's.
    EXPECT_TRUE(xml.InnerXml(xml.FindElement("s:Body"), out));
    // Inner text is printed like a document, so the child element ends with a newline.
    EXPECT_EQ(out, "<a>1</a>\n");
}

// A probe built from a template, as the ONVIF and Uniview probes are: the text constructor adds
// no declaration of its own, and the printed text is the template's shape.
TEST(SoapXmlHelper, TemplateGolden)
{
    const std::string tmpl =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
        "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">"
        "<s:Header><wsa:MessageID/><wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
        "</s:Header><s:Body><Probe><Types>dn:NetworkVideoTransmitter</Types><Scopes/></Probe>"
        "</s:Body></s:Envelope>";
    CSoapXmlHelper xml(tmpl);
    // s is missing from the changes because this template already declares it under its canonical
    // name.
    EXPECT_EQ(Changed(xml), (std::map<std::string, std::string>{{"addis", "wsa"}, {"nt", "dn"}}));
    // wsa is not a canonical prefix, so it passes untranslated and matches the document's own
    // spelling. The canonical addis:MessageID would have to be translated to the same name.
    EXPECT_TRUE(xml.SetText("s:Envelope/s:Header/wsa:MessageID", "uuid:ABC"));
    // xmlns is set like an ordinary attribute; the unprefixed path to Probe/Types still works
    // afterwards.
    EXPECT_TRUE(xml.SetAttribute(xml.FindElement("s:Envelope/s:Body/Probe"), "xmlns",
                                 "http://schemas.xmlsoap.org/ws/2005/04/discovery"));
    std::string types;
    EXPECT_TRUE(xml.GetText("s:Envelope/s:Body/Probe/Types", types));
    EXPECT_EQ(types, "nt:NetworkVideoTransmitter");  // the text's prefix, read canonically
    // The printed Types text still says dn although it was read as nt, so translation works on the
    // returned copy and not on the document. The lower-case utf-8 is the template's own
    // declaration, unlike the UTF-8 one of an empty helper.
    EXPECT_EQ(xml.ToString(),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
              "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
              "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">\n"
              "    <s:Header>\n"
              "        <wsa:MessageID>uuid:ABC</wsa:MessageID>\n"
              "        <wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>\n"
              "    </s:Header>\n"
              "    <s:Body>\n"
              "        <Probe xmlns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\">\n"
              "            <Types>dn:NetworkVideoTransmitter</Types>\n"
              "            <Scopes/>\n"
              "        </Probe>\n"
              "    </s:Body>\n"
              "</s:Envelope>\n");

    CSoapXmlHelper bare("<a><b>1</b></a>");
    EXPECT_EQ(bare.ToString(), "<a>\n    <b>1</b>\n</a>\n");
}

TEST(SoapXmlHelper, CaseHelpers)
{
    // Only the searched text is folded to lower case, so the pattern must already be lower case;
    // an upper-case B is never found.
    EXPECT_EQ(CSoapXmlHelper::FindNoCase("ABCabc", "bc"), 1u);
    EXPECT_EQ(CSoapXmlHelper::FindNoCase("ABCabc", "bc", 2), 4u);
    EXPECT_EQ(CSoapXmlHelper::FindNoCase("ABC", "B"), std::string::npos);  // pattern as given
    // Matches start at 0 and 2, and the search from the end returns the later one.
    EXPECT_EQ(CSoapXmlHelper::RFindNoCase("xAxa", "xa"), 2u);
    EXPECT_TRUE(CSoapXmlHelper::EndsWithNoCase("Ab/SOAP-Envelope", "/soap-envelope"));
    EXPECT_FALSE(CSoapXmlHelper::EndsWithNoCase("/soap-envelope/x", "/soap-envelope"));
    // A text shorter than the ending is simply no match; the start position must not be computed
    // below zero.
    EXPECT_FALSE(CSoapXmlHelper::EndsWithNoCase("elope", "/soap-envelope"));
}

}  // namespace
