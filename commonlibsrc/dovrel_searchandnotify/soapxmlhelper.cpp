/*
 * Lets callers address the elements of a SOAP document by one fixed set of prefixes, although each
 * sender picks its own. The shared state is m_NsPrefixMap, from canonical to document prefix: the
 * constructors fill it with identity entries, and a successful parse or load overwrites those of
 * the namespaces the root declares. On the way in, paths pass through Translated to the base
 * class; on the way out, element names and string texts pass through TranslateResult. Since a
 * parse can change the map, a path translated earlier may not fit the new document.
 */
#include "soapxmlhelper.h"

#include <vector>

using tinyxml2::XMLElement;

namespace {

// The known namespaces, in the order the scan tries them: a declared namespace name matches
// when it ends with the text (the name's case ignored); the first match wins. "/event/topics"
// stands before "/topics", which it also ends with.
struct NsRule {
    // Must be in lower case: EndsWithNoCase lowers only the declared name, so a capital letter
    // here would never match.
    const char* suffix;
    // The prefix callers write in paths. It must be unique in the table, because two rows with the
    // same one would share a single map entry.
    const char* prefix;
};

// A row added here is picked up by both InitNsPrefixMap and NormalizeNsPrefix, which walk the
// whole table; no other list has to change.
const NsRule kNsRules[] = {
    {"/soap-envelope", "s"},
    {"/device/wsdl", "tds"},
    {"www.onvif.org/ver10/schema", "tt"},
    {"/discovery", "dis"},
    {"www.w3.org/2005/08/addressing", "ad"},
    {"schemas.xmlsoap.org/ws/2004/08/addressing", "addis"},
    {"/network/wsdl", "nt"},
    {"/wsdl/http", "http"},
    {"/analytics/wsdl", "ana"},
    {"/events/wsdl", "ew"},
    {"/imaging/wsdl", "img"},
    {"/deviceio/wsdl", "dio"},
    {"/event/topics", "et"},
    {"/topics", "tp"},
    {"/ver20/ptz/wsdl", "ptzw"},
    {"/media/wsdl", "mdw"},
    {"/storage/wsdl", "sto"},
    {"/addressing/wsdl", "adw"},
    {"http://schemas.xmlsoap.org/wsdl", "wsdl"},
    {"/wsn/b-2", "wsn"},
    {"/oasis-200401-wss-wssecurity-secext-1.0.xsd", "wsse"},
    {"/oasis-200401-wss-wssecurity-utility-1.0.xsd", "wsu"},
    {"www.onvif.org/ver10/error", "ter"},
};

// Changes ASCII capitals only and never the length, so a position found in the result is also
// valid in the original text. Other bytes, such as those of UTF-8 sequences, stay as they are.
std::string LowerAZ(const std::string& text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Cuts at every "/", keeping empty steps.
std::vector<std::string> Steps(const std::string& text)
{
    std::vector<std::string> steps;
    size_t start = 0;
    for (;;) {
        const size_t slash = text.find('/', start);
        // What follows the last slash is a step too, so an empty text gives one empty step and
        // "a//b" gives "a", "" and "b".
        if (slash == std::string::npos) {
            steps.push_back(text.substr(start));
            return steps;
        }
        steps.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

// Exact inverse of Steps: slashes go only between steps, and the empty steps bring back leading,
// double and trailing ones. "/a" is cut into "" and "a" and joined to "/a" again.
std::string Joined(const std::vector<std::string>& steps)
{
    std::string out;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) out.push_back('/');
        out += steps[i];
    }
    return out;
}

}  // namespace

// The identity entries go in first, since the scan in Parse overwrites only those of declared
// namespaces. A caller that must know whether the text parsed uses the default constructor and
// then Parse.
CSoapXmlHelper::CSoapXmlHelper(const std::string& xml) : CXmlHelper()
{
    InitNsPrefixMap();
    Parse(xml);
}

CSoapXmlHelper::CSoapXmlHelper() : CXmlHelper()
{
    InitNsPrefixMap();
}

CSoapXmlHelper::~CSoapXmlHelper() = default;

// The scan reads the root of the new document, so it has to follow the base's parse. A canonical
// prefix whose namespace the new root does not declare keeps the entry it had before.
bool CSoapXmlHelper::Parse(const std::string& xml)
{
    if (!CXmlHelper::Parse(xml)) return false;
    NormalizeNsPrefix();
    return true;
}

bool CSoapXmlHelper::LoadFile(const std::string& file)
{
    if (!CXmlHelper::LoadFile(file)) return false;
    NormalizeNsPrefix();
    return true;
}

// With identity entries TranslatePath leaves canonical paths unchanged, so a document built from
// scratch gets the canonical prefixes themselves.
void CSoapXmlHelper::InitNsPrefixMap()
{
    for (const NsRule& rule : kNsRules) m_NsPrefixMap.insert({rule.prefix, rule.prefix});
}

// Gathers the root's declarations by prefix, then matches each namespace name against the table.
// With xmlns:SOAP-ENV bound to a name ending in "/soap-envelope", the entry for "s" becomes
// "SOAP-ENV". Declarations on elements below the root are not looked at.
void CSoapXmlHelper::NormalizeNsPrefix()
{
    XMLElement* root = GetRootElement();
    if (root == nullptr) return;
    std::map<std::string, std::string> attributes;
    CXmlHelper::GetAttributes(root, attributes);
    std::map<std::string, std::string> declared;  // declared prefix -> namespace name
    for (const auto& attribute : attributes) {
        const std::string& name = attribute.first;
        const size_t pos = FindNoCase(name, "xmlns", 0);
        if (pos == std::string::npos) continue;
        // Five is the length of "xmlns", and a colon after it is skipped too. "xmlns:dn" gives
        // start 6 and the prefix "dn"; plain "xmlns" gives start 5, the end of the name, where
        // substr returns the empty prefix.
        size_t start = pos + 5;
        if (name.find(':', start) != std::string::npos) ++start;
        declared.insert({name.substr(start), attribute.second});
    }
    // The declarations come in prefix order, so when two prefixes are bound to one known
    // namespace, the later one stays. The empty prefix sorts first, hence a named prefix wins over
    // a default declaration of the same namespace.
    for (const auto& declaration : declared) {
        for (const NsRule& rule : kNsRules) {
            if (EndsWithNoCase(declaration.second, rule.suffix)) {
                m_NsPrefixMap[rule.prefix] = declaration.first;
                // One declaration sets at most one entry. Without the break, a name ending in
                // "/event/topics" would set the entry of "tp" as well.
                break;
            }
        }
    }
}

// If "s" maps to "SOAP-ENV" and "tds" to the empty prefix, "s:Body/tds:GetUsers" becomes
// "SOAP-ENV:Body/GetUsers". It must run only once per path: where a document uses "s" for the
// namespace of "tds", "tds:X" turns into "s:X", and a second run would look up that "s" again.
void CSoapXmlHelper::TranslatePath(std::string& path) const
{
    std::vector<std::string> steps = Steps(path);
    for (std::string& step : steps) {
        const size_t colon = step.find(':');
        if (colon == std::string::npos) continue;
        auto it = m_NsPrefixMap.find(step.substr(0, colon));
        // A prefix outside the table is not an error: the step stays as written, so callers can
        // name other namespaces by the document's own prefix.
        if (it == m_NsPrefixMap.end()) continue;
        // A namespace the document declares as its default has no prefix: the bare local name.
        step = it->second.empty() ? step.substr(colon + 1) : it->second + step.substr(colon);
    }
    path = Joined(steps);
}

// The map is keyed by canonical prefix, so the way back is a linear search over its values. If two
// entries hold the same document prefix, the first in canonical order is taken.
void CSoapXmlHelper::TranslateResult(std::string& text) const
{
    std::vector<std::string> steps = Steps(text);
    for (std::string& step : steps) {
        const size_t colon = step.find(':');
        // A bare step stays bare here even if a default namespace is mapped; GetName deals with
        // that case itself.
        if (colon == std::string::npos) continue;
        const std::string prefix = step.substr(0, colon);
        for (const auto& entry : m_NsPrefixMap) {
            if (entry.second == prefix) {
                step = entry.first + step.substr(colon);
                break;
            }
        }
    }
    text = Joined(steps);
}

// The pattern has to come in lower case, as "xmlns" does; one with a capital letter is never
// found.
size_t CSoapXmlHelper::FindNoCase(const std::string& subject, const std::string& pattern,
                                  size_t start)
{
    return LowerAZ(subject).find(pattern, start);
}

// Searches from the end because EndsWithNoCase needs the last occurrence: an earlier one would
// hide a match at the end.
size_t CSoapXmlHelper::RFindNoCase(const std::string& subject, const std::string& pattern)
{
    return LowerAZ(subject).rfind(pattern);
}

bool CSoapXmlHelper::EndsWithNoCase(const std::string& subject, const std::string& suffix)
{
    if (suffix.size() > subject.size()) return false;
    // The match counts only if it starts exactly the suffix's length before the end. In a name of
    // 20 characters, "/soap-envelope" with its 14 must be found at position 6.
    const size_t pos = RFindNoCase(subject, suffix);
    return pos != std::string::npos && pos == subject.size() - suffix.size();
}

// TranslatePath works in place while callers pass const paths, hence the copy.
std::string CSoapXmlHelper::Translated(const std::string& path) const
{
    std::string copy(path);
    TranslatePath(copy);
    return copy;
}

// The text is treated as a path, so in a topic such as "a:Device/b:Trigger" each step gets its
// canonical prefix. "12:30:00" goes through TranslateResult too but comes out unchanged, as an XML
// prefix cannot start with a digit and so no entry holds "12".
void CSoapXmlHelper::TranslateTextResult(std::string& text) const
{
    if (text.find(':') != std::string::npos) TranslateResult(text);
}

// ---------------------------------------------------------------------------------------------
// AddNode

XMLElement* CSoapXmlHelper::AddNode(const std::string& path, const std::string& text, bool cdata)
{
    // The base class name in the call is essential: an unqualified AddNode would pick this same
    // overload and recurse without end. In the forwarding methods below, the qualifier likewise
    // keeps the call from coming back to this class.
    return CXmlHelper::AddNode(Translated(path), text, cdata);
}

// Only the path is translated; an element pointer involves no prefix, so parent goes on as it is.
XMLElement* CSoapXmlHelper::AddNode(XMLElement* parent, const std::string& path,
                                    const std::string& text, bool cdata)
{
    return CXmlHelper::AddNode(parent, Translated(path), text, cdata);
}

XMLElement* CSoapXmlHelper::AddNode(const std::string& path, const GUID& value)
{
    return CXmlHelper::AddNode(Translated(path), value);
}

XMLElement* CSoapXmlHelper::AddNode(const std::string& path, unsigned int value)
{
    return CXmlHelper::AddNode(Translated(path), value);
}

XMLElement* CSoapXmlHelper::AddNode(const std::string& path, int value)
{
    return CXmlHelper::AddNode(Translated(path), value);
}

// The static type of value picks the overload and thereby whether the path is translated: uint64_t
// lands here, a signed 64-bit value in the base form, which takes the path as written.
XMLElement* CSoapXmlHelper::AddNode(const std::string& path, uint64_t value)
{
    return CXmlHelper::AddNode(Translated(path), value);
}

XMLElement* CSoapXmlHelper::AddNode(XMLElement* parent, const std::string& path, const GUID& value)
{
    return CXmlHelper::AddNode(parent, Translated(path), value);
}

XMLElement* CSoapXmlHelper::AddNode(XMLElement* parent, const std::string& path,
                                    unsigned int value)
{
    return CXmlHelper::AddNode(parent, Translated(path), value);
}

XMLElement* CSoapXmlHelper::AddNode(XMLElement* parent, const std::string& path, int value)
{
    return CXmlHelper::AddNode(parent, Translated(path), value);
}

XMLElement* CSoapXmlHelper::AddNode(XMLElement* parent, const std::string& path, uint64_t value)
{
    return CXmlHelper::AddNode(parent, Translated(path), value);
}

// ---------------------------------------------------------------------------------------------
// SetText

bool CSoapXmlHelper::SetText(const std::string& path, const std::string& text, bool cdata)
{
    // The text goes on as given, so a prefix inside it must already be the one the document uses.
    return CXmlHelper::SetText(Translated(path), text, cdata);
}

bool CSoapXmlHelper::SetText(XMLElement* parent, const std::string& path, const std::string& text,
                             bool cdata)
{
    return CXmlHelper::SetText(parent, Translated(path), text, cdata);
}

// Null is refused before any std::string is made from it, since constructing one from a null
// pointer is undefined behaviour.
bool CSoapXmlHelper::SetText(XMLElement* parent, const char* path, const char* text)
{
    if (path == nullptr || text == nullptr) return false;
    return CXmlHelper::SetText(parent, Translated(path), std::string(text), false);
}

// Without this overload a C string would convert to std::string on the way into the string form,
// before null could be tested.
bool CSoapXmlHelper::SetText(XMLElement* parent, const std::string& path, const char* text)
{
    if (text == nullptr) return false;
    return CXmlHelper::SetText(parent, Translated(path), std::string(text), false);
}

bool CSoapXmlHelper::SetText(const std::string& path, const GUID& value)
{
    return CXmlHelper::SetText(Translated(path), value);
}

bool CSoapXmlHelper::SetText(const std::string& path, unsigned int value)
{
    return CXmlHelper::SetText(Translated(path), value);
}

bool CSoapXmlHelper::SetText(const std::string& path, int value)
{
    return CXmlHelper::SetText(Translated(path), value);
}

bool CSoapXmlHelper::SetText(const std::string& path, uint64_t value)
{
    return CXmlHelper::SetText(Translated(path), value);
}

bool CSoapXmlHelper::SetText(XMLElement* parent, const std::string& path, const GUID& value)
{
    return CXmlHelper::SetText(parent, Translated(path), value);
}

bool CSoapXmlHelper::SetText(XMLElement* parent, const std::string& path, unsigned int value)
{
    return CXmlHelper::SetText(parent, Translated(path), value);
}

bool CSoapXmlHelper::SetText(XMLElement* parent, const std::string& path, int value)
{
    return CXmlHelper::SetText(parent, Translated(path), value);
}

bool CSoapXmlHelper::SetText(XMLElement* parent, const std::string& path, uint64_t value)
{
    return CXmlHelper::SetText(parent, Translated(path), value);
}

// Translated takes a std::string, so the null test has to come before the implicit conversion of
// path.
bool CSoapXmlHelper::SetText(XMLElement* parent, const char* path, unsigned int value)
{
    if (path == nullptr) return false;
    return CXmlHelper::SetText(parent, Translated(path), value);
}

bool CSoapXmlHelper::SetText(XMLElement* parent, const char* path, int value)
{
    if (path == nullptr) return false;
    return CXmlHelper::SetText(parent, Translated(path), value);
}

bool CSoapXmlHelper::SetText(XMLElement* parent, const char* path, uint64_t value)
{
    if (path == nullptr) return false;
    return CXmlHelper::SetText(parent, Translated(path), value);
}

// ---------------------------------------------------------------------------------------------
// GetText, GetName

bool CSoapXmlHelper::GetText(XMLElement* elem, std::string& out)
{
    // The text is translated only on success; after a failure, out holds whatever the base left in
    // it.
    const bool ok = CXmlHelper::GetText(elem, out);
    if (ok) TranslateTextResult(out);
    return ok;
}

// Translates in both directions: the path into document prefixes, the text found back into
// canonical ones. With "tt" mapped to "sch", a text "sch:Name" is read as "tt:Name".
bool CSoapXmlHelper::GetText(const std::string& path, std::string& out)
{
    const bool ok = CXmlHelper::GetText(Translated(path), out);
    if (ok) TranslateTextResult(out);
    return ok;
}

bool CSoapXmlHelper::GetText(XMLElement* parent, const std::string& path, std::string& out)
{
    const bool ok = CXmlHelper::GetText(parent, Translated(path), out);
    if (ok) TranslateTextResult(out);
    return ok;
}

// A GUID or a number carries no prefix, so this form and the numeric ones translate the path only.
bool CSoapXmlHelper::GetText(const std::string& path, GUID& out)
{
    return CXmlHelper::GetText(Translated(path), out);
}

bool CSoapXmlHelper::GetText(const std::string& path, unsigned int& out)
{
    return CXmlHelper::GetText(Translated(path), out);
}

bool CSoapXmlHelper::GetText(const std::string& path, int& out)
{
    return CXmlHelper::GetText(Translated(path), out);
}

bool CSoapXmlHelper::GetText(const std::string& path, uint64_t& out)
{
    return CXmlHelper::GetText(Translated(path), out);
}

bool CSoapXmlHelper::GetText(XMLElement* parent, const std::string& path, GUID& out)
{
    return CXmlHelper::GetText(parent, Translated(path), out);
}

bool CSoapXmlHelper::GetText(XMLElement* parent, const std::string& path, unsigned int& out)
{
    return CXmlHelper::GetText(parent, Translated(path), out);
}

bool CSoapXmlHelper::GetText(XMLElement* parent, const std::string& path, int& out)
{
    return CXmlHelper::GetText(parent, Translated(path), out);
}

bool CSoapXmlHelper::GetText(XMLElement* parent, const std::string& path, uint64_t& out)
{
    return CXmlHelper::GetText(parent, Translated(path), out);
}

bool CSoapXmlHelper::GetName(XMLElement* elem, std::string& out)
{
    if (!CXmlHelper::GetName(elem, out)) return false;
    if (out.find(':') == std::string::npos) {
        // An unprefixed name is in the root's default namespace, if it declares one.
        for (const auto& entry : m_NsPrefixMap) {
            // Undoes the bare name that TranslatePath makes: with "tds" mapped to the empty
            // prefix, "GetUsers" comes back as "tds:GetUsers".
            if (entry.second.empty()) {
                out = entry.first + ":" + out;
                return true;
            }
        }
        // No canonical prefix stands for the default namespace, so the bare name is the answer,
        // and still a success.
        return true;
    }
    TranslateResult(out);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Navigation

XMLElement* CSoapXmlHelper::FindElement(const std::string& path)
{
    return CXmlHelper::FindElement(Translated(path));
}

XMLElement* CSoapXmlHelper::FindElement(XMLElement* parent, const std::string& path)
{
    return CXmlHelper::FindElement(parent, Translated(path));
}

// A name is a path of one step, so Translated serves here too; an empty name stays empty.
XMLElement* CSoapXmlHelper::NextSiblingElement(XMLElement* elem, const std::string& name)
{
    return CXmlHelper::NextSiblingElement(elem, Translated(name));
}

// ---------------------------------------------------------------------------------------------
// Attributes

bool CSoapXmlHelper::GetAttribute(const std::string& path, const std::string& name,
                                  std::string& out)
{
    // Only the path is translated. The attribute name and the string read keep the document's
    // prefixes, unlike the results of GetText and GetName.
    return CXmlHelper::GetAttribute(Translated(path), name, out);
}

bool CSoapXmlHelper::GetAttribute(const std::string& path, const std::string& name, GUID& out)
{
    return CXmlHelper::GetAttribute(Translated(path), name, out);
}

bool CSoapXmlHelper::GetAttribute(const std::string& path, const std::string& name,
                                  unsigned int& out)
{
    return CXmlHelper::GetAttribute(Translated(path), name, out);
}

bool CSoapXmlHelper::GetAttribute(const std::string& path, const std::string& name, int& out)
{
    return CXmlHelper::GetAttribute(Translated(path), name, out);
}

bool CSoapXmlHelper::GetAttribute(const std::string& path, const std::string& name,
                                  uint64_t& out)
{
    return CXmlHelper::GetAttribute(Translated(path), name, out);
}

// Name and value are passed on as given, so a prefix in either must be the document's own.
bool CSoapXmlHelper::SetAttribute(const std::string& path, const std::string& name,
                                  const std::string& value)
{
    return CXmlHelper::SetAttribute(Translated(path), name, value);
}

bool CSoapXmlHelper::SetAttribute(const std::string& path, const std::string& name,
                                  const GUID& value)
{
    return CXmlHelper::SetAttribute(Translated(path), name, value);
}

bool CSoapXmlHelper::SetAttribute(const std::string& path, const std::string& name,
                                  unsigned int value)
{
    return CXmlHelper::SetAttribute(Translated(path), name, value);
}

bool CSoapXmlHelper::SetAttribute(const std::string& path, const std::string& name, int value)
{
    return CXmlHelper::SetAttribute(Translated(path), name, value);
}

bool CSoapXmlHelper::SetAttribute(const std::string& path, const std::string& name,
                                  uint64_t value)
{
    return CXmlHelper::SetAttribute(Translated(path), name, value);
}

// The names and values in out are left in the document's own prefixes. NormalizeNsPrefix uses the
// base's element form instead, which needs no mapping.
bool CSoapXmlHelper::GetAttributes(const std::string& path, std::map<std::string, std::string>& out)
{
    return CXmlHelper::GetAttributes(Translated(path), out);
}

// The child name goes to the base as given, so a prefixed one has to be in the document's form,
// while path is canonical.
int CSoapXmlHelper::CountChildElements(const std::string& path, const std::string& name)
{
    return CXmlHelper::CountChildElements(Translated(path), name);
}

// ---------------------------------------------------------------------------------------------
// Removing; fragments

void CSoapXmlHelper::DeleteAttribute(const std::string& path, const std::string& name)
{
    CXmlHelper::DeleteAttribute(Translated(path), name);
}

// The removals return nothing; a caller that must know whether the element exists can ask
// FindElement first with the same canonical path.
void CSoapXmlHelper::DeleteChildren(const std::string& path)
{
    CXmlHelper::DeleteChildren(Translated(path));
}

void CSoapXmlHelper::DeleteElement(const std::string& path)
{
    CXmlHelper::DeleteElement(Translated(path));
}

// A call with two strings ends here rather than in the base, so false says nothing about whether
// the path exists.
bool CSoapXmlHelper::AppendXml(const std::string&, const std::string&)
{
    return false;
}

// Since out keeps its earlier content, the result has to be tested before out is used.
bool CSoapXmlHelper::InnerXml(const std::string&, std::string& )
{
    return false;
}

bool CSoapXmlHelper::OuterXml(const std::string&, std::string&)
{
    return false;
}
