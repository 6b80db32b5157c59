// XML document helper over tinyxml2.
#include "xmlhelper.h"

#include <cstdio>
#include <cstring>

using tinyxml2::XMLDeclaration;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;
using tinyxml2::XMLText;

namespace {

// A CDATA text; one holding "]]>" is cut after each "]]", so that the "]]>" spans two sections
// ("a]]>b" prints as <![CDATA[a]]]]><![CDATA[>b]]>) and no text can end its section early and
// put markup into the document.
void PushCData(tinyxml2::XMLPrinter& printer, const char* text)
{
    // The text must not be null; both callers check that first.
    if (std::strstr(text, "]]>") == nullptr) {
        printer.PushText(text, true);
        return;
    }
    std::string piece;
    const char* end;
    while ((end = std::strstr(text, "]]>")) != nullptr) {
        // The piece takes the "]]" and the rest starts at ">", so the same match is not found
        // again. "]]>]]>" becomes "]]", ">]]" and ">".
        piece.assign(text, end + 2);
        printer.PushText(piece.c_str(), true);
        text = end + 2;
    }
    printer.PushText(text, true);
}

// tinyxml2's printer with CDATA texts printed by PushCData.
class CXmlOutPrinter : public tinyxml2::XMLPrinter {
public:
    // With no file, the printer collects its output in memory, where CStr can read it.
    explicit CXmlOutPrinter(FILE* file = nullptr) : tinyxml2::XMLPrinter(file, false, 0) {}

    // Accept calls this for text nodes. Ordinary text goes to the base class, which escapes it;
    // CDATA is written unescaped, so it needs the split instead.
    bool Visit(const XMLText& text) override
    {
        if (!text.CData() || text.Value() == nullptr) {
            return tinyxml2::XMLPrinter::Visit(text);
        }
        PushCData(*this, text.Value());
        return true;
    }
};

void PrintNode(const XMLNode& node, std::string& out)
{
    CXmlOutPrinter printer;
    node.Accept(&printer);
    // CStrSize counts the terminating null, hence the - 1. The text is copied because the buffer
    // goes away with the printer.
    out.assign(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

// tinyxml2's name character rules, with the ASCII letters, digits and marks that they always
// accept answered without the C library's (locale-dependent) isalpha.
bool IsNameStart(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':') {
        return true;
    }
    return tinyxml2::XMLUtil::IsNameStartChar(c);
}

bool IsNamePart(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == ':' || c == '-' || c == '.') {
        return true;
    }
    return tinyxml2::XMLUtil::IsNameChar(c);
}

// A name that tinyxml2's parser reads back as one name.
bool IsXmlName(const char* name, size_t length)
{
    // The length is tested first, so an empty name is not read. "a-1" passes; "1a" and "a b" do
    // not, which keeps a name from adding attributes or tags to the output.
    if (length == 0 || !IsNameStart(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    for (size_t i = 1; i < length; ++i) {
        if (!IsNamePart(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

// Checks the full size of the string, so a name with an embedded null is refused rather than cut
// short by a later c_str().
bool IsXmlName(const std::string& name)
{
    return IsXmlName(name.data(), name.size());
}

}  // namespace

CXmlHelper::CXmlHelper() : m_Document(true, tinyxml2::PRESERVE_WHITESPACE)
{
    EnsureDeclaration();
}

// The parse result is not reported here, and the document gets its declaration either way.
CXmlHelper::CXmlHelper(const std::string& xml) : m_Document(true, tinyxml2::PRESERVE_WHITESPACE)
{
    m_Document.Parse(xml.data(), xml.size());
    EnsureDeclaration();
}

CXmlHelper::CXmlHelper(const char* buffer, unsigned int length)
    : m_Document(true, tinyxml2::PRESERVE_WHITESPACE)
{
    // A null buffer with length 0 leaves the document entirely empty, without a declaration. A
    // null buffer with any other length skips parsing but still gets one.
    if (buffer == nullptr && length == 0) {
        return;
    }
    if (buffer != nullptr) {
        m_Document.Parse(buffer, length);
    }
    EnsureDeclaration();
}

CXmlHelper::~CXmlHelper() = default;

void CXmlHelper::EnsureDeclaration()
{
    // Only the first child is examined, so calling this again on a document that starts with a
    // declaration changes nothing.
    XMLNode* first = m_Document.FirstChild();
    if (first == nullptr || first->ToDeclaration() == nullptr) {
        m_Document.InsertFirstChild(m_Document.NewDeclaration());
    }
}

// Replaces the whole content, so element pointers obtained earlier must not be used afterwards.
// Unlike LoadFile and the constructors, it does not add a missing declaration.
bool CXmlHelper::Parse(const std::string& xml)
{
    return m_Document.Parse(xml.data(), xml.size()) == tinyxml2::XML_SUCCESS;
}

bool CXmlHelper::LoadFile(const std::string& file)
{
    // The name is kept even when loading fails, so a later SaveFile with an empty name writes to
    // this path.
    m_FileName = file;
    if (m_Document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) {
        m_Document.Clear();
        return false;
    }
    EnsureDeclaration();
    return true;
}

bool CXmlHelper::SaveFile(const std::string& file)
{
    // An empty argument falls back on the name last given to LoadFile. A name passed here is used
    // once and not remembered.
    const std::string& name = file.empty() ? m_FileName : file;
    if (name.empty()) {
        return false;
    }
    std::string text;
    // The text is built before the file is opened, because opening with "wb" empties an existing
    // file at once.
    PrintNode(m_Document, text);
    FILE* fp = std::fopen(name.c_str(), "wb");
    if (fp == nullptr) {
        return false;
    }
    // Unlike tinyxml2's own SaveFile, a short write or a failed close is a failure.
    bool ok = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    // fclose stands on the left of && so that it runs even after a short write; the other way
    // round, the file would stay open.
    ok = (std::fclose(fp) == 0) && ok;
    return ok;
}

const std::string& CXmlHelper::ToString()
{
    // The returned reference is to a member that the next call overwrites, so a caller who needs
    // both texts must copy the first.
    PrintNode(m_Document, m_XmlText);
    return m_XmlText;
}

void CXmlHelper::SetExtra(const std::string& text)
{
    m_Extra = text;
}

std::string CXmlHelper::GetExtra() const
{
    return m_Extra;
}

// ---------------------------------------------------------------------------------------------
// Navigation

XMLElement* CXmlHelper::FindElementByPath(const std::string& path, XMLElement* start)
{
    // Walks down from start, or from the root when start is null, taking the first child that
    // matches each part. It does not go back to try a later sibling with the same name.
    XMLElement* cur = (start != nullptr) ? start : m_Document.RootElement();
    if (cur == nullptr) {
        return nullptr;
    }
    if (path == cur->Name()) {
        return cur;
    }
    std::vector<std::string> parts;
    Split(path, "/", parts);
    for (const std::string& part : parts) {
        if (cur == nullptr) {
            break;
        }
        // A part that names the current element stays on it, so "root/item" and "item" find the
        // same element from the root.
        if (part == cur->Name()) {
            continue;
        }
        cur = cur->FirstChildElement(part.c_str());
    }
    return cur;
}

XMLElement* CXmlHelper::FindElement(const std::string& path)
{
    return FindElementByPath(path, nullptr);
}

// A null parent does not fail: the search then begins at the root. The SetText, GetText and
// IsCData overloads that take a parent inherit this.
XMLElement* CXmlHelper::FindElement(XMLElement* parent, const std::string& path)
{
    return FindElementByPath(path, parent);
}

XMLElement* CXmlHelper::GetRootElement()
{
    return m_Document.RootElement();
}

XMLElement* CXmlHelper::FirstChildElement(XMLElement* elem)
{
    return (elem != nullptr) ? elem->FirstChildElement() : nullptr;
}

XMLElement* CXmlHelper::NextSiblingElement(XMLElement* elem)
{
    return (elem != nullptr) ? elem->NextSiblingElement() : nullptr;
}

XMLElement* CXmlHelper::NextSiblingElement(XMLElement* elem, const std::string& name)
{
    return (elem != nullptr) ? elem->NextSiblingElement(name.c_str()) : nullptr;
}

bool CXmlHelper::GetName(XMLElement* elem, std::string& out)
{
    out.clear();
    if (elem == nullptr) {
        return false;
    }
    out = elem->Name();
    return true;
}

// Counts direct children only, not deeper ones; an empty name matches every child element.
int CXmlHelper::CountChildElements(XMLElement* elem, const std::string& name)
{
    if (elem == nullptr) {
        return 0;
    }
    int count = 0;
    for (XMLElement* child = elem->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        if (name.empty() || name == child->Name()) {
            ++count;
        }
    }
    return count;
}

int CXmlHelper::CountChildElements(const std::string& path, const std::string& name)
{
    return CountChildElements(FindElement(path), name);
}

// Appends to out without clearing it. A run of delimiters counts as one and a trailing one adds
// nothing, so "a//b/" gives "a" and "b". A leading delimiter gives an empty first part, and an
// empty text gives one empty part, so at least one part is added in every case.
void CXmlHelper::Split(const std::string& text, const std::string& delimiters,
                       std::vector<std::string>& out)
{
    size_t pos = 0;
    for (;;) {
        const size_t delim = text.find_first_of(delimiters, pos);
        if (delim == std::string::npos) {
            out.push_back(text.substr(pos));
            return;
        }
        out.push_back(text.substr(pos, delim - pos));
        pos = text.find_first_not_of(delimiters, delim);
        if (pos == std::string::npos) {
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Building

XMLElement* CXmlHelper::CreateNodePath(const std::string& path, const std::string& text,
                                       XMLNode* parent, bool cdata)
{
    // Builds a new chain of elements and does not reuse existing ones: adding "a/b" twice gives
    // two "a" elements. Every name is checked before any node is created, so a bad path leaves the
    // document as it was.
    std::vector<std::string> parts;
    Split(path, "/", parts);
    for (const std::string& part : parts) {
        if (!IsXmlName(part)) {
            return nullptr;
        }
    }
    // tinyxml2 links a node only into the document that created it, so new nodes must come from
    // the parent's own document.
    XMLDocument* doc = (parent != nullptr) ? parent->GetDocument() : &m_Document;
    XMLElement* first = doc->NewElement(parts[0].c_str());
    XMLElement* leaf = first;
    for (size_t i = 1; i < parts.size(); ++i) {
        XMLElement* next = doc->NewElement(parts[i].c_str());
        leaf->InsertEndChild(next);
        leaf = next;
    }
    // A text node is added even for an empty text, so GetText and SetText later find one there.
    XMLText* node = doc->NewText(text.c_str());
    node->SetCData(cdata);
    leaf->InsertFirstChild(node);
    // The chain is attached last, at the end of the parent's children. With a null parent it stays
    // unlinked, though m_Document still owns it. The deepest element is returned, not the top one.
    if (parent != nullptr) {
        parent->InsertEndChild(first);
    }
    return leaf;
}

XMLElement* CXmlHelper::AddNodeToRoot(const std::string& path, const std::string& text, bool cdata)
{
    XMLElement* root = m_Document.RootElement();
    // In a document without a root, the first element of the path becomes the root.
    XMLNode* parent = (root != nullptr) ? static_cast<XMLNode*>(root) : &m_Document;
    return CreateNodePath(path, text, parent, cdata);
}

XMLElement* CXmlHelper::AddNodeToParent(XMLElement* parent, const std::string& path,
                                        const std::string& text, bool cdata)
{
    // Refused here because CreateNodePath takes a null parent to mean an unlinked chain, which
    // would look like success.
    if (parent == nullptr) {
        return nullptr;
    }
    return CreateNodePath(path, text, parent, cdata);
}

XMLElement* CXmlHelper::AddNode(const std::string& path, const std::string& text, bool cdata)
{
    return AddNodeToRoot(path, text, cdata);
}

XMLElement* CXmlHelper::AddNode(XMLElement* parent, const std::string& path, const std::string& text,
                                bool cdata)
{
    return AddNodeToParent(parent, path, text, cdata);
}

bool CXmlHelper::AppendXml(XMLElement* elem, const std::string& xml)
{
    if (elem == nullptr) {
        return false;
    }
    // Parsing into a separate document leaves elem unchanged when the text is malformed. The text
    // may hold several top-level nodes; each is added in order after the existing children.
    XMLDocument fragment(true, tinyxml2::PRESERVE_WHITESPACE);
    if (fragment.Parse(xml.c_str()) != tinyxml2::XML_SUCCESS) {
        return false;
    }
    XMLDocument* doc = elem->GetDocument();
    for (const XMLNode* node = fragment.FirstChild(); node != nullptr; node = node->NextSibling()) {
        // A declaration is only allowed at the start of a document.
        if (node->ToDeclaration() != nullptr) {
            continue;
        }
        // The fragment is destroyed on return, so elem gets deep copies created by its own
        // document, not the fragment's nodes.
        elem->InsertEndChild(node->DeepClone(doc));
    }
    return true;
}

bool CXmlHelper::AppendXml(const std::string& path, const std::string& xml)
{
    return AppendXml(FindElement(path), xml);
}

// Appends copies of src's children to dst and keeps what dst already holds. dst must not be src or
// lie inside it, since the loop would go on meeting the copies it appends.
bool CXmlHelper::DeepCopyChildren(XMLNode* dst, const XMLNode* src)
{
    if (dst == nullptr || src == nullptr) {
        return false;
    }
    XMLDocument* doc = dst->GetDocument();
    for (const XMLNode* child = src->FirstChild(); child != nullptr; child = child->NextSibling()) {
        // ShallowClone copies a node with its attributes but without its children; the recursive
        // call below adds those.
        XMLNode* clone = child->ShallowClone(doc);
        dst->InsertEndChild(clone);
        DeepCopyChildren(clone, child);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Text

bool CXmlHelper::SetText(XMLElement* elem, const char* text, bool cdata)
{
    if (elem == nullptr || text == nullptr) {
        return false;
    }
    XMLNode* first = elem->FirstChild();
    XMLText* node = (first != nullptr) ? first->ToText() : nullptr;
    if (node == nullptr) {
        // No child, or a first child that is not text (an element, a comment, ...): the new
        // text goes first, the other children stay.
        node = elem->GetDocument()->NewText(text);
        node->SetCData(cdata);
        elem->InsertFirstChild(node);
        return true;
    }
    // The existing node is reused, so its kind must be set too: plain text can turn into CDATA and
    // back.
    node->SetCData(cdata);
    node->SetValue(text);
    // Text and CDATA nodes right after it belong to the same text (a parsed "]]>" split).
    XMLNode* next = node->NextSibling();
    while (next != nullptr && next->ToText() != nullptr) {
        // The following sibling is read before the deletion, which frees the node that leads to
        // it.
        XMLNode* after = next->NextSibling();
        elem->DeleteChild(next);
        next = after;
    }
    return true;
}

bool CXmlHelper::SetText(XMLElement* elem, const std::string& text, bool cdata)
{
    return SetText(elem, text.c_str(), cdata);
}

bool CXmlHelper::SetText(const std::string& path, const std::string& text, bool cdata)
{
    XMLElement* elem = FindElement(path);
    return (elem != nullptr) && SetText(elem, text.c_str(), cdata);
}

bool CXmlHelper::SetText(XMLElement* parent, const std::string& path, const std::string& text,
                         bool cdata)
{
    XMLElement* elem = FindElement(parent, path);
    return (elem != nullptr) && SetText(elem, text.c_str(), cdata);
}

bool CXmlHelper::SetText(XMLElement* parent, const char* path, const char* text)
{
    // Both are tested before the strings are built, because constructing a std::string from a null
    // pointer is undefined.
    if (path == nullptr || text == nullptr) {
        return false;
    }
    return SetText(parent, std::string(path), std::string(text), false);
}

bool CXmlHelper::SetText(XMLElement* parent, const std::string& path, const char* text)
{
    if (text == nullptr) {
        return false;
    }
    return SetText(parent, path, std::string(text), false);
}

// Skips leading comments, then reads text until the first node of another kind. Children comment,
// "ab", CDATA "c", element, "d" give "abc". An element without text gives true and an empty
// string; false means there is no element.
bool CXmlHelper::GetText(XMLElement* elem, std::string& out)
{
    out.clear();
    if (elem == nullptr) {
        return false;
    }
    const XMLNode* node = elem->FirstChild();
    while (node != nullptr && node->ToComment() != nullptr) {
        node = node->NextSibling();
    }
    // Joining neighbouring nodes restores a CDATA text that PushCData had to split: "a]]" and ">b"
    // read back as "a]]>b".
    for (; node != nullptr && node->ToText() != nullptr; node = node->NextSibling()) {
        out += node->Value();
    }
    return true;
}

bool CXmlHelper::GetText(const std::string& path, std::string& out)
{
    out.clear();
    XMLElement* elem = FindElement(path);
    return (elem != nullptr) && GetText(elem, out);
}

bool CXmlHelper::GetText(XMLElement* parent, const std::string& path, std::string& out)
{
    out.clear();
    XMLElement* elem = FindElement(parent, path);
    return (elem != nullptr) && GetText(elem, out);
}

bool CXmlHelper::IsCData(XMLElement* parent, const std::string& path)
{
    XMLElement* elem = FindElement(parent, path);
    // Only the very first child decides, so a CDATA text behind a comment gives false here,
    // although GetText would read it.
    if (elem == nullptr || elem->FirstChild() == nullptr) {
        return false;
    }
    const XMLText* text = elem->FirstChild()->ToText();
    return (text != nullptr) && text->CData();
}

// ---------------------------------------------------------------------------------------------
// Attributes

bool CXmlHelper::GetAttribute(XMLElement* elem, const std::string& name, std::string& out)
{
    out.clear();
    if (elem == nullptr) {
        return false;
    }
    const char* value = elem->Attribute(name.c_str());
    // A missing attribute gives false, while one that is present but empty gives true with an
    // empty string.
    if (value == nullptr) {
        return false;
    }
    out = value;
    return true;
}

bool CXmlHelper::GetAttribute(const std::string& path, const std::string& name, std::string& out)
{
    return GetAttribute(FindElement(path), name, out);
}

bool CXmlHelper::GetAttributes(XMLElement* elem, std::map<std::string, std::string>& out)
{
    out.clear();
    if (elem == nullptr) {
        return false;
    }
    for (const tinyxml2::XMLAttribute* attr = elem->FirstAttribute(); attr != nullptr;
         attr = attr->Next()) {
        // The map orders attributes by name, so their order in the document is lost.
        out[attr->Name()] = attr->Value();
    }
    return true;
}

bool CXmlHelper::GetAttributes(const std::string& path, std::map<std::string, std::string>& out)
{
    return GetAttributes(FindElement(path), out);
}

bool CXmlHelper::SetAttribute(XMLElement* elem, const std::string& name, const std::string& value)
{
    // Only the name is checked, because the printer writes names as they are but escapes values.
    if (elem == nullptr || !IsXmlName(name)) {
        return false;
    }
    elem->SetAttribute(name.c_str(), value.c_str());
    return true;
}

bool CXmlHelper::SetAttribute(const std::string& path, const std::string& name,
                              const std::string& value)
{
    return SetAttribute(FindElement(path), name, value);
}

// ---------------------------------------------------------------------------------------------
// Removing and printing parts

void CXmlHelper::DeleteAttribute(XMLElement* elem, const std::string& name)
{
    if (elem != nullptr) {
        elem->DeleteAttribute(name.c_str());
    }
}

void CXmlHelper::DeleteAttribute(const std::string& path, const std::string& name)
{
    DeleteAttribute(FindElement(path), name);
}

void CXmlHelper::DeleteChildren(XMLElement* elem)
{
    if (elem != nullptr) {
        // Removes texts and comments as well as elements; the attributes stay.
        elem->DeleteChildren();
    }
}

void CXmlHelper::DeleteChildren(const std::string& path)
{
    DeleteChildren(FindElement(path));
}

void CXmlHelper::DeleteElement(XMLElement* elem)
{
    if (elem != nullptr) {
        // Frees the element with everything below it, so pointers to it or to its descendants are
        // invalid afterwards. Going through the document works for the root as well as for nested
        // elements.
        elem->GetDocument()->DeleteNode(elem);
    }
}

void CXmlHelper::DeleteElement(const std::string& path)
{
    DeleteElement(FindElement(path));
}

bool CXmlHelper::InnerXml(XMLElement* elem, std::string& out)
{
    out.clear();
    if (elem == nullptr) {
        return false;
    }
    // The children become top-level nodes of a temporary document, so the element's own tags are
    // not printed. No declaration is added to it, so none appears in the result, and the source
    // stays unchanged.
    XMLDocument part(true, tinyxml2::PRESERVE_WHITESPACE);
    DeepCopyChildren(&part, elem);
    PrintNode(part, out);
    return true;
}

bool CXmlHelper::InnerXml(const std::string& path, std::string& out)
{
    return InnerXml(FindElement(path), out);
}

bool CXmlHelper::OuterXml(XMLElement* elem, std::string& out)
{
    out.clear();
    if (elem == nullptr) {
        return false;
    }
    XMLDocument part(true, tinyxml2::PRESERVE_WHITESPACE);
    // The shallow clone brings the element's tag and attributes; its content is then copied
    // beneath it.
    XMLNode* clone = elem->ShallowClone(&part);
    part.InsertEndChild(clone);
    DeepCopyChildren(clone, elem);
    PrintNode(part, out);
    return true;
}

bool CXmlHelper::OuterXml(const std::string& path, std::string& out)
{
    return OuterXml(FindElement(path), out);
}

// ---------------------------------------------------------------------------------------------
// CXmlWriter

namespace {
// What a new XMLDocument's declaration holds.
const char kDefaultDeclaration[] = "xml version=\"1.0\" encoding=\"UTF-8\"";
}  // namespace

// The same printer settings as PrintNode; the calls below are the ones tinyxml2's Accept makes
// for a document's declaration, elements, attributes and texts.
CXmlWriter::CXmlWriter() : m_Printer(nullptr, false, 0)
{
    m_Printer.PushDeclaration(kDefaultDeclaration);
}

CXmlWriter::~CXmlWriter() = default;

// Errors are sticky: after this the building calls return at once and ToString gives an empty
// text, so a caller can make a whole series of calls and check only the result.
void CXmlWriter::Spoil()
{
    m_Ok = false;
}

void CXmlWriter::OpenElement(const char* name)
{
    if (!m_Ok) {
        return;
    }
    // The null test must come before strlen. Opening also fails once ToString has finished the
    // text, or when the first root is closed, as a document has one root.
    if (m_Done || name == nullptr || !IsXmlName(name, std::strlen(name)) ||
        (m_Open == 0 && m_RootDone)) {
        Spoil();
        return;
    }
    m_Printer.OpenElement(name, false);
    ++m_Open;
    // The list holds the names used in the newest start tag only, so each element may use the same
    // attribute names again.
    m_Attributes.clear();
    m_AttributesAllowed = true;
}

void CXmlWriter::AddAttribute(const char* name, const char* value)
{
    if (!m_Ok) {
        return;
    }
    // Attributes fit only while the start tag is still open, that is after OpenElement and before
    // any text or closing tag. Once a child has been opened and closed, its parent can take no
    // more.
    if (!m_AttributesAllowed || name == nullptr || !IsXmlName(name, std::strlen(name))) {
        Spoil();
        return;
    }
    // XML forbids a repeated attribute name in one tag, and the printer writes each attribute as
    // it comes, so repeats must be caught here.
    for (const std::string& seen : m_Attributes) {
        if (seen == name) {
            Spoil();
            return;
        }
    }
    m_Attributes.emplace_back(name);
    m_Printer.PushAttribute(name, value != nullptr ? value : "");
}

void CXmlWriter::AddText(const char* text, bool cdata)
{
    // A null text is skipped without an error and leaves the start tag open for attributes; an
    // empty string closes it to them.
    if (!m_Ok || text == nullptr) {
        return;
    }
    if (m_Open == 0 || m_Done) {
        Spoil();
        return;
    }
    m_AttributesAllowed = false;
    if (cdata) {
        // The same splitting as in CXmlOutPrinter, so "]]>" comes out alike from both ways of
        // writing.
        PushCData(m_Printer, text);
    } else {
        m_Printer.PushText(text, false);
    }
}

void CXmlWriter::CloseElement()
{
    if (!m_Ok) {
        return;
    }
    if (m_Open == 0 || m_Done) {
        Spoil();
        return;
    }
    m_Printer.CloseElement(false);
    m_AttributesAllowed = false;
    // With two elements open, the first close takes m_Open to 1 and the second to 0, which marks
    // the root as finished and bars another.
    if (--m_Open == 0) {
        m_RootDone = true;
    }
}

// A null text gives an element without content. When OpenElement refuses the name, the two calls
// after it do nothing, so an enclosing element is not closed by mistake.
void CXmlWriter::AddElement(const char* name, const char* text, bool cdata)
{
    OpenElement(name);
    AddText(text, cdata);
    CloseElement();
}

const std::string& CXmlWriter::ToString()
{
    if (m_Ok && !m_Done) {
        // Elements still open are closed for the caller. m_Done may be set only after this loop,
        // because CloseElement treats a call on a finished text as an error.
        while (m_Open > 0) {
            CloseElement();
        }
        m_Text.assign(m_Printer.CStr(), static_cast<size_t>(m_Printer.CStrSize() - 1));
        // Repeated calls return the same text. Opening or closing an element after this point
        // spoils the writer, and the next call then returns an empty text.
        m_Done = true;
    }
    if (!m_Ok) {
        m_Text.clear();
    }
    return m_Text;
}
