// One XML document (tinyxml2) reached by "/"-separated element paths: parsing, building,
// element text and attributes, fragments and printing; and a writer that prints a document as
// it is written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "textconvert.h"  // GUID, FormatGuid, ParseGuid

// Path rule: from the start element (the root when none is given), each path part that equals
// the current element's name is skipped, any other part moves to the current element's first
// child element of that name. So "root/a/b" and "a/b" reach the same element from the root.
//
// Text written as CDATA may hold "]]>": it is printed as two adjacent CDATA sections, and the
// text readers join adjacent text and CDATA nodes, so such a text reads back unchanged.
class CXmlHelper {
public:
    CXmlHelper();                                        // the default declaration alone
    explicit CXmlHelper(const std::string& xml);         // parse errors leave the declaration alone
    CXmlHelper(const char* buffer, unsigned int length); // null and 0: an empty document
    ~CXmlHelper();

    CXmlHelper(const CXmlHelper&) = delete;
    CXmlHelper& operator=(const CXmlHelper&) = delete;

    // Parsing, files and printing.
    bool Parse(const std::string& xml);        // never adds a declaration; failure: empty document
    bool LoadFile(const std::string& file);    // success adds the declaration when missing
    bool SaveFile(const std::string& file);    // empty name: the file last loaded
    const std::string& ToString();             // valid until the next ToString
    void SetExtra(const std::string& text);
    std::string GetExtra() const;

    // Navigation.
    tinyxml2::XMLElement* FindElementByPath(const std::string& path, tinyxml2::XMLElement* start);
    tinyxml2::XMLElement* FindElement(const std::string& path);
    tinyxml2::XMLElement* FindElement(tinyxml2::XMLElement* parent, const std::string& path);
    tinyxml2::XMLElement* GetRootElement();
    tinyxml2::XMLElement* FirstChildElement(tinyxml2::XMLElement* elem);
    tinyxml2::XMLElement* NextSiblingElement(tinyxml2::XMLElement* elem);
    tinyxml2::XMLElement* NextSiblingElement(tinyxml2::XMLElement* elem, const std::string& name);
    bool GetName(tinyxml2::XMLElement* elem, std::string& out);
    int CountChildElements(tinyxml2::XMLElement* elem, const std::string& name = std::string());
    int CountChildElements(const std::string& path, const std::string& name = std::string());
    // Any character of `delimiters` separates; runs of delimiters collapse; appends to `out`.
    static void Split(const std::string& text, const std::string& delimiters,
                      std::vector<std::string>& out);

    // Building. Every element of the path is made anew; the leaf gets a text node holding
    // `text` (also when empty). A path with an empty or invalid name part builds nothing and
    // gives null. `parent` may be an element or a document; null leaves the chain unlinked.
    tinyxml2::XMLElement* CreateNodePath(const std::string& path, const std::string& text,
                                         tinyxml2::XMLNode* parent, bool cdata);
    tinyxml2::XMLElement* AddNodeToRoot(const std::string& path, const std::string& text, bool cdata);
    tinyxml2::XMLElement* AddNodeToParent(tinyxml2::XMLElement* parent, const std::string& path,
                                          const std::string& text, bool cdata);
    tinyxml2::XMLElement* AddNode(const std::string& path, const std::string& text, bool cdata = false);
    tinyxml2::XMLElement* AddNode(tinyxml2::XMLElement* parent, const std::string& path,
                                  const std::string& text, bool cdata = false);
    // Appends deep copies of the fragment's top-level nodes (declarations left out) to the end
    // of the element's children; a fragment that does not parse changes nothing.
    bool AppendXml(tinyxml2::XMLElement* elem, const std::string& xml);
    bool AppendXml(const std::string& path, const std::string& xml);
    static bool DeepCopyChildren(tinyxml2::XMLNode* dst, const tinyxml2::XMLNode* src);

    // Text. The element's text is its first child when that is a text or CDATA node (readers
    // skip leading comments) together with the text and CDATA nodes that directly follow it.
    // Writing replaces that text, or inserts a text node first when the first child is none.
    bool SetText(tinyxml2::XMLElement* elem, const char* text, bool cdata = false);
    bool SetText(tinyxml2::XMLElement* elem, const std::string& text, bool cdata = false);
    bool SetText(const std::string& path, const std::string& text, bool cdata = false);
    bool SetText(tinyxml2::XMLElement* parent, const std::string& path, const std::string& text,
                 bool cdata = false);
    // (parent, path, text) with a literal text: without these the text would bind to `cdata`.
    bool SetText(tinyxml2::XMLElement* parent, const char* path, const char* text);
    bool SetText(tinyxml2::XMLElement* parent, const std::string& path, const char* text);
    bool GetText(tinyxml2::XMLElement* elem, std::string& out);
    bool GetText(const std::string& path, std::string& out);
    bool GetText(tinyxml2::XMLElement* parent, const std::string& path, std::string& out);
    bool IsCData(tinyxml2::XMLElement* parent, const std::string& path);

    // Attributes. Setting an attribute whose name is not a valid XML name fails.
    bool GetAttribute(tinyxml2::XMLElement* elem, const std::string& name, std::string& out);
    bool GetAttribute(const std::string& path, const std::string& name, std::string& out);
    bool GetAttributes(tinyxml2::XMLElement* elem, std::map<std::string, std::string>& out);
    bool GetAttributes(const std::string& path, std::map<std::string, std::string>& out);
    bool SetAttribute(tinyxml2::XMLElement* elem, const std::string& name, const std::string& value);
    bool SetAttribute(const std::string& path, const std::string& name, const std::string& value);

    // Removing and printing parts.
    void DeleteAttribute(tinyxml2::XMLElement* elem, const std::string& name);
    void DeleteAttribute(const std::string& path, const std::string& name);
    void DeleteChildren(tinyxml2::XMLElement* elem);
    void DeleteChildren(const std::string& path);
    void DeleteElement(tinyxml2::XMLElement* elem);
    void DeleteElement(const std::string& path);
    bool InnerXml(tinyxml2::XMLElement* elem, std::string& out);
    bool InnerXml(const std::string& path, std::string& out);
    bool OuterXml(tinyxml2::XMLElement* elem, std::string& out);
    bool OuterXml(const std::string& path, std::string& out);

    // Typed values. Writers: decimal numbers; GUIDs as FormatGuid text; never CDATA.
    // Readers reset the output first and return true whenever the element (and, for
    // attributes, the attribute) exists, whatever the conversion gives.
    tinyxml2::XMLElement* AddNode(const std::string& path, const GUID& value);
    tinyxml2::XMLElement* AddNode(const std::string& path, unsigned int value);
    tinyxml2::XMLElement* AddNode(const std::string& path, int value);
    tinyxml2::XMLElement* AddNode(const std::string& path, int64_t value);
    tinyxml2::XMLElement* AddNode(const std::string& path, uint64_t value);
    tinyxml2::XMLElement* AddNode(const std::string& path, double value);  // 6 significant digits
    tinyxml2::XMLElement* AddNode(tinyxml2::XMLElement* parent, const std::string& path, const GUID& value);
    tinyxml2::XMLElement* AddNode(tinyxml2::XMLElement* parent, const std::string& path, unsigned int value);
    tinyxml2::XMLElement* AddNode(tinyxml2::XMLElement* parent, const std::string& path, int value);
    tinyxml2::XMLElement* AddNode(tinyxml2::XMLElement* parent, const std::string& path, int64_t value);
    tinyxml2::XMLElement* AddNode(tinyxml2::XMLElement* parent, const std::string& path, uint64_t value);
    // Fixed notation with 13 digits after the point.
    tinyxml2::XMLElement* AddNode(tinyxml2::XMLElement* parent, const std::string& path, double value);

    bool GetText(const std::string& path, GUID& out);
    bool GetText(const std::string& path, unsigned int& out);
    bool GetText(const std::string& path, int& out);
    bool GetText(const std::string& path, int64_t& out);
    bool GetText(const std::string& path, uint64_t& out);
    bool GetText(const std::string& path, double& out);
    bool GetText(tinyxml2::XMLElement* elem, GUID& out);
    bool GetText(tinyxml2::XMLElement* elem, unsigned int& out);
    bool GetText(tinyxml2::XMLElement* elem, int& out);
    bool GetText(tinyxml2::XMLElement* elem, int64_t& out);
    bool GetText(tinyxml2::XMLElement* elem, uint64_t& out);
    bool GetText(tinyxml2::XMLElement* elem, double& out);
    bool GetText(tinyxml2::XMLElement* parent, const std::string& path, GUID& out);
    bool GetText(tinyxml2::XMLElement* parent, const std::string& path, unsigned int& out);
    bool GetText(tinyxml2::XMLElement* parent, const std::string& path, int& out);
    bool GetText(tinyxml2::XMLElement* parent, const std::string& path, int64_t& out);
    bool GetText(tinyxml2::XMLElement* parent, const std::string& path, uint64_t& out);
    bool GetText(tinyxml2::XMLElement* parent, const std::string& path, double& out);

    bool GetAttribute(const std::string& path, const std::string& name, GUID& out);
    bool GetAttribute(const std::string& path, const std::string& name, unsigned int& out);
    bool GetAttribute(const std::string& path, const std::string& name, int& out);
    bool GetAttribute(const std::string& path, const std::string& name, int64_t& out);
    bool GetAttribute(const std::string& path, const std::string& name, uint64_t& out);
    bool GetAttribute(tinyxml2::XMLElement* elem, const std::string& name, GUID& out);
    bool GetAttribute(tinyxml2::XMLElement* elem, const std::string& name, unsigned int& out);
    bool GetAttribute(tinyxml2::XMLElement* elem, const std::string& name, int& out);
    bool GetAttribute(tinyxml2::XMLElement* elem, const std::string& name, int64_t& out);
    bool GetAttribute(tinyxml2::XMLElement* elem, const std::string& name, uint64_t& out);

    bool SetAttribute(const std::string& path, const std::string& name, const GUID& value);
    bool SetAttribute(const std::string& path, const std::string& name, unsigned int value);
    bool SetAttribute(const std::string& path, const std::string& name, int value);
    bool SetAttribute(const std::string& path, const std::string& name, int64_t value);
    bool SetAttribute(const std::string& path, const std::string& name, uint64_t value);
    bool SetAttribute(tinyxml2::XMLElement* elem, const std::string& name, const GUID& value);
    bool SetAttribute(tinyxml2::XMLElement* elem, const std::string& name, unsigned int value);
    bool SetAttribute(tinyxml2::XMLElement* elem, const std::string& name, int value);
    bool SetAttribute(tinyxml2::XMLElement* elem, const std::string& name, int64_t value);
    bool SetAttribute(tinyxml2::XMLElement* elem, const std::string& name, uint64_t value);

    bool SetText(const std::string& path, const GUID& value);
    bool SetText(const std::string& path, unsigned int value);
    bool SetText(const std::string& path, int value);
    bool SetText(const std::string& path, int64_t value);
    bool SetText(const std::string& path, uint64_t value);
    bool SetText(tinyxml2::XMLElement* parent, const std::string& path, const GUID& value);
    bool SetText(tinyxml2::XMLElement* parent, const std::string& path, unsigned int value);
    bool SetText(tinyxml2::XMLElement* parent, const std::string& path, int value);
    bool SetText(tinyxml2::XMLElement* parent, const std::string& path, int64_t value);
    bool SetText(tinyxml2::XMLElement* parent, const std::string& path, uint64_t value);
    // (parent, literal path, number): without these the call is ambiguous with (elem, text, cdata).
    bool SetText(tinyxml2::XMLElement* parent, const char* path, unsigned int value);
    bool SetText(tinyxml2::XMLElement* parent, const char* path, int value);
    bool SetText(tinyxml2::XMLElement* parent, const char* path, int64_t value);
    bool SetText(tinyxml2::XMLElement* parent, const char* path, uint64_t value);
    bool SetText(tinyxml2::XMLElement* elem, const GUID& value);
    bool SetText(tinyxml2::XMLElement* elem, unsigned int value);
    bool SetText(tinyxml2::XMLElement* elem, int value);
    bool SetText(tinyxml2::XMLElement* elem, int64_t value);
    bool SetText(tinyxml2::XMLElement* elem, uint64_t value);

protected:
    void EnsureDeclaration();

    tinyxml2::XMLDocument m_Document;
    std::string m_FileName;
    std::string m_XmlText;
    std::string m_Extra;
};

// A document printed while it is written, for documents of a fixed shape that are made often:
// the printer, layout, escaping and CDATA handling of CXmlHelper::ToString, so the text is the
// one CXmlHelper prints for the same elements built with AddNode and SetAttribute, without
// building them first. It starts with the default declaration. A null or invalid name, an
// attribute that does not follow its OpenElement directly or repeats a name, text outside the
// root, a second root, a close with no element open, or any writing after ToString spoils the
// writer: from then on calls do nothing and ToString gives an empty text.
class CXmlWriter {
public:
    CXmlWriter();
    ~CXmlWriter();

    CXmlWriter(const CXmlWriter&) = delete;
    CXmlWriter& operator=(const CXmlWriter&) = delete;

    void OpenElement(const char* name);
    void AddAttribute(const char* name, const char* value);  // a null value counts as empty
    // One text node; an empty text too (<a></a>). A null text adds nothing.
    void AddText(const char* text, bool cdata = false);
    void CloseElement();  // <a/> when nothing was added since its OpenElement
    // OpenElement, AddText, CloseElement.
    void AddElement(const char* name, const char* text, bool cdata = false);

    bool Ok() const { return m_Ok; }
    // Closes the elements still open and gives the document; valid while the writer lives.
    const std::string& ToString();

private:
    void Spoil();

    tinyxml2::XMLPrinter m_Printer;
    std::string m_Text;
    std::vector<std::string> m_Attributes;  // names of the open element's attributes
    int m_Open = 0;
    bool m_AttributesAllowed = false;
    bool m_RootDone = false;
    bool m_Done = false;
    bool m_Ok = true;
};
