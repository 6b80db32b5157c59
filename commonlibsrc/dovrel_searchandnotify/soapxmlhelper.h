// The XML document helper for SOAP documents whose namespace prefixes the sender chooses.
//
// Callers write element paths with fixed canonical prefixes (s:Envelope/s:Body/tds:...). After
// each parse the helper learns from the root element's namespace declarations which prefix the
// document uses for each of 23 known namespaces, and the path operations below rewrite the
// caller's path into the document's prefixes before calling the base operation; the element-name
// and text readers rewrite prefixed results back into canonical prefixes.
//
// Every other operation of CXmlHelper (element forms, the double and 64-bit signed forms,
// ToString, GetRootElement, IsCData, FindElementByPath, files, ...) works as the base provides
// it, without translation.
#pragma once

#include <map>
#include <string>

#include "xmlhelper.h"

class CSoapXmlHelper : public CXmlHelper {
public:
    // Parses xml as it is (no declaration is added); a text that does not parse leaves an empty
    // document and the identity mapping.
    explicit CSoapXmlHelper(const std::string& xml);
    CSoapXmlHelper();  // the default declaration alone, the identity mapping
    ~CSoapXmlHelper();

    // The base's Parse / LoadFile; on success the namespace scan follows. A failure leaves the
    // mapping as it was.
    bool Parse(const std::string& xml);
    bool LoadFile(const std::string& file);

    // Every canonical prefix mapped to itself (entries already present keep their value).
    void InitNsPrefixMap();
    // Maps each canonical prefix whose namespace the root element declares to the declared
    // prefix (the default namespace gives the empty prefix).
    void NormalizeNsPrefix();
    // Canonical prefixes of each "/"-separated step into the document's prefixes (a canonical
    // prefix mapped to the empty prefix leaves the bare local name); other steps unchanged.
    void TranslatePath(std::string& path) const;
    // The document's prefixes of each step back into canonical prefixes.
    void TranslateResult(std::string& text) const;
    const std::map<std::string, std::string>& NsPrefixMap() const { return m_NsPrefixMap; }

    // Position of pattern in a copy of subject whose letters A-Z are lowered (the pattern is not
    // lowered), at or after start; std::string::npos when absent.
    static size_t FindNoCase(const std::string& subject, const std::string& pattern,
                             size_t start = 0);
    static size_t RFindNoCase(const std::string& subject, const std::string& pattern);
    static bool EndsWithNoCase(const std::string& subject, const std::string& suffix);

    // ---- Path operations that translate their path (base overloads stay visible).
    using CXmlHelper::AddNode;
    tinyxml2::XMLElement* AddNode(const std::string& path, const std::string& text,
                                  bool cdata = false);
    tinyxml2::XMLElement* AddNode(tinyxml2::XMLElement* parent, const std::string& path,
                                  const std::string& text, bool cdata = false);
    tinyxml2::XMLElement* AddNode(const std::string& path, const GUID& value);
    tinyxml2::XMLElement* AddNode(const std::string& path, unsigned int value);
    tinyxml2::XMLElement* AddNode(const std::string& path, int value);
    tinyxml2::XMLElement* AddNode(const std::string& path, uint64_t value);
    tinyxml2::XMLElement* AddNode(tinyxml2::XMLElement* parent, const std::string& path,
                                  const GUID& value);
    tinyxml2::XMLElement* AddNode(tinyxml2::XMLElement* parent, const std::string& path,
                                  unsigned int value);
    tinyxml2::XMLElement* AddNode(tinyxml2::XMLElement* parent, const std::string& path,
                                  int value);
    tinyxml2::XMLElement* AddNode(tinyxml2::XMLElement* parent, const std::string& path,
                                  uint64_t value);

    using CXmlHelper::SetText;
    bool SetText(const std::string& path, const std::string& text, bool cdata = false);
    bool SetText(tinyxml2::XMLElement* parent, const std::string& path, const std::string& text,
                 bool cdata = false);
    bool SetText(tinyxml2::XMLElement* parent, const char* path, const char* text);
    bool SetText(tinyxml2::XMLElement* parent, const std::string& path, const char* text);
    bool SetText(const std::string& path, const GUID& value);
    bool SetText(const std::string& path, unsigned int value);
    bool SetText(const std::string& path, int value);
    bool SetText(const std::string& path, uint64_t value);
    bool SetText(tinyxml2::XMLElement* parent, const std::string& path, const GUID& value);
    bool SetText(tinyxml2::XMLElement* parent, const std::string& path, unsigned int value);
    bool SetText(tinyxml2::XMLElement* parent, const std::string& path, int value);
    bool SetText(tinyxml2::XMLElement* parent, const std::string& path, uint64_t value);
    bool SetText(tinyxml2::XMLElement* parent, const char* path, unsigned int value);
    bool SetText(tinyxml2::XMLElement* parent, const char* path, int value);
    bool SetText(tinyxml2::XMLElement* parent, const char* path, uint64_t value);

    // The text forms also translate a result that holds a colon.
    using CXmlHelper::GetText;
    bool GetText(tinyxml2::XMLElement* elem, std::string& out);
    bool GetText(const std::string& path, std::string& out);
    bool GetText(tinyxml2::XMLElement* parent, const std::string& path, std::string& out);
    bool GetText(const std::string& path, GUID& out);
    bool GetText(const std::string& path, unsigned int& out);
    bool GetText(const std::string& path, int& out);
    bool GetText(const std::string& path, uint64_t& out);
    bool GetText(tinyxml2::XMLElement* parent, const std::string& path, GUID& out);
    bool GetText(tinyxml2::XMLElement* parent, const std::string& path, unsigned int& out);
    bool GetText(tinyxml2::XMLElement* parent, const std::string& path, int& out);
    bool GetText(tinyxml2::XMLElement* parent, const std::string& path, uint64_t& out);

    // The element's name in canonical prefixes (a name in the default namespace that a
    // canonical prefix is mapped to gets that prefix).
    bool GetName(tinyxml2::XMLElement* elem, std::string& out);

    using CXmlHelper::FindElement;
    tinyxml2::XMLElement* FindElement(const std::string& path);
    tinyxml2::XMLElement* FindElement(tinyxml2::XMLElement* parent, const std::string& path);

    using CXmlHelper::NextSiblingElement;
    tinyxml2::XMLElement* NextSiblingElement(tinyxml2::XMLElement* elem, const std::string& name);

    using CXmlHelper::GetAttribute;
    bool GetAttribute(const std::string& path, const std::string& name, std::string& out);
    bool GetAttribute(const std::string& path, const std::string& name, GUID& out);
    bool GetAttribute(const std::string& path, const std::string& name, unsigned int& out);
    bool GetAttribute(const std::string& path, const std::string& name, int& out);
    bool GetAttribute(const std::string& path, const std::string& name, uint64_t& out);

    using CXmlHelper::SetAttribute;
    bool SetAttribute(const std::string& path, const std::string& name, const std::string& value);
    bool SetAttribute(const std::string& path, const std::string& name, const GUID& value);
    bool SetAttribute(const std::string& path, const std::string& name, unsigned int value);
    bool SetAttribute(const std::string& path, const std::string& name, int value);
    bool SetAttribute(const std::string& path, const std::string& name, uint64_t value);

    using CXmlHelper::GetAttributes;
    bool GetAttributes(const std::string& path, std::map<std::string, std::string>& out);

    using CXmlHelper::CountChildElements;
    int CountChildElements(const std::string& path, const std::string& name = std::string());

    using CXmlHelper::DeleteAttribute;
    void DeleteAttribute(const std::string& path, const std::string& name);
    using CXmlHelper::DeleteChildren;
    void DeleteChildren(const std::string& path);
    using CXmlHelper::DeleteElement;
    void DeleteElement(const std::string& path);

    // The path forms of these are not offered: each returns false and changes nothing.
    using CXmlHelper::AppendXml;
    bool AppendXml(const std::string& path, const std::string& xml);
    using CXmlHelper::InnerXml;
    bool InnerXml(const std::string& path, std::string& out);
    using CXmlHelper::OuterXml;
    bool OuterXml(const std::string& path, std::string& out);

private:
    std::string Translated(const std::string& path) const;
    void TranslateTextResult(std::string& text) const;

    std::map<std::string, std::string> m_NsPrefixMap;  // canonical prefix -> document prefix
};
