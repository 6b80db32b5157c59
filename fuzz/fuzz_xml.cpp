// Fuzz target of the XML helper's parse and readers, as the device answers and the host's
// documents use them: the document is parsed from the input's text, then every element is
// walked with the element, text, typed-text and attribute readers, the path readers follow the
// paths of the first elements' names, and the document is written out and parsed again (what
// the helper writes must read back).
//
// An input: the path depth (one byte), then the document text.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "textconvert.h"
#include "xmlhelper.h"

using fuzzsupport::Check;

namespace {

const int kMaxElements = 64;

void ReadElement(CXmlHelper& doc, tinyxml2::XMLElement* e)
{
    std::string s;
    doc.GetName(e, s);
    doc.GetText(e, s);
    unsigned int u = 0;
    doc.GetText(e, u);
    int i = 0;
    doc.GetText(e, i);
    int64_t i64 = 0;
    doc.GetText(e, i64);
    uint64_t u64 = 0;
    doc.GetText(e, u64);
    double d = 0;
    doc.GetText(e, d);
    GUID g;
    doc.GetText(e, g);
    std::map<std::string, std::string> attrs;
    doc.GetAttributes(e, attrs);
    for (const auto& a : attrs) {
        std::string v;
        Check(doc.GetAttribute(e, a.first, v), "a listed attribute reads");
        doc.GetAttribute(e, a.first, u);
        doc.GetAttribute(e, a.first, i);
        doc.GetAttribute(e, a.first, u64);
        doc.GetAttribute(e, a.first, g);
    }
    doc.CountChildElements(e);
    std::string inner;
    doc.InnerXml(e, inner);
}

// One root element and no text or second element beside it.
bool SingleRoot(CXmlHelper& doc)
{
    tinyxml2::XMLElement* root = doc.GetRootElement();
    if (root == nullptr || root->Parent() == nullptr) return false;
    int elements = 0;
    for (const tinyxml2::XMLNode* n = root->Parent()->FirstChild(); n != nullptr; n = n->NextSibling()) {
        if (n->ToText() != nullptr || n->ToUnknown() != nullptr) return false;
        if (n->ToElement() != nullptr) ++elements;
    }
    return elements == 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::IsolateOrStop();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const int depth = 1 + data[0] % 6;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    CXmlHelper doc;
    if (!doc.Parse(text)) {
        // The buffer form reads the same bytes.
        CXmlHelper fromBuffer(text.data(), static_cast<unsigned int>(text.size()));
        return 0;
    }
    // Every element, depth first (bounded).
    std::vector<tinyxml2::XMLElement*> todo;
    if (tinyxml2::XMLElement* root = doc.GetRootElement()) todo.push_back(root);
    std::string path;
    int seen = 0;
    while (!todo.empty() && seen++ < kMaxElements) {
        tinyxml2::XMLElement* e = todo.back();
        todo.pop_back();
        ReadElement(doc, e);
        for (tinyxml2::XMLElement* c = doc.FirstChildElement(e); c != nullptr; c = doc.NextSiblingElement(c))
            todo.push_back(c);
    }
    // A path of the first names down from the root, read by the path forms.
    // (A step named as the element it starts from stays there: such a path is read, not checked.)
    tinyxml2::XMLElement* e = doc.GetRootElement();
    bool plain = true;
    std::string last;
    for (int level = 0; e != nullptr && level < depth; ++level) {
        std::string name;
        doc.GetName(e, name);
        if (name == last) plain = false;
        path += (path.empty() ? "" : "/") + name;
        last = name;
        e = doc.FirstChildElement(e);
    }
    if (!path.empty()) {
        if (plain) Check(doc.FindElement(path) != nullptr, "the path of existing names finds an element");
        std::string s;
        doc.GetText(path, s);
        unsigned int u = 0;
        doc.GetText(path, u);
        std::map<std::string, std::string> attrs;
        doc.GetAttributes(path, attrs);
        doc.CountChildElements(path);
        doc.OuterXml(path, s);
    }
    // What the helper writes reads back. tinyxml2 is lenient: it takes a text without any
    // element (a lone end tag) as an empty document, and text beside the root element; those
    // are not expected to read back.
    const std::string out = doc.ToString();
    CXmlHelper again;
    if (SingleRoot(doc)) Check(again.Parse(out), "the written document parses again");
    return 0;
}
