// XML document helper: paths, building, text and attributes, fragments, files, printing, the
// typed accessors and the writer. Printed documents are compared with golden texts written
// from tinyxml2's printer rules (a new line and four blanks per level before each node, except
// that after a text node the rest of that element stays on the line until an inner element
// with text closes) and are checked for well-formedness with xmllint and Python's XML parser.
#include "xmlhelper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using tinyxml2::XMLElement;

namespace {

// The default declaration exactly as the helper prints it, without a line end. A document holding
// nothing else prints as this text alone, while a root element brings its own leading line feed,
// so expected texts are built as kDecl, then "\n", then the root. Being an array, it has to be
// wrapped in std::string before a literal can be added to it.
const char kDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Owns one scratch directory for the length of a scope: the constructor makes it, File builds
// names inside it, and the destructor removes it with its contents. Keep it as a local and do not
// copy it, since a copy's destructor would remove the directory the original still uses. ok() has
// to be true before File gives usable names.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the six X in place with a unique suffix, so the template must be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/dvt_xml_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        // mkdtemp returns null on failure. The empty path then stands for "no directory", which
        // ok() reports and the destructor skips.
        path_ = dir ? dir : "";
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            // The error_code overload reports a failed removal instead of throwing; an exception
            // leaving a destructor would end the whole test program.
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    // Joins the name and creates nothing. With an empty path_ the result would be "/name" at the
    // top of the file system, which is why callers test ok() first.
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& text)
{
    // Binary mode writes the bytes as given, and an existing file is replaced. The stream closes
    // on return, so the data is flushed before a child process or LoadFile opens the path.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string ReadFile(const std::string& path)
{
    // Takes the file as raw bytes, NUL bytes included, which the reading of the Python output
    // relies on. A file that cannot be opened gives an empty string, so the result alone does not
    // tell a missing file from an empty one.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int RunCommand(const std::string& cmd)
{
    // std::system returns a wait status, not an exit code: a command that exits with 3 gives 768
    // on Linux, and WEXITSTATUS turns that back into 3. The result -1 stands for a command that
    // could not be started or was ended by a signal. The shell answers 127 for a program it cannot
    // find, so a missing tool counts as a failure.
    const int status = std::system(cmd.c_str());
    return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

// True when xmllint reads the text as a well-formed document.
bool XmllintAccepts(const std::string& xml)
{
    TempDir dir;
    if (!dir.ok()) {
        // Without a directory nothing was checked, so the answer is false and the calling
        // expectation fails instead of passing unchecked.
        return false;
    }
    WriteFile(dir.File("doc.xml"), xml);
    // The quotes keep the path one shell word. --noout stops xmllint from echoing the document,
    // and its messages are thrown away because the exit code alone decides.
    return RunCommand("xmllint --noout '" + dir.File("doc.xml") + "' 2>/dev/null") == 0;
}

// Python's ElementTree reads the document and returns, for every element in document order,
// its tag and its text (text and CDATA joined, as a conforming parser reports them; the
// indentation before the first child of an element that holds elements counts as no text).
// Empty on a parse error.
std::vector<std::string> PythonElements(const std::string& xml)
{
    TempDir dir;
    // The tag of element k goes to index 2k and its text to 2k+1, so "<a><b>1</b></a>" gives {"a",
    // "", "b", "1"}. The tests index into the result by that rule.
    std::vector<std::string> items;
    if (!dir.ok()) {
        return items;
    }
    WriteFile(dir.File("doc.xml"), xml);
    // The script ends each tag and each text with a NUL byte, which XML text cannot contain, so
    // line feeds and blanks inside a text are not mistaken for separators. It writes UTF-8 bytes
    // to a file and not to standard output, so the interpreter's output encoding plays no part.
    WriteFile(dir.File("read.py"),
              "import sys, xml.etree.ElementTree as ET\n"
              "root = ET.parse(sys.argv[1]).getroot()\n"
              "out = bytearray()\n"
              "for e in root.iter():\n"
              "    t = e.text or ''\n"
              "    if len(e) > 0 and t.strip() == '':\n"
              "        t = ''\n"
              "    out += e.tag.encode('utf-8') + b'\\0' + t.encode('utf-8') + b'\\0'\n"
              "open(sys.argv[2], 'wb').write(out)\n");
    const std::string cmd = "/usr/bin/python3 '" + dir.File("read.py") + "' '" + dir.File("doc.xml") +
                            "' '" + dir.File("out.bin") + "' 2>/dev/null";
    // A parse error raises in the script and gives a non-zero exit code. A readable document
    // yields at least the two entries of its root, so an empty vector can be taken as failure.
    if (RunCommand(cmd) != 0) {
        return items;
    }
    const std::string out = ReadFile(dir.File("out.bin"));
    size_t pos = 0;
    // For the bytes a NUL NUL b NUL 1 NUL the ends found are 1, 2, 4 and 6, giving "a", "", "b"
    // and "1". An empty text is kept as an entry of its own, which holds tags and texts in step;
    // bytes without a closing NUL are left out.
    while (pos < out.size()) {
        const size_t end = out.find('\0', pos);
        if (end == std::string::npos) {
            break;
        }
        items.push_back(out.substr(pos, end - pos));
        pos = end + 1;
    }
    return items;
}

// A fixed value whose sixteen bytes all differ, so a swapped field or byte order shows in its
// text, {12345678-9ABC-DEF0-0102-030405060708}. The first two bytes of Data4 form the fourth group
// and the other six the last one.
GUID MakeGuid()
{
    GUID g{};
    g.Data1 = 0x12345678u;
    g.Data2 = 0x9ABCu;
    g.Data3 = 0xDEF0u;
    const uint8_t d4[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(g.Data4, d4, sizeof d4);
    return g;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, parsing and printing

TEST(XmlHelperConstruct, TextConstructorsAndParseGiveTheDocumentsTinyxml2Prints)
{
    struct Case {
        const char* name;
        std::string input;
        std::string printed;
    };
    const std::string decl = kDecl;
    const Case cases[] = {
        {"plain tree gets the default declaration", "<a><b>1</b></a>",
         decl + "\n<a>\n    <b>1</b>\n</a>\n"},
        {"own declaration kept, no second one", "<?xml version=\"1.0\" encoding=\"utf-8\" ?><a/>",
         "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<a/>\n"},
        {"parse error leaves the declaration alone", "<a><b></a>", decl},
        {"empty text gives the declaration alone", "", decl},
        {"indented input is reprinted in tinyxml2's form", "<a>\n  <b x=\"1\"/>\n\t<c>t</c>\n</a>",
         decl + "\n<a>\n    <b x=\"1\"/>\n    <c>t</c>\n</a>\n"},
    };
    for (const Case& c : cases) {
        // A constructor has no result to test, so its outcome is read from the print. A failed
        // parse and an empty input look the same there: the declaration alone.
        CXmlHelper xml(c.input);
        EXPECT_EQ(xml.ToString(), c.printed) << c.name;
    }

    CXmlHelper fresh;
    EXPECT_EQ(fresh.ToString(), decl);
    // An empty text still makes a text node, which is why r prints as <r></r>. An element without
    // any child node prints as <r/>.
    ASSERT_NE(fresh.AddNode("r", ""), nullptr);
    EXPECT_EQ(fresh.ToString(), decl + "\n<r></r>\n");

    CXmlHelper parsed;
    // The default constructor has already put a declaration in place. Parse drops it with the rest
    // of the old content, so what is printed is what was parsed.
    EXPECT_TRUE(parsed.Parse("<a/>"));
    EXPECT_EQ(parsed.ToString(), "<a/>\n");  // Parse never adds a declaration
    // A failed Parse does not bring the former document back: <a/> is gone, there is no root, and
    // the print is empty.
    EXPECT_FALSE(parsed.Parse("<a>"));
    EXPECT_EQ(parsed.ToString(), "");
    EXPECT_EQ(parsed.GetRootElement(), nullptr);
    EXPECT_FALSE(parsed.Parse(""));
}

TEST(XmlHelperConstruct, BufferConstructorReadsExactlyTheGivenLength)
{
    // Not zero-terminated: the address sanitizer catches any read past the length.
    const std::string text = "<a><b>1</b></a><junk";
    std::vector<char> buffer(text.begin(), text.end());
    // The 20 bytes hold the 15 of "<a><b>1</b></a>" followed by the 5 of "<junk". Length 15 ends
    // exactly behind </a>, so the document parses although markup that would break it follows in
    // the same buffer.
    CXmlHelper whole(buffer.data(), 15);
    EXPECT_EQ(whole.ToString(), std::string(kDecl) + "\n<a>\n    <b>1</b>\n</a>\n");

    CXmlHelper cut(buffer.data(), static_cast<unsigned int>(buffer.size()));  // "<junk" fails
    EXPECT_EQ(cut.ToString(), kDecl);

    // Null with length 0 asks for a truly empty document. Null with a length, or a buffer with
    // length 0, ends like a failed parse instead and keeps the default declaration.
    CXmlHelper none(nullptr, 0);
    EXPECT_EQ(none.ToString(), "");  // empty, not even a declaration
    CXmlHelper zeroLength(buffer.data(), 0);
    EXPECT_EQ(zeroLength.ToString(), kDecl);
    CXmlHelper nullWithLength(nullptr, 10);
    EXPECT_EQ(nullWithLength.ToString(), kDecl);
}

TEST(XmlHelperConstruct, ToStringResultStaysUntilTheNextCallAndExtraIsKept)
{
    CXmlHelper xml;
    // Binding a reference on purpose: ToString hands out a string that the helper keeps and
    // refills at the next call. Code that compares the print before and after a change has to copy
    // it into a std::string.
    const std::string& first = xml.ToString();
    EXPECT_EQ(first, kDecl);
    xml.AddNode("r", "x");
    EXPECT_EQ(first, kDecl);  // the reference shows the last ToString
    xml.ToString();
    EXPECT_EQ(first, std::string(kDecl) + "\n<r>x</r>\n");

    // The extra string is held beside the document, so replacing the document with Parse leaves it
    // as it was.
    xml.SetExtra("note");
    EXPECT_EQ(xml.GetExtra(), "note");
    EXPECT_TRUE(xml.Parse("<z/>"));
    EXPECT_EQ(xml.GetExtra(), "note");
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(XmlHelperFiles, LoadSaveRoundTripAndFailures)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.File("in.xml");
    WriteFile(file, "<cfg><port>80</port></cfg>");

    CXmlHelper xml;
    ASSERT_TRUE(xml.LoadFile(file));
    // LoadFile adds the default declaration to a file that has none, which Parse does not do.
    EXPECT_EQ(xml.ToString(), std::string(kDecl) + "\n<cfg>\n    <port>80</port>\n</cfg>\n");
    ASSERT_TRUE(xml.SetText("cfg/port", 8080u));
    ASSERT_TRUE(xml.SaveFile(""));  // back to the loaded file
    EXPECT_EQ(ReadFile(file), xml.ToString());

    const std::string other = dir.File("out.xml");
    ASSERT_TRUE(xml.SaveFile(other));
    EXPECT_EQ(ReadFile(other), xml.ToString());
    ASSERT_TRUE(xml.SaveFile(""));  // the saved-to name is not remembered
    EXPECT_EQ(ReadFile(file), xml.ToString());

    CXmlHelper fresh;
    EXPECT_FALSE(fresh.SaveFile(""));                             // never loaded a file
    EXPECT_FALSE(fresh.SaveFile(dir.File("missing/dir/x.xml")));  // cannot be opened
    // On Linux this device can be opened but refuses the data with "no space left". With buffered
    // output the error may surface as late as the flush or close, so success cannot be judged from
    // the opening alone.
    EXPECT_FALSE(fresh.SaveFile("/dev/full"));                    // write fails: not success

    struct Bad {
        const char* name;
        std::string path;
    };
    WriteFile(dir.File("bad.xml"), "<a><b></a>");
    WriteFile(dir.File("empty.xml"), "");
    // On Linux a directory can be opened for reading and fails only when it is read, a different
    // path through the loader than a missing file.
    mkdir(dir.File("adir").c_str(), 0700);
    const Bad bad[] = {
        {"missing file", dir.File("nope.xml")},
        {"malformed", dir.File("bad.xml")},
        {"empty file", dir.File("empty.xml")},
        {"directory", dir.File("adir")},
    };
    for (const Bad& b : bad) {
        // Starting from <old/> proves that the failed load threw the former content away and did
        // not merely leave a helper that was empty before.
        CXmlHelper loaded("<old/>");
        EXPECT_FALSE(loaded.LoadFile(b.path)) << b.name;
        EXPECT_EQ(loaded.ToString(), "") << b.name;  // empty, without a declaration
    }

    // A failed load still names the default target of SaveFile.
    CXmlHelper target;
    EXPECT_FALSE(target.LoadFile(dir.File("new.xml")));
    // The failed load left a document without even a declaration, so the saved file holds the new
    // element alone.
    target.AddNode("n", "1");
    ASSERT_TRUE(target.SaveFile(""));
    EXPECT_EQ(ReadFile(dir.File("new.xml")), "<n>1</n>\n");
}

// ---------------------------------------------------------------------------------------------
// Paths and navigation

TEST(XmlHelperPath, SplitFollowsTheTokenRules)
{
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    // Delimiters in a row count as one, and those at the end add nothing, but a leading one yields
    // an empty first token and an empty text yields one empty token. For paths this means "x/y/"
    // equals "x/y", while "/r/x" starts with an empty name and finds nothing.
    const Case cases[] = {
        {"a/b", {"a", "b"}}, {"a//b", {"a", "b"}}, {"/a", {"", "a"}}, {"a/", {"a"}},
        {"/", {""}},         {"", {""}},           {"abc", {"abc"}},  {"a/b//", {"a", "b"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> out;
        CXmlHelper::Split(c.text, "/", out);
        EXPECT_EQ(out, c.tokens) << "'" << c.text << "'";
    }
    // The vector starts filled to show that Split does not clear it; a caller that reuses one has
    // to do that. The comma and the blank in "x, y" stand side by side and make one gap, without
    // an empty token between them.
    std::vector<std::string> out = {"kept"};
    CXmlHelper::Split("x, y;z", ",; ", out);  // any delimiter character; appends
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "x", "y", "z"}));
}

// The first name of a path may be that of the start element itself or that of one of its children,
// so "r/x/y" and "x/y" reach the same element. Without a start element the root is the start. At
// each level the search takes the first child of the wanted name and does not go back to try a
// later one.
TEST(XmlHelperPath, FindElementFollowsThePathRule)
{
    // Two x elements, of which the first holds y and the second z. A search that tried the second
    // x as well would find "x/z", which the table expects to be null.
    CXmlHelper xml("<r><x><y>1</y></x><x><z/></x><w/></r>");
    XMLElement* r = xml.GetRootElement();
    ASSERT_NE(r, nullptr);
    XMLElement* x = r->FirstChildElement("x");
    XMLElement* y = x->FirstChildElement("y");

    struct Case {
        const char* path;
        XMLElement* expected;
    };
    const Case cases[] = {
        {"r/x/y", y}, {"x/y", y}, {"r", r}, {"x/y/", y}, {"r//x", x},
        {"/r/x", nullptr}, {"", nullptr}, {"x/z", nullptr},  // only the first x is followed
        {"q", nullptr},    {"r/q/y", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xml.FindElement(c.path), c.expected) << c.path;
        // A null start element means the root here, so both calls have to agree for each path of
        // the table.
        EXPECT_EQ(xml.FindElement(nullptr, c.path), c.expected) << c.path;
    }
    EXPECT_EQ(xml.FindElement(x, "y"), y);
    EXPECT_EQ(xml.FindElement(x, "x/y"), y);  // the start element's own name is skipped
    EXPECT_EQ(xml.FindElement(x, "x"), x);
    EXPECT_EQ(xml.FindElementByPath("w", nullptr), r->FirstChildElement("w"));

    CXmlHelper same("<a><a>2</a></a>");
    // A leading "a" that matches the start element is taken as that element even when it is
    // repeated, so this path gives the root and not its child. To reach a child named like its
    // parent, step down with FirstChildElement.
    EXPECT_EQ(same.FindElement("a/a"), same.GetRootElement());

    CXmlHelper empty(nullptr, 0);
    EXPECT_EQ(empty.FindElement("a"), nullptr);
    EXPECT_EQ(empty.GetRootElement(), nullptr);
}

TEST(XmlHelperPath, SiblingsChildrenNamesAndCounts)
{
    // The j and the comment stand between the i elements so that sibling steps and counts have
    // something to pass over.
    CXmlHelper xml("<r><i>1</i><j/><i>2</i><!--c--><i>3</i></r>");
    XMLElement* r = xml.GetRootElement();
    XMLElement* i1 = xml.FirstChildElement(r);
    ASSERT_NE(i1, nullptr);
    std::string name;
    EXPECT_TRUE(xml.GetName(i1, name));
    EXPECT_EQ(name, "i");
    EXPECT_TRUE(xml.GetName(xml.NextSiblingElement(i1), name));
    EXPECT_EQ(name, "j");
    // With a name given, the step goes over j straight to the second i; the call without a name
    // above stops at j.
    XMLElement* i2 = xml.NextSiblingElement(i1, "i");
    std::string text;
    EXPECT_TRUE(xml.GetText(i2, text));
    EXPECT_EQ(text, "2");
    EXPECT_TRUE(xml.GetText(xml.NextSiblingElement(i2, "i"), text));
    EXPECT_EQ(text, "3");
    EXPECT_EQ(xml.NextSiblingElement(xml.NextSiblingElement(i2, "i"), "i"), nullptr);

    // Counts i, j, i and i. The comment is a child node but not an element and is left out; an
    // empty or omitted name counts elements of whatever name.
    EXPECT_EQ(xml.CountChildElements(r), 4);
    EXPECT_EQ(xml.CountChildElements(r, "i"), 3);
    EXPECT_EQ(xml.CountChildElements("r", "j"), 1);
    EXPECT_EQ(xml.CountChildElements("missing", ""), 0);
    // The cast picks the overload that takes an element. A bare nullptr would also fit a path
    // argument.
    EXPECT_EQ(xml.CountChildElements(static_cast<XMLElement*>(nullptr), ""), 0);

    // Outputs are filled with a wrong value before a call that must fail, so the check proves that
    // the call itself cleared them.
    name = "stale";
    EXPECT_FALSE(xml.GetName(nullptr, name));
    EXPECT_EQ(name, "");
    EXPECT_EQ(xml.FirstChildElement(nullptr), nullptr);
    EXPECT_EQ(xml.NextSiblingElement(nullptr), nullptr);
    EXPECT_EQ(xml.NextSiblingElement(nullptr, "i"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Building

TEST(XmlHelperBuild, AddNodeNeverReusesPathElements)
{
    CXmlHelper xml;
    XMLElement* r = xml.AddNode("r", "");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(xml.GetRootElement(), r);
    XMLElement* x1 = xml.AddNode("r/x", "1");  // a second r below the root
    XMLElement* x2 = xml.AddNode(r, "x", "2");
    // Both calls give the same path, yet each makes its own a with its own b. To put two elements
    // under one parent, keep the pointer to the parent and add to that.
    XMLElement* ab1 = xml.AddNode(r, "a/b", "");
    XMLElement* ab2 = xml.AddNode(r, "a/b", "");
    ASSERT_NE(x1, nullptr);
    EXPECT_STREQ(x1->Parent()->ToElement()->Name(), "r");
    EXPECT_EQ(x1->Parent()->Parent(), r);
    EXPECT_EQ(x2->Parent(), r);
    EXPECT_NE(ab1, ab2);
    EXPECT_EQ(xml.CountChildElements(r, "a"), 2);
    // The outer r was made with an empty text, so the inner r and x stay on its line until x,
    // which has text, closes; from there on new lines and indentation are back. The a elements
    // come from the middle of a path and have no text node, so each b starts on a line of its own.
    EXPECT_EQ(xml.ToString(), std::string(kDecl) +
                                  "\n<r><r><x>1</x>\n"
                                  "    </r>\n"
                                  "    <x>2</x>\n"
                                  "    <a>\n"
                                  "        <b></b>\n"
                                  "    </a>\n"
                                  "    <a>\n"
                                  "        <b></b>\n"
                                  "    </a>\n"
                                  "</r>\n");

    // The text and the CDATA flag go to the last element of the path. The p in between gets no
    // text node, which the later IsCData check on p relies on.
    XMLElement* q = xml.AddNode(r, "p/q", "v", true);
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q->Name(), "q");
    EXPECT_EQ(r->LastChildElement(), q->Parent());
    std::string outer;
    EXPECT_TRUE(xml.OuterXml(q->Parent()->ToElement(), outer));
    // An element printed on its own starts at nesting level 0, so p is not indented although it
    // lies below r in the document.
    EXPECT_EQ(outer, "<p>\n    <q><![CDATA[v]]></q>\n</p>\n");
    EXPECT_TRUE(xml.IsCData(r, "p/q"));
    EXPECT_FALSE(xml.IsCData(r, "x"));
    EXPECT_FALSE(xml.IsCData(r, "p"));
    EXPECT_FALSE(xml.IsCData(r, "missing"));

    // Unlike the lookups, where a null start means the root, adding below a null parent is
    // refused. A failed lookup passed on as the parent therefore builds nothing.
    EXPECT_EQ(xml.AddNode(static_cast<XMLElement*>(nullptr), "x", "1"), nullptr);
    EXPECT_EQ(xml.AddNodeToParent(nullptr, "x", "1", false), nullptr);
}

// A path is turned down as a whole when one of its names is empty or not a valid XML name, with a
// parent given as well as without one.
TEST(XmlHelperBuild, PathsWithEmptyOrInvalidNamesBuildNothing)
{
    CXmlHelper xml;
    XMLElement* r = xml.AddNode("r", "");
    // A copy, because a reference to the ToString result would change with the next call and make
    // the comparison below pass for any content.
    const std::string before = xml.ToString();
    const char* bad[] = {"", "/x", "a b", "x/<y>", "1x", "x/y\"z", "a/&b"};
    for (const char* path : bad) {
        EXPECT_EQ(xml.AddNode(r, path, "t"), nullptr) << path;
        EXPECT_EQ(xml.AddNode(path, "t"), nullptr) << path;
    }
    // "x/<y>" and "x/y\"z" begin with a valid name. If x were created before the rest of the path
    // is checked, it would stay behind here.
    EXPECT_EQ(xml.ToString(), before);
    EXPECT_NE(xml.AddNode(r, "s:Envelope/wsa:To-x_1.y", ""), nullptr);  // prefixes, -, _, . are fine
}

TEST(XmlHelperBuild, CreateNodePathOnTheDocumentAndUnlinked)
{
    CXmlHelper xml;
    // With a null parent and the flag false the chain a/b exists, but no node of it hangs in the
    // document, so there is still no root.
    XMLElement* leaf = xml.CreateNodePath("a/b", "t", nullptr, false);  // not linked anywhere
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(xml.GetRootElement(), nullptr);
    // The same call has two meanings: without a root the first name of the path becomes the root,
    // and once there is one, as for "next" below, the path is added under it. The print shows mid
    // and next side by side.
    XMLElement* root = xml.AddNodeToRoot("top/mid", "m", false);  // no root yet: under the document
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(xml.GetRootElement()->Name(), "top");
    xml.AddNodeToRoot("next", "n", false);  // now under the root
    EXPECT_EQ(xml.ToString(), std::string(kDecl) + "\n<top>\n    <mid>m</mid>\n    <next>n</next>\n</top>\n");
}

TEST(XmlHelperBuild, AppendXmlInsertsFragments)
{
    CXmlHelper xml;
    XMLElement* ip = xml.AddNode("r/ipAddr", "");
    ASSERT_TRUE(xml.AppendXml(ip, "<itemType><ip/><mask/><route/></itemType>"));
    ASSERT_EQ(xml.CountChildElements(ip, "itemType"), 1);
    EXPECT_EQ(xml.CountChildElements(ip->FirstChildElement("itemType"), ""), 3);

    // Malformed, empty and misdirected fragments must leave the document exactly as it was, so the
    // print is copied first and compared after all four failures.
    const std::string before = xml.ToString();
    EXPECT_FALSE(xml.AppendXml(ip, "<a>"));
    EXPECT_FALSE(xml.AppendXml(ip, ""));
    EXPECT_FALSE(xml.AppendXml(nullptr, "<a/>"));
    EXPECT_FALSE(xml.AppendXml("r/missing", "<a/>"));
    EXPECT_EQ(xml.ToString(), before);

    // A fragment may have more than one top node; a and b are both appended, in order, and b keeps
    // its attribute and its comment.
    ASSERT_TRUE(xml.AppendXml("r/ipAddr", "<a/><b k=\"1\">x<!--c--></b>"));
    // A declaration may only start a document: it is left out of the element.
    ASSERT_TRUE(xml.AppendXml(ip, "<?xml version=\"1.0\"?><c/>"));
    std::string inner;
    ASSERT_TRUE(xml.InnerXml(ip, inner));
    // At level 0 an element ends with a line feed when it closes, and the next one starts with
    // another, which makes the empty lines between the four parts. Inside b the text keeps the
    // comment and the end tag on one line.
    EXPECT_EQ(inner,
              "<itemType>\n"
              "    <ip/>\n"
              "    <mask/>\n"
              "    <route/>\n"
              "</itemType>\n"
              "\n<a/>\n"
              "\n<b k=\"1\">x<!--c--></b>\n"
              "\n<c/>\n");
    EXPECT_TRUE(XmllintAccepts(xml.ToString()));
    std::string text;
    // The first child of ipAddr is the empty text node from AddNode; the fragments were appended
    // behind it, so the text is found and is empty.
    EXPECT_TRUE(xml.GetText(ip, text));
    EXPECT_EQ(text, "");

    // Text up to the first NUL character only.
    ASSERT_TRUE(xml.AppendXml(ip, std::string("<d/>\0<e>", 8)));
    // The explicit length 8 is 4 for <d/>, 1 for the NUL and 3 for <e>; without it the string
    // would already end at the NUL. The unclosed <e> would make the fragment malformed if it were
    // read, so success shows that parsing stopped before it.
    EXPECT_EQ(xml.CountChildElements(ip, "d"), 1);
    EXPECT_EQ(xml.CountChildElements(ip, "e"), 0);
}

TEST(XmlHelperBuild, DeepCopyInnerOuterAndDeleting)
{
    CXmlHelper xml("<r><s a=\"1\">t<u><![CDATA[c]]></u><!--n--></s><v/></r>");
    XMLElement* s = xml.FindElement("r/s");
    std::string out;
    ASSERT_TRUE(xml.OuterXml("r/s", out));
    // The text t keeps u on the line of s. Once u, which holds text, has closed, the printer
    // returns to new lines, so the comment and the end tag of s are indented.
    EXPECT_EQ(out, "<s a=\"1\">t<u><![CDATA[c]]></u>\n    <!--n-->\n</s>\n");
    ASSERT_TRUE(xml.InnerXml(s, out));
    // Top-level nodes of the printed part after the first are set off by an empty line.
    EXPECT_EQ(out, "t<u><![CDATA[c]]></u>\n\n<!--n-->");
    // On failure the output string has to be emptied, so it is given content first.
    out = "stale";
    EXPECT_FALSE(xml.InnerXml("r/missing", out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(xml.OuterXml(nullptr, out));

    CXmlHelper copy;
    XMLElement* dst = copy.AddNode("copy", "");
    // The target comes first and the source second. The nodes are copied into another document and
    // s keeps its own, which the OuterXml and InnerXml forms above do not need but the deletions
    // below do.
    EXPECT_TRUE(CXmlHelper::DeepCopyChildren(dst, s));
    EXPECT_TRUE(copy.IsCData(nullptr, "copy/u"));
    EXPECT_FALSE(CXmlHelper::DeepCopyChildren(nullptr, s));
    EXPECT_FALSE(CXmlHelper::DeepCopyChildren(dst, nullptr));

    // Deleting something that is missing, or below a null element, does nothing, so callers need
    // not look it up first.
    xml.DeleteAttribute("r/s", "a");
    xml.DeleteAttribute("r/missing", "a");
    xml.DeleteAttribute(static_cast<XMLElement*>(nullptr), "a");
    EXPECT_EQ(s->Attribute("a"), nullptr);
    xml.DeleteChildren(s);
    EXPECT_EQ(s->FirstChild(), nullptr);
    xml.DeleteElement("r/v");
    xml.DeleteElement("r/missing");
    xml.DeleteElement(static_cast<XMLElement*>(nullptr));
    xml.DeleteChildren("r/missing");
    // s now has no child node at all, not even an empty text, and therefore prints as <s/>.
    EXPECT_EQ(xml.ToString(), std::string(kDecl) + "\n<r>\n    <s/>\n</r>\n");
    // This frees the whole tree, so s must not be used from here on. The declaration is a node
    // beside the root and stays.
    xml.DeleteElement(xml.GetRootElement());
    EXPECT_EQ(xml.ToString(), kDecl);
}

// ---------------------------------------------------------------------------------------------
// Text and attributes

TEST(XmlHelperText, GetTextReadsTheFirstTextAfterComments)
{
    struct Case {
        const char* xml;
        bool found;
        const char* text;
    };
    // Leading comments are skipped, then adjoining text and CDATA nodes are joined up to the first
    // node of another kind. The result is true in each row because the element exists; false is
    // kept for an element that is missing, so an empty string alone does not tell the two apart.
    const Case cases[] = {
        {"<a><b>x</b></a>", true, ""},  // only a child element: no text
        {"<a><!--c-->txt<b/></a>", true, "txt"},
        {"<a><!--c--><!--d-->t</a>", true, "t"},
        {"<a>&lt;&amp;&gt;&quot;</a>", true, "<&>\""},
        {"<a/>", true, ""},
        {"<a>x<![CDATA[y]]>z<b/>w</a>", true, "xyz"},  // one text, up to the first non-text node
        {"<a>x<!--c-->y</a>", true, "x"},
    };
    for (const Case& c : cases) {
        CXmlHelper xml(c.xml);
        std::string out = "stale";
        EXPECT_EQ(xml.GetText("a", out), c.found) << c.xml;
        EXPECT_EQ(out, c.text) << c.xml;
    }
    CXmlHelper xml("<a><b>1</b></a>");
    std::string out = "stale";
    EXPECT_FALSE(xml.GetText("a/missing", out));
    EXPECT_EQ(out, "");
    out = "stale";
    EXPECT_FALSE(xml.GetText(static_cast<XMLElement*>(nullptr), out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(xml.GetText(xml.GetRootElement(), "b", out));
    EXPECT_EQ(out, "1");
}

TEST(XmlHelperText, SetTextReplacesOrInsertsTheTextNode)
{
    struct Case {
        const char* name;
        const char* xml;
        const char* text;
        bool cdata;
        const char* printed;  // the root element as printed
    };
    // A run of text nodes at the start is replaced as a whole; otherwise a new text node goes in
    // front of what is there. In the last row one text, "x]]>y", lies in two CDATA nodes.
    // Replacing just the first would leave ">y" behind, and GetText would join the two to "z>y".
    const Case cases[] = {
        {"text made by AddNode is replaced", "<a>old</a>", "new", false, "<a>new</a>\n"},
        {"text becomes CDATA", "<a>old</a>", "n", true, "<a><![CDATA[n]]></a>\n"},
        {"CDATA becomes text", "<a><![CDATA[old]]></a>", "<n>", false, "<a>&lt;n&gt;</a>\n"},
        {"no child: a text node is inserted", "<a/>", "t", false, "<a>t</a>\n"},
        {"first child an element: text goes first, the element stays", "<a><b/></a>", "t", false,
         "<a>t<b/></a>\n"},
        {"first child a comment: text goes first", "<a><!--c--></a>", "t", false,
         "<a>t<!--c--></a>\n"},
        {"a split CDATA text is replaced whole", "<a><![CDATA[x]]]]><![CDATA[>y]]><b/></a>", "z",
         true, "<a><![CDATA[z]]><b/></a>\n"},
    };
    for (const Case& c : cases) {
        CXmlHelper xml(c.xml);
        ASSERT_TRUE(xml.SetText(xml.GetRootElement(), c.text, c.cdata)) << c.name;
        EXPECT_EQ(xml.ToString(), std::string(kDecl) + "\n" + c.printed) << c.name;
        // Reading back shows that the new text is the first one GetText meets, also where a
        // comment or an element used to be the first child.
        std::string back;
        EXPECT_TRUE(xml.GetText("a", back));
        EXPECT_EQ(back, c.text) << c.name;
    }

    CXmlHelper xml("<r><x>1</x></r>");
    // A null text is refused and does not count as an empty one, so it cannot be used to clear an
    // element. The casts choose between overloads that a bare nullptr would leave ambiguous.
    EXPECT_FALSE(xml.SetText(xml.GetRootElement(), static_cast<const char*>(nullptr), false));
    EXPECT_FALSE(xml.SetText(static_cast<XMLElement*>(nullptr), "t", false));
    EXPECT_FALSE(xml.SetText("r/missing", "t", false));
    EXPECT_FALSE(xml.SetText(xml.GetRootElement(), "missing", "t", false));
    EXPECT_TRUE(xml.SetText("r/x", "2", false));
    EXPECT_TRUE(xml.SetText(xml.GetRootElement(), "x", std::string("3"), true));
    EXPECT_TRUE(xml.IsCData(nullptr, "x"));
    // (parent, path, text) with literals sets the text at the path, never the CDATA flag.
    EXPECT_TRUE(xml.SetText(xml.GetRootElement(), "x", "4"));
    // A string literal converts to bool by a built-in conversion, which C++ prefers to the
    // conversion into std::string. Without overloads that take a text pointer in third place, this
    // call would store "x" in the root and read "5" as a true CDATA flag.
    EXPECT_TRUE(xml.SetText(xml.GetRootElement(), std::string("x"), "5"));
    std::string text;
    EXPECT_TRUE(xml.GetText("r/x", text));
    EXPECT_EQ(text, "5");
    EXPECT_FALSE(xml.IsCData(nullptr, "x"));
    EXPECT_EQ(xml.ToString(), std::string(kDecl) + "\n<r>\n    <x>5</x>\n</r>\n");
}

TEST(XmlHelperText, AttributesReadWriteAndEscape)
{
    CXmlHelper xml("<r a=\"1\" b=\"\" c=\"3\"/>");
    XMLElement* r = xml.GetRootElement();
    // An empty attribute counts as present and gives true, a missing one gives false, and both
    // leave an empty string. Only the return value tells them apart.
    std::string value = "stale";
    EXPECT_TRUE(xml.GetAttribute(r, "b", value));
    EXPECT_EQ(value, "");
    value = "stale";
    EXPECT_FALSE(xml.GetAttribute(r, "missing", value));
    EXPECT_EQ(value, "");
    value = "stale";
    EXPECT_FALSE(xml.GetAttribute("missing", "a", value));
    EXPECT_EQ(value, "");

    EXPECT_TRUE(xml.SetAttribute(r, "a", "x<&>\"'y"));  // replaced in place
    EXPECT_TRUE(xml.SetAttribute("r", "d", "4"));
    EXPECT_FALSE(xml.SetAttribute("missing", "d", "4"));
    EXPECT_FALSE(xml.SetAttribute(static_cast<XMLElement*>(nullptr), "d", "4"));
    EXPECT_FALSE(xml.SetAttribute(r, "bad name", "4"));
    EXPECT_FALSE(xml.SetAttribute(r, "", "4"));
    // Names are checked, not escaped. Written as it stands, this one would come out as two
    // attributes, x and y.
    EXPECT_FALSE(xml.SetAttribute(r, "x=\"1\" y", "4"));
    EXPECT_EQ(xml.ToString(),
              std::string(kDecl) + "\n<r a=\"x&lt;&amp;&gt;&quot;&apos;y\" b=\"\" c=\"3\" d=\"4\"/>\n");
    EXPECT_TRUE(XmllintAccepts(xml.ToString()));

    // The map is emptied before it is filled, so "stale" must be gone. Values come back unescaped,
    // as they were set and not as they are printed.
    std::map<std::string, std::string> all = {{"stale", "1"}};
    EXPECT_TRUE(xml.GetAttributes("r", all));
    EXPECT_EQ(all, (std::map<std::string, std::string>{{"a", "x<&>\"'y"}, {"b", ""}, {"c", "3"}, {"d", "4"}}));
    EXPECT_FALSE(xml.GetAttributes("missing", all));
    EXPECT_TRUE(all.empty());
}

// ---------------------------------------------------------------------------------------------
// CDATA holding "]]>"

TEST(XmlHelperCData, TextHoldingCDataEndStaysWellFormedAndReadsBack)
{
    // Texts around the one sequence that may not occur inside a CDATA section: alone, repeated,
    // overlapping, cut short at the end, next to a section start, and an empty text as the limit
    // case.
    const char* texts[] = {
        "]]>", "a]]>b", "]]>]]>", "]]]>", "x]]", "]]", "<![CDATA[", "]]><evil/><![CDATA[",
        "a]]>]]>b]]", "]]]]>>", "",
    };
    for (const char* text : texts) {
        CXmlHelper xml;
        XMLElement* info = xml.AddNode("r/productInfo", "");
        ASSERT_NE(xml.AddNode(info, "devName", text, true), nullptr);
        const std::string printed = xml.ToString();
        EXPECT_TRUE(XmllintAccepts(printed)) << text << "\n" << printed;

        // Python sees exactly the elements we made, with the same text.
        const std::vector<std::string> items = PythonElements(printed);
        // Six items are the three elements built here. If the text could close its section, "evil"
        // would appear as a further element and the list would be longer.
        EXPECT_EQ(items, (std::vector<std::string>{"r", "", "productInfo", "", "devName", text}))
            << text << "\n" << printed;

        // In memory and after our own print and parse, the text is the same.
        std::string back;
        EXPECT_TRUE(xml.GetText("r/productInfo/devName", back));
        EXPECT_EQ(back, text);
        CXmlHelper reread(printed);
        EXPECT_TRUE(reread.GetText("r/productInfo/devName", back));
        EXPECT_EQ(back, text) << printed;
        // The sections must still be CDATA after reading, also for the empty text: an empty CDATA
        // section is kept as a node, while an empty plain text between two tags would leave none.
        EXPECT_TRUE(reread.IsCData(nullptr, "productInfo/devName"));
    }

    CXmlHelper xml;
    xml.AddNode("r", "");
    xml.AddNode(xml.GetRootElement(), "d", "a]]>b", true);
    // The text is cut between "]]" and ">": the first section holds "a]]" and the second ">b".
    // Neither contains "]]>", and a parser joins them to "a]]>b" again.
    EXPECT_EQ(xml.ToString(), std::string(kDecl) + "\n<r><d><![CDATA[a]]]]><![CDATA[>b]]></d>\n</r>\n");
}

TEST(XmlHelperCData, RandomTextsSurvivePrintingAsTextAndCData)
{
    // Texts from the characters of markup, printed as CDATA and as escaped text in turn; one
    // document with all of them through xmllint and Python.
    std::mt19937 rng(12345);
    // Brackets and angle signs are listed more than once so that they are drawn more often and
    // "]]>" turns up in the short texts.
    const char alphabet[] = "]]]>><<![CDATA&;a\"' ";
    std::uniform_int_distribution<int> len(0, 12);
    // sizeof also counts the closing NUL: 20 characters give 21, so the last valid index is 19.
    // One more would put a NUL into the texts, which XML does not allow.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof alphabet) - 2);
    CXmlHelper xml;
    XMLElement* root = xml.AddNode("r", "");
    std::vector<std::string> expected = {"r", ""};
    // Even numbers are written as CDATA and odd ones as escaped text. The second loop works the
    // kind out again from the position, so both have to follow the same rule.
    for (int i = 0; i < 300; ++i) {
        std::string text;
        for (int n = len(rng); n > 0; --n) {
            text += alphabet[pick(rng)];
        }
        ASSERT_NE(xml.AddNode(root, "t", text, (i % 2) == 0), nullptr);
        expected.push_back("t");
        expected.push_back(text);
    }
    const std::string printed = xml.ToString();
    EXPECT_TRUE(XmllintAccepts(printed));
    // The t elements hold no elements, so the script reports their blanks as they are; the rule
    // about indentation touches only the root here.
    EXPECT_EQ(PythonElements(printed), expected);

    // tinyxml2 itself drops a text of blanks only unless it is CDATA.
    CXmlHelper reread(printed);
    XMLElement* t = reread.FindElement("t");
    // The list starts with "r" and "", then come "t" and a text for each element, so text number k
    // stands at 3 + 2k. Index 3 gives k = 0, written as CDATA, and index 5 gives k = 1, written as
    // plain text.
    for (size_t i = 3; i < expected.size(); i += 2) {
        std::string back;
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(reread.GetText(t, back));
        const bool cdata = ((i - 3) / 2) % 2 == 0;
        // An empty text counts as blank too, since no character other than a blank is found in it.
        // The expected result is empty in that case either way.
        const bool blanks = expected[i].find_first_not_of(' ') == std::string::npos;
        EXPECT_EQ(back, (blanks && !cdata) ? std::string() : expected[i]);
        t = reread.NextSiblingElement(t, "t");
    }
}

// ---------------------------------------------------------------------------------------------
// Golden documents of the shapes the library prints

// The own-protocol device report: seven series, an appended itemType fragment, two items,
// ports, and the product information with CDATA and attributes.
TEST(XmlHelperGolden, OwnDeviceReport)
{
    CXmlHelper xml;
    // AddNode returns the last element of its path, so root, series, item and the others are the
    // handles for the nodes added below them.
    XMLElement* root = xml.AddNode("multicastSearchResult", "");
    XMLElement* series = xml.AddNode(root, "types/productSeries", "");
    for (const char* name : {"ORX_DVR", "ORX_NVR", "ORX_IPC", "ORX_MDVR", "ORX_STORAGE", "ORX_DECODER",
                             "ORX_NETKEYBOARD"}) {
        xml.AddNode(series, "enum", name);
    }
    XMLElement* ipAddr = xml.AddNode(root, "tcpIp/ipAddr", "");
    xml.SetAttribute(ipAddr, "type", "list");
    ASSERT_TRUE(xml.AppendXml(ipAddr, "<itemType><ip/><mask/><route/></itemType>"));
    XMLElement* item = xml.AddNode(ipAddr, "item", "");
    xml.AddNode(item, "ip", "192.168.1.10");
    xml.AddNode(item, "mask", "255.255.255.0");
    xml.AddNode(item, "route", "192.168.1.1");
    item = xml.AddNode(ipAddr, "item", "");
    xml.AddNode(item, "ip", "169.254.1.2");
    xml.AddNode(item, "mask", "255.255.0.0");
    // The path "tcpIp/ipAddr" returned ipAddr, so the tcpIp it made on the way has to be looked up
    // before dns1 and dns2 can be added beside ipAddr.
    XMLElement* tcpIp = xml.FindElement("multicastSearchResult/tcpIp");
    xml.AddNode(tcpIp, "dns1", "8.8.8.8");
    xml.AddNode(tcpIp, "dns2", "");
    XMLElement* port = xml.AddNode(root, "port", "");
    xml.AddNode(port, "dataPort", 6060u);
    xml.AddNode(port, "httpPort", 80u);
    XMLElement* info = xml.AddNode(root, "productInfo", "");
    xml.AddNode(info, "mac", "00:11:22:33:44:55");
    xml.AddNode(info, "bootTime", "2024-01-02 03:04:05");
    // SetAttribute takes the element that AddNode returns. Had AddNode failed, the null pointer
    // would just make SetAttribute return false, and the missing element would show in the
    // comparison with the golden text.
    xml.SetAttribute(xml.AddNode(info, "runningTime", 3600u), "unit", "s");
    xml.AddNode(info, "softwareVer", "4.1.2.3.beta5");
    xml.AddNode(info, "devName", "Cam <1> & \"x\"", true);
    xml.AddNode(info, "hardwareVer", "1.2.3");
    xml.AddNode(info, "softwareBulildDate", "20240101");
    xml.AddNode(info, "kernelVer", "000000AB");
    xml.SetAttribute(xml.AddNode(info, "productSeries", "ORX_IPC"), "type", "productSeries");
    xml.SetAttribute(xml.AddNode(info, "productModel", "N1-2", true), "factoryName", "IP Camera");
    xml.AddNode(info, "deviceActivated", 1u);
    xml.AddNode(info, "customerAdminPasswdLevel", 2u);
    xml.AddNode(root, "productType", 8192u);

    // The root has an empty text node, so types and productSeries stay on its line until the first
    // enum closes. tcpIp has none, so ipAddr starts on its own line. ipAddr was given an empty
    // text, and the three elements of itemType hold no text to end the line, so everything up to
    // the first item's ip stands on one line.
    const std::string golden =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<multicastSearchResult><types><productSeries><enum>ORX_DVR</enum>\n"
        "            <enum>ORX_NVR</enum>\n"
        "            <enum>ORX_IPC</enum>\n"
        "            <enum>ORX_MDVR</enum>\n"
        "            <enum>ORX_STORAGE</enum>\n"
        "            <enum>ORX_DECODER</enum>\n"
        "            <enum>ORX_NETKEYBOARD</enum>\n"
        "        </productSeries>\n"
        "    </types>\n"
        "    <tcpIp>\n"
        "        <ipAddr type=\"list\"><itemType><ip/><mask/><route/></itemType><item><ip>192.168.1.10</ip>\n"
        "                <mask>255.255.255.0</mask>\n"
        "                <route>192.168.1.1</route>\n"
        "            </item>\n"
        "            <item><ip>169.254.1.2</ip>\n"
        "                <mask>255.255.0.0</mask>\n"
        "            </item>\n"
        "        </ipAddr>\n"
        "        <dns1>8.8.8.8</dns1>\n"
        "        <dns2></dns2>\n"
        "    </tcpIp>\n"
        "    <port><dataPort>6060</dataPort>\n"
        "        <httpPort>80</httpPort>\n"
        "    </port>\n"
        "    <productInfo><mac>00:11:22:33:44:55</mac>\n"
        "        <bootTime>2024-01-02 03:04:05</bootTime>\n"
        "        <runningTime unit=\"s\">3600</runningTime>\n"
        "        <softwareVer>4.1.2.3.beta5</softwareVer>\n"
        "        <devName><![CDATA[Cam <1> & \"x\"]]></devName>\n"
        "        <hardwareVer>1.2.3</hardwareVer>\n"
        "        <softwareBulildDate>20240101</softwareBulildDate>\n"
        "        <kernelVer>000000AB</kernelVer>\n"
        "        <productSeries type=\"productSeries\">ORX_IPC</productSeries>\n"
        "        <productModel factoryName=\"IP Camera\"><![CDATA[N1-2]]></productModel>\n"
        "        <deviceActivated>1</deviceActivated>\n"
        "        <customerAdminPasswdLevel>2</customerAdminPasswdLevel>\n"
        "    </productInfo>\n"
        "    <productType>8192</productType>\n"
        "</multicastSearchResult>\n";
    EXPECT_EQ(xml.ToString(), golden);
    EXPECT_TRUE(XmllintAccepts(golden));

    // The host reads it back by path.
    CXmlHelper host(golden);
    std::string text;
    EXPECT_TRUE(host.GetText("multicastSearchResult/productInfo/devName", text));
    EXPECT_EQ(text, "Cam <1> & \"x\"");
    // The path leaves out the root's name and starts at a child of it, while the one above names
    // the root; both forms are used for reading.
    EXPECT_TRUE(host.GetAttribute("productInfo/productModel", "factoryName", text));
    EXPECT_EQ(text, "IP Camera");
    unsigned int number = 0;
    EXPECT_TRUE(host.GetText("port/dataPort", number));
    EXPECT_EQ(number, 6060u);
    // Names are compared whole, so itemType, which is also a child of ipAddr, does not count as an
    // item.
    EXPECT_EQ(host.CountChildElements("tcpIp/ipAddr", "item"), 2);
}

// A foreign searcher's report on the common skeleton, with a device-supplied model text that
// tries to close its CDATA section.
TEST(XmlHelperGolden, ForeignDeviceReportOnTheSkeleton)
{
    CXmlHelper xml;
    XMLElement* root = xml.AddNode("multicastSearchResult", "");
    XMLElement* series = xml.AddNode(root, "types/productSeries", "");
    for (const char* name : {"ORX_IPC", "ORX_DVR", "ONVIF", "HK", "DH"}) {
        xml.AddNode(series, "enum", name);
    }
    // The empty sections are made first and in their final order, since AddNode appends at the
    // end. They are filled later through FindElement, which leaves that order unchanged.
    xml.SetAttribute(xml.AddNode(root, "tcpIp/ipAddr", ""), "type", "list");
    xml.AddNode(root, "port", "");
    xml.AddNode(root, "productInfo", "");

    XMLElement* ipAddr = xml.FindElement("multicastSearchResult/tcpIp/ipAddr");
    // Made by AddNode, ip has an empty text node and prints as <ip></ip>. That counts as an
    // element with text closing, so the end tag of itemType goes to a new line, unlike the
    // appended fragment in the device report above.
    xml.AddNode(ipAddr, "itemType/ip", "");
    XMLElement* item = xml.AddNode(ipAddr, "item", "");
    xml.AddNode(item, "ip", "192.168.1.20");
    xml.AddNode(item, "mask", "0.0.0.0");
    xml.AddNode(xml.AddNode(ipAddr, "item", ""), "ip", "169.254.3.4");
    XMLElement* port = xml.FindElement("multicastSearchResult/port");
    xml.AddNode(port, "dataPort", 8080u);
    xml.AddNode(port, "httpPort", 8080u);
    XMLElement* info = xml.FindElement("multicastSearchResult/productInfo");
    xml.AddNode(info, "mac", "a1b2c3d4e5f6");
    xml.SetAttribute(xml.AddNode(info, "productSeries", "ONVIF"), "type", "productSeries");
    xml.AddNode(info, "devName", "IPCamera", true);
    xml.SetAttribute(xml.AddNode(info, "productModel", "IPC-<b>]]><x/>&", true), "factoryName", "ONVIF");

    const std::string golden =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<multicastSearchResult><types><productSeries><enum>ORX_IPC</enum>\n"
        "            <enum>ORX_DVR</enum>\n"
        "            <enum>ONVIF</enum>\n"
        "            <enum>HK</enum>\n"
        "            <enum>DH</enum>\n"
        "        </productSeries>\n"
        "    </types>\n"
        "    <tcpIp>\n"
        "        <ipAddr type=\"list\"><itemType><ip></ip>\n"
        "            </itemType>\n"
        "            <item><ip>192.168.1.20</ip>\n"
        "                <mask>0.0.0.0</mask>\n"
        "            </item>\n"
        "            <item><ip>169.254.3.4</ip>\n"
        "            </item>\n"
        "        </ipAddr>\n"
        "    </tcpIp>\n"
        "    <port><dataPort>8080</dataPort>\n"
        "        <httpPort>8080</httpPort>\n"
        "    </port>\n"
        "    <productInfo><mac>a1b2c3d4e5f6</mac>\n"
        "        <productSeries type=\"productSeries\">ONVIF</productSeries>\n"
        "        <devName><![CDATA[IPCamera]]></devName>\n"
        "        <productModel factoryName=\"ONVIF\"><![CDATA[IPC-<b>]]]]><![CDATA[><x/>&]]></productModel>\n"
        "    </productInfo>\n"
        "</multicastSearchResult>\n";
    EXPECT_EQ(xml.ToString(), golden);
    EXPECT_TRUE(XmllintAccepts(golden));
    const std::vector<std::string> items = PythonElements(golden);
    ASSERT_FALSE(items.empty());
    // Tags stand at even indices, so the step of 2 looks at element names and passes over the
    // texts, where the same letter may occur.
    for (size_t i = 0; i < items.size(); i += 2) {
        EXPECT_NE(items[i], "x");  // no element came out of the device's text
    }
    // Guards the index below: size() is unsigned, so with fewer than two items the subtraction
    // would wrap to a huge number.
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[items.size() - 2], "productModel");
    EXPECT_EQ(items.back(), "IPC-<b>]]><x/>&");
}

// Builds the reply of one server with the typed AddNode overloads: the GUID appears in braces with
// upper-case digits, the port and type as plain decimals. The version is ordinary text, so its
// markup characters are escaped and not wrapped in CDATA.
TEST(XmlHelperGolden, ServerSearchResult)
{
    CXmlHelper xml;
    XMLElement* root = xml.AddNode("multicastSearchServerResult", "");
    xml.AddNode(root, "used", "true");
    xml.AddNode(root, "id", MakeGuid());
    xml.AddNode(root, "ip", "192.168.1.5");
    xml.AddNode(root, "port", 8000u);
    xml.AddNode(root, "type", 3u);
    xml.AddNode(root, "version", "V2.0 <beta>&");
    xml.AddNode(root, "mac", "00:1a:2b:3c:4d:5e");
    const std::string golden =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<multicastSearchServerResult><used>true</used>\n"
        "    <id>{12345678-9ABC-DEF0-0102-030405060708}</id>\n"
        "    <ip>192.168.1.5</ip>\n"
        "    <port>8000</port>\n"
        "    <type>3</type>\n"
        "    <version>V2.0 &lt;beta&gt;&amp;</version>\n"
        "    <mac>00:1a:2b:3c:4d:5e</mac>\n"
        "</multicastSearchServerResult>\n";
    EXPECT_EQ(xml.ToString(), golden);
    EXPECT_TRUE(XmllintAccepts(golden));
    // version is element number 6 counting the root as 0, so its text is at 2 * 6 + 1 = 13. Python
    // returns it unescaped.
    EXPECT_EQ(PythonElements(golden)[13], "V2.0 <beta>&");
}

// The WS-Discovery probe: the parsed template printed and freed of tabs and line feeds is one
// line with four blanks per nesting level before each start tag and before the end tag of each
// element that holds elements.
TEST(XmlHelperGolden, DiscoveryProbeIsOneIndentedLine)
{
    const std::string templ =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
        "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">"
        "<s:Header><wsa:MessageID></wsa:MessageID>"
        "<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
        "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action></s:Header>"
        "<s:Body><Probe><Types>dn:NetworkVideoTransmitter</Types><Scopes></Scopes></Probe></s:Body>"
        "</s:Envelope>";
    CXmlHelper xml(templ);
    // Prefixes are compared as part of the name, so the path has to repeat them exactly as the
    // template writes them; the helper does not resolve namespaces. The element was parsed without
    // a child, so the text is inserted as its first node.
    ASSERT_TRUE(xml.SetText("s:Envelope/s:Header/wsa:MessageID",
                            "uuid:12345678-9ABC-def0-0102-030405060708", false));
    // A namespace declaration is an ordinary attribute for the helper. Setting it does not rename
    // Probe or the elements below it, so paths without a prefix still find them.
    ASSERT_TRUE(xml.SetAttribute(xml.FindElement("s:Envelope/s:Body/Probe"), "xmlns",
                                 "http://schemas.xmlsoap.org/ws/2005/04/discovery"));
    std::string probe = xml.ToString();
    EXPECT_TRUE(XmllintAccepts(probe));
    std::string line;
    // Only tabs and line feeds are taken out. The blanks of the indentation stay, which is why the
    // golden line has 4, 8 or 12 of them before the tags.
    for (char c : probe) {
        if (c != '\t' && c != '\n') {
            line += c;
        }
    }
    // The template's <Scopes></Scopes> comes back as <Scopes/>, because parsing an empty pair of
    // tags makes no text node. For the same reason s:Header and s:Body, built by the parser, put
    // their children on new lines.
    const std::string golden =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
        "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">"
        "    <s:Header>"
        "        <wsa:MessageID>uuid:12345678-9ABC-def0-0102-030405060708</wsa:MessageID>"
        "        <wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
        "        <wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action>"
        "    </s:Header>"
        "    <s:Body>"
        "        <Probe xmlns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\">"
        "            <Types>dn:NetworkVideoTransmitter</Types>"
        "            <Scopes/>"
        "        </Probe>"
        "    </s:Body>"
        "</s:Envelope>";
    EXPECT_EQ(line, golden);
}

// The activation body: a parsed template with its own declaration, a password written as CDATA
// (the host's text, which may hold "]]>"), and an element added beside it.
TEST(XmlHelperGolden, ActivationBody)
{
    CXmlHelper xml(
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>"
        "<config version=\"1.0\" xmlns=\"http://www.dovrel.example/ver10\">"
        "<userPassword><password type=\"string\" maxLen=\"63\"/></userPassword></config>");
    const std::string password = "pa]]>ss&<";
    // The password element is empty in the template, so the text is inserted, and its attributes
    // are kept. Holding "]]>", it is split here and in onvifPassword in the same way.
    ASSERT_TRUE(xml.SetText("config/userPassword/password", password, true));
    ASSERT_NE(xml.AddNode(xml.FindElement("config/userPassword"), "onvifPassword", password, true), nullptr);
    const std::string golden =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
        "<config version=\"1.0\" xmlns=\"http://www.dovrel.example/ver10\">\n"
        "    <userPassword>\n"
        "        <password type=\"string\" maxLen=\"63\"><![CDATA[pa]]]]><![CDATA[>ss&<]]></password>\n"
        "        <onvifPassword><![CDATA[pa]]]]><![CDATA[>ss&<]]></onvifPassword>\n"
        "    </userPassword>\n"
        "</config>\n";
    EXPECT_EQ(xml.ToString(), golden);
    EXPECT_TRUE(XmllintAccepts(golden));
    const std::vector<std::string> items = PythonElements(golden);
    // Four elements give eight items, with the two passwords at 5 and 7. The tags are not compared
    // because ElementTree puts the default namespace in front of each name, as in "{...}config".
    ASSERT_EQ(items.size(), 8u);
    EXPECT_EQ(items[5], password);
    EXPECT_EQ(items[7], password);
}

// The host's notifyIPInfos document, read the way the notify role reads it.
TEST(XmlHelperGolden, HostDescriptionListIsReadByAttributes)
{
    CXmlHelper xml;
    // The line feeds and blanks between the elements are dropped by tinyxml2 in its default mode,
    // so the first child of the list is the info element.
    ASSERT_TRUE(xml.Parse(
        "<notifyIPInfos count=\"2\">\n"
        "  <info devName=\"Host &amp; Co\" MAC=\"00:11:22:33:44:55\" netPort=\"70000\" devActivated=\"-1\"/>\n"
        "  <other productSeries=\"2\"/>\n"
        "</notifyIPInfos>"));
    XMLElement* list = xml.FindElement("notifyIPInfos");
    ASSERT_NE(list, nullptr);
    unsigned int count = 99;
    EXPECT_TRUE(xml.GetAttribute(list, "count", count));
    EXPECT_EQ(count, 2u);
    XMLElement* first = xml.FindElement(list, "info");
    std::string name;
    EXPECT_TRUE(xml.GetAttribute(first, "devName", name));
    EXPECT_EQ(name, "Host & Co");
    unsigned int netPort = 0;
    // 70000 does not fit 16 bits and is returned whole: the reader converts to the type of the
    // output and knows nothing of port ranges, which are left to the caller.
    EXPECT_TRUE(xml.GetAttribute(first, "netPort", netPort));
    EXPECT_EQ(netPort, 70000u);
    int activated = 0;
    EXPECT_TRUE(xml.GetAttribute(first, "devActivated", activated));
    EXPECT_EQ(activated, -1);
    XMLElement* second = xml.NextSiblingElement(first);  // any name
    unsigned int series = 0;
    EXPECT_TRUE(xml.GetAttribute(second, "productSeries", series));
    EXPECT_EQ(series, 2u);
    // series still holds 2 from the attribute before. The failed read sets it to 0, so a value
    // from one attribute does not leak into the next.
    EXPECT_FALSE(xml.GetAttribute(second, "softVer", series));
    EXPECT_EQ(series, 0u);
    EXPECT_EQ(xml.NextSiblingElement(second), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Typed accessors

TEST(XmlHelperTyped, WritersFormatEveryType)
{
    CXmlHelper xml;
    XMLElement* root = xml.AddNode("r", "");
    struct Case {
        XMLElement* elem;
        const char* text;
    };
    // The elements are built while the table is filled, in the order of the rows, and checked
    // afterwards. Doubles depend on the form of the call: below a parent element they are fixed
    // with 13 decimals, so 2.5 gives "2.5000000000000", while by path alone they follow the stream
    // default, so 1234567 gives "1.23457e+06".
    const Case cases[] = {
        {xml.AddNode(root, "port", 8080u), "8080"},
        {xml.AddNode(root, "u", std::numeric_limits<unsigned int>::max()), "4294967295"},
        {xml.AddNode(root, "i", -5), "-5"},
        {xml.AddNode(root, "i", std::numeric_limits<int>::min()), "-2147483648"},
        {xml.AddNode(root, "l", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {xml.AddNode(root, "ul", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {xml.AddNode(root, "d", 2.5), "2.5000000000000"},      // under a parent: fixed, 13 digits
        {xml.AddNode(root, "d", 0.1), "0.1000000000000"},
        {xml.AddNode(root, "d", -1234567.0), "-1234567.0000000000000"},
        {xml.AddNode("d", 2.5), "2.5"},                         // by path: 6 significant digits
        {xml.AddNode("d", 1234567.0), "1.23457e+06"},
        {xml.AddNode("d", 0.1), "0.1"},
        {xml.AddNode("d", 100.0), "100"},
        {xml.AddNode(root, "g", MakeGuid()), "{12345678-9ABC-DEF0-0102-030405060708}"},
        {xml.AddNode("g", GUID{}), "{00000000-0000-0000-0000-000000000000}"},
        {xml.AddNode("n", 7u), "7"},
        {xml.AddNode("n", int64_t{-7}), "-7"},
        {xml.AddNode("n", uint64_t{7}), "7"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.elem, nullptr) << c.text;
        std::string text;
        EXPECT_TRUE(xml.GetText(c.elem, text));
        EXPECT_EQ(text, c.text);
        // The element is the start and its own name the path. As the start element's name is
        // skipped, this asks about the element itself.
        EXPECT_FALSE(xml.IsCData(c.elem, c.elem->Name()));
    }
    EXPECT_EQ(xml.AddNode(nullptr, "x", 1u), nullptr);
    EXPECT_EQ(xml.AddNode(nullptr, "x", 1.0), nullptr);

    // Every int form of SetText writes -5; SetText and SetAttribute of the other types.
    CXmlHelper doc("<r><a>old</a><b><![CDATA[old]]></b><c/></r>");
    XMLElement* r = doc.GetRootElement();
    EXPECT_TRUE(doc.SetText("r/a", -5));
    // The old content of b is CDATA. The typed forms write plain text, so the section is replaced
    // and does not stay around the number.
    EXPECT_TRUE(doc.SetText(r, "b", -5));
    EXPECT_TRUE(doc.SetText(r->FirstChildElement("c"), -5));
    EXPECT_EQ(doc.ToString(), std::string(kDecl) + "\n<r>\n    <a>-5</a>\n    <b>-5</b>\n    <c>-5</c>\n</r>\n");
    EXPECT_TRUE(doc.SetText(r, std::string("a"), 42u));
    EXPECT_TRUE(doc.SetText(r, "b", int64_t{-9}));
    EXPECT_TRUE(doc.SetText(r, "c", uint64_t{9}));
    EXPECT_TRUE(doc.SetText("a", MakeGuid()));
    EXPECT_TRUE(doc.SetAttribute(r, "u", 4294967295u));
    // Written as a difference because 2147483648 does not fit an int: with a minus sign in front
    // the constant would have a wider type, and another overload would be in question.
    EXPECT_TRUE(doc.SetAttribute("r", "i", -2147483647 - 1));
    EXPECT_TRUE(doc.SetAttribute(r, "l", std::numeric_limits<int64_t>::min()));
    EXPECT_TRUE(doc.SetAttribute("r", "ul", std::numeric_limits<uint64_t>::max()));
    EXPECT_TRUE(doc.SetAttribute(r, "g", MakeGuid()));
    // New attributes are printed in the order in which they were set, whether they were set
    // through the element or through a path.
    EXPECT_EQ(doc.ToString(), std::string(kDecl) +
                                  "\n<r u=\"4294967295\" i=\"-2147483648\" l=\"-9223372036854775808\" "
                                  "ul=\"18446744073709551615\" g=\"{12345678-9ABC-DEF0-0102-030405060708}\">\n"
                                  "    <a>{12345678-9ABC-DEF0-0102-030405060708}</a>\n"
                                  "    <b>-9</b>\n"
                                  "    <c>9</c>\n"
                                  "</r>\n");
    EXPECT_FALSE(doc.SetText("missing", 1));
    EXPECT_FALSE(doc.SetText(r, "missing", 1u));
    EXPECT_FALSE(doc.SetText(static_cast<XMLElement*>(nullptr), MakeGuid()));
    EXPECT_FALSE(doc.SetAttribute("missing", "n", 1));
    EXPECT_FALSE(doc.SetAttribute(static_cast<XMLElement*>(nullptr), "n", uint64_t{1}));
}

// Text readers: (element text, expected value) per type. Out-of-range numbers give the type's
// limit, the rule of stream extraction, for every type alike.
TEST(XmlHelperTyped, TextReadersConvertValidInvalidAndOverflowingTexts)
{
    struct UCase { const char* xml; unsigned int value; };
    // Leading blanks are skipped and reading stops at the first character that is not a digit, so
    // "12abc" gives 12 and "0x1F" gives 0. Text without a number gives 0. The value for "-5" is 2
    // to the power of 32 minus 5, that is 4294967291.
    const UCase uCases[] = {
        {"<a>8080</a>", 8080u}, {"<a> 12</a>", 12u}, {"<a>12abc</a>", 12u}, {"<a>+7</a>", 7u},
        {"<a>abc</a>", 0u},     {"<a></a>", 0u},     {"<a/>", 0u},          {"<a><b>5</b></a>", 0u},
        {"<a>4294967295</a>", 4294967295u}, {"<a>4294967296</a>", 4294967295u},
        {"<a>99999999999999999999</a>", 4294967295u},
        {"<a>-5</a>", 4294967291u},  // stream extraction negates in the unsigned type
        {"<a>0x1F</a>", 0u},
    };
    for (const UCase& c : uCases) {
        CXmlHelper xml(c.xml);
        // 77 is not an expected value in these tables, so an output left untouched would be
        // noticed. The result is true even for "abc": it says that the element exists, not that
        // its text was a number.
        unsigned int v = 77;
        EXPECT_TRUE(xml.GetText("a", v)) << c.xml;
        EXPECT_EQ(v, c.value) << c.xml;
    }

    struct ICase { const char* xml; int value; };
    // Text read into an int may be hexadecimal when 0x or 0X comes first after blanks, and its 32
    // bits are taken as they are, so 0xFFFFFFFF is -1. A sign in front ends that: "-0x1F" is read
    // as decimal and stops after "-0". A leading comment gives 0 here, while the string form of
    // GetText skips comments.
    const ICase iCases[] = {
        {"<a>42</a>", 42},        {"<a>-5</a>", -5},         {"<a> 12abc</a>", 12},
        {"<a>0x1F</a>", 31},      {"<a>0X1f</a>", 31},       {"<a> 0x10</a>", 16},
        {"<a>0xFFFFFFFF</a>", -1}, {"<a>-0x1F</a>", 0},      {"<a>abc</a>", 0},
        {"<a/>", 0},              {"<a><!--c-->5</a>", 0},   {"<a><b>5</b></a>", 0},
        {"<a>2147483647</a>", 2147483647}, {"<a>2147483648</a>", 2147483647},
        {"<a>-2147483649</a>", -2147483647 - 1}, {"<a>99999999999999999999</a>", 2147483647},
        {"<a>0x1FFFFFFFF</a>", -1},
    };
    for (const ICase& c : iCases) {
        CXmlHelper xml(c.xml);
        int v = 77;
        EXPECT_TRUE(xml.GetText("a", v)) << c.xml;
        EXPECT_EQ(v, c.value) << c.xml;
    }

    struct LCase { const char* xml; int64_t value; };
    // The two ends of the range and the first number beyond each end: 9223372036854775808 is one
    // too many and gives the largest value instead of wrapping to a negative one.
    const LCase lCases[] = {
        {"<a>-9223372036854775808</a>", std::numeric_limits<int64_t>::min()},
        {"<a>9223372036854775807</a>", std::numeric_limits<int64_t>::max()},
        {"<a>9223372036854775808</a>", std::numeric_limits<int64_t>::max()},
        {"<a>-9223372036854775809</a>", std::numeric_limits<int64_t>::min()},
        {"<a>-12x</a>", -12}, {"<a>x</a>", 0}, {"<a/>", 0},
    };
    for (const LCase& c : lCases) {
        CXmlHelper xml(c.xml);
        int64_t v = 77;
        EXPECT_TRUE(xml.GetText("a", v)) << c.xml;
        EXPECT_EQ(v, c.value) << c.xml;
    }

    struct ULCase { const char* xml; uint64_t value; };
    const ULCase ulCases[] = {
        {"<a>18446744073709551615</a>", std::numeric_limits<uint64_t>::max()},
        {"<a>18446744073709551616</a>", std::numeric_limits<uint64_t>::max()},
        {"<a>123456789012</a>", 123456789012ull}, {"<a>z</a>", 0}, {"<a/>", 0},
    };
    for (const ULCase& c : ulCases) {
        CXmlHelper xml(c.xml);
        uint64_t v = 77;
        EXPECT_TRUE(xml.GetText("a", v)) << c.xml;
        EXPECT_EQ(v, c.value) << c.xml;
    }

    struct DCase { const char* xml; double value; };
    // The finite values are exact in binary, so comparing doubles with == is sound. The text with
    // 13 decimals is what the writer makes of 2.5 below a parent, and 1e999 lies beyond the range
    // of a double and gives HUGE_VAL.
    const DCase dCases[] = {
        {"<a>2.5</a>", 2.5},  {"<a> -0.125x</a>", -0.125}, {"<a>1e3</a>", 1000.0},
        {"<a>abc</a>", 0.0},  {"<a/>", 0.0},               {"<a>2.5000000000000</a>", 2.5},
        {"<a>1e999</a>", HUGE_VAL},
    };
    for (const DCase& c : dCases) {
        CXmlHelper xml(c.xml);
        double v = 77.0;
        EXPECT_TRUE(xml.GetText("a", v)) << c.xml;
        EXPECT_EQ(v, c.value) << c.xml;
    }
}

TEST(XmlHelperTyped, AttributeReadersConvertValidInvalidAndOverflowingValues)
{
    CXmlHelper xml(
        "<r hex=\"0x1F\" n=\"42\" neg=\"-7\" part=\"12abc\" word=\"abc\" empty=\"\" "
        "big=\"99999999999\" small=\"-99999999999\" u64=\"18446744073709551615\" "
        "g=\"{12345678-9abc-DEF0-0102-030405060708}\" gbad=\"{1234}\"/>");
    struct ICase { const char* name; int value; };
    // Attributes are read as decimal only: "0x1F" stops at the x and gives 0, although the same
    // characters as element text give 31 for an int.
    const ICase iCases[] = {
        {"hex", 0}, {"n", 42}, {"neg", -7}, {"part", 12}, {"word", 0}, {"empty", 0},
        {"big", 2147483647}, {"small", -2147483647 - 1},  // atoi without its undefined overflow
    };
    for (const ICase& c : iCases) {
        int v = 77;
        EXPECT_TRUE(xml.GetAttribute("r", c.name, v)) << c.name;
        EXPECT_EQ(v, c.value) << c.name;
    }
    struct UCase { const char* name; unsigned int value; };
    const UCase uCases[] = {
        {"n", 42u}, {"part", 12u}, {"word", 0u}, {"empty", 0u}, {"big", 4294967295u}, {"hex", 0u},
    };
    for (const UCase& c : uCases) {
        unsigned int v = 77;
        EXPECT_TRUE(xml.GetAttribute(xml.GetRootElement(), c.name, v)) << c.name;
        EXPECT_EQ(v, c.value) << c.name;
    }
    int64_t l = 0;
    // The same attribute gave the lowest int above; 64 bits hold it, so here it comes back
    // unchanged.
    EXPECT_TRUE(xml.GetAttribute("r", "small", l));
    EXPECT_EQ(l, -99999999999ll);
    uint64_t ul = 0;
    EXPECT_TRUE(xml.GetAttribute("r", "u64", ul));
    EXPECT_EQ(ul, std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE(xml.GetAttribute(xml.GetRootElement(), "word", ul));
    EXPECT_EQ(ul, 0u);

    GUID g{};
    // The attribute is partly written in lower case while the writer uses upper case; the reader
    // takes both.
    EXPECT_TRUE(xml.GetAttribute("r", "g", g));
    EXPECT_TRUE(g == MakeGuid());
    // Starting from a real GUID shows that unreadable text sets the output to the null GUID. The
    // call still returns true because the attribute is there, so callers that need a valid GUID
    // have to check IsNullGuid as well.
    g = MakeGuid();
    EXPECT_TRUE(xml.GetAttribute("r", "gbad", g));
    EXPECT_TRUE(IsNullGuid(g));
    g = MakeGuid();
    EXPECT_TRUE(xml.GetAttribute("r", "empty", g));
    EXPECT_TRUE(IsNullGuid(g));
}

// Missing elements and attributes: false, and the output reset whatever it held.
TEST(XmlHelperTyped, MissingElementsAndAttributesResetTheOutput)
{
    CXmlHelper xml("<r><a>5</a></r>");
    XMLElement* r = xml.GetRootElement();
    // A typed null pointer selects the overloads that take an element, which a bare nullptr could
    // not do.
    XMLElement* none = nullptr;
    unsigned int u = 9;
    int i = 9;
    int64_t l = 9;
    uint64_t ul = 9;
    double d = 9;
    GUID g = MakeGuid();

    // The variable is set to 9 again after each check, so the next failing call has to do its own
    // reset and cannot live on the one before.
    EXPECT_FALSE(xml.GetText("r/missing", u)); EXPECT_EQ(u, 0u); u = 9;
    EXPECT_FALSE(xml.GetText(none, u));        EXPECT_EQ(u, 0u); u = 9;
    EXPECT_FALSE(xml.GetText(r, "missing", u)); EXPECT_EQ(u, 0u);
    EXPECT_FALSE(xml.GetText("missing", i));   EXPECT_EQ(i, 0); i = 9;
    EXPECT_FALSE(xml.GetText(none, i));        EXPECT_EQ(i, 0);
    EXPECT_FALSE(xml.GetText(r, "missing", l)); EXPECT_EQ(l, 0);
    EXPECT_FALSE(xml.GetText("missing", ul));  EXPECT_EQ(ul, 0u);
    EXPECT_FALSE(xml.GetText(r, "missing", d)); EXPECT_EQ(d, 0.0); d = 9;
    EXPECT_FALSE(xml.GetText(none, d));        EXPECT_EQ(d, 0.0);
    EXPECT_FALSE(xml.GetText("missing", g));   EXPECT_TRUE(IsNullGuid(g)); g = MakeGuid();
    EXPECT_FALSE(xml.GetText(r, "missing", g)); EXPECT_TRUE(IsNullGuid(g));

    u = 9; i = 9; l = 9; ul = 9; g = MakeGuid();
    EXPECT_FALSE(xml.GetAttribute("r", "missing", u)); EXPECT_EQ(u, 0u);
    EXPECT_FALSE(xml.GetAttribute(r, "missing", i));   EXPECT_EQ(i, 0);
    EXPECT_FALSE(xml.GetAttribute("r", "missing", l)); EXPECT_EQ(l, 0);
    EXPECT_FALSE(xml.GetAttribute(r, "missing", ul));  EXPECT_EQ(ul, 0u);
    EXPECT_FALSE(xml.GetAttribute("r", "missing", g)); EXPECT_TRUE(IsNullGuid(g));
    i = 9;
    EXPECT_FALSE(xml.GetAttribute("missing", "n", i)); EXPECT_EQ(i, 0);
    i = 9;
    EXPECT_FALSE(xml.GetAttribute(none, "n", i));      EXPECT_EQ(i, 0);

    // Present element: the parent form with a null parent starts at the root.
    EXPECT_TRUE(xml.GetText(none, "a", u));
    EXPECT_EQ(u, 5u);
}

TEST(XmlHelperTyped, GuidTextRoundTrips)
{
    CXmlHelper xml;
    XMLElement* root = xml.AddNode("r", "");
    // An element with an empty text is present, so reading a GUID from it succeeds and gives the
    // null GUID.
    XMLElement* empty = xml.AddNode(root, "e", "");
    GUID g = MakeGuid();
    EXPECT_TRUE(xml.GetText(empty, g));
    EXPECT_TRUE(IsNullGuid(g));

    GUID made{};
    ASSERT_TRUE(CreateGuid(&made));
    ASSERT_TRUE(xml.SetText(root, "e", made));
    GUID back{};
    EXPECT_TRUE(xml.GetText("r/e", back));
    EXPECT_TRUE(back == made);
    ASSERT_TRUE(xml.SetAttribute("r/e", "id", made));
    // Cleared between the reads; otherwise the match left by the text would hide a failure to read
    // the attribute.
    back = GUID{};
    EXPECT_TRUE(xml.GetAttribute(xml.FindElement("e"), "id", back));
    EXPECT_TRUE(back == made);
    back = GUID{};
    EXPECT_TRUE(xml.GetText(root, "e", back));
    EXPECT_TRUE(back == made);

    ASSERT_TRUE(xml.SetText("r/e", "not a guid", false));
    g = MakeGuid();
    EXPECT_TRUE(xml.GetText("r/e", g));
    EXPECT_TRUE(IsNullGuid(g));
}

namespace {
// A locale that groups thousands and writes a decimal comma, as a host might install.
struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // One byte of value 3, not the digit: digits are grouped in threes from the right, again and
    // again, so 1234567 would be written as 1.234.567.
    std::string do_grouping() const override { return "\3"; }
};
}  // namespace

// A string stream takes over the global locale when it is created, so number conversion that does
// not set the classic locale would follow the host. XML numbers have to look the same on each
// machine.
TEST(XmlHelperTyped, NumberTextsIgnoreTheHostsGlobalLocale)
{
    // global returns the locale that was in force, which is kept for putting back. The new locale
    // owns the facet and deletes it with its last copy, so there is nothing to free here.
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    CXmlHelper xml;
    XMLElement* root = xml.AddNode("r", "");
    std::string text;
    // Under this locale an ordinary stream would write 1.234.567 here and a decimal comma in the
    // two numbers that follow. Both forms of the double writer are tried because they format
    // differently.
    xml.GetText(xml.AddNode(root, "u", 1234567u), text);
    EXPECT_EQ(text, "1234567");
    xml.GetText(xml.AddNode(root, "d", 2.5), text);
    EXPECT_EQ(text, "2.5000000000000");
    xml.GetText(xml.AddNode("d", 1234.5), text);
    EXPECT_EQ(text, "1234.5");
    // With the grouping in force an extraction would take the point as a separator and could read
    // 1234. Read by the classic rules, the number ends at the point and is 1.
    xml.AddNode(root, "g", "1.234");
    unsigned int u = 0;
    EXPECT_TRUE(xml.GetText("r/g", u));
    // The locale belongs to the whole process, so it has to be put back before the test ends. The
    // checks up to here are EXPECT_ ones; an ASSERT_ that fails would return first and leave the
    // locale to the tests that follow.
    std::locale::global(saved);
    EXPECT_EQ(u, 1u);  // "." is no thousands separator on the wire
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

// One random element tree, written both ways: built with AddNode/SetAttribute and printed, and
// written with CXmlWriter. Texts and attribute values come from markup characters, so escaping
// and the CDATA split are exercised; an element may carry a text, children, both, or nothing.
struct TreeBuilder {
    // The three members are references: the caller owns the generator, the document and the
    // writer, and they must outlive the builder. Sharing one generator makes each round continue
    // the number sequence and so get another tree.
    std::mt19937& rng;
    CXmlHelper& doc;
    CXmlWriter& writer;

    std::string RandomText()
    {
        // The two bytes of the accented letter form one piece, so random joining cannot split them
        // and the text stays valid UTF-8.
        static const char* const pieces[] = {"]]>", "]]", "]", ">", "<", "&", "\"", "'", "a", " ",
                                             "\t", "\n", "<![CDATA[", "&amp;", "\xc3\xa9", "-->"};
        std::string text;
        // Zero to four pieces are drawn, so an empty text occurs as well.
        for (int n = static_cast<int>(rng() % 5); n > 0; --n) {
            text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        }
        return text;
    }

    // Makes one element in the document and the same one in the writer, then calls itself for the
    // children. The calls to the writer have to follow its order: open, attributes, text,
    // children, close. The function returns void because ASSERT_ macros need that; a failed one
    // leaves just this level, and the callers above go on.
    void Element(XMLElement* parent, int depth)
    {
        static const char* const names[] = {"a", "item", "s:Envelope", "x-y.z_1", "productInfo"};
        static const char* const attrs[] = {"type", "unit", "k:v", "factoryName"};
        const char* name = names[rng() % (sizeof names / sizeof *names)];
        const unsigned shape = rng() % 4;  // 0 nothing, 1 text, 2 children, 3 text and children
        const bool cdata = rng() % 2 == 0;
        const std::string text = RandomText();
        XMLElement* elem = nullptr;
        // The top call has no parent. The document is still without a root, so AddNodeToRoot makes
        // this element the root.
        if (parent == nullptr) {
            elem = doc.AddNodeToRoot(name, text, cdata);
        } else {
            elem = doc.AddNode(parent, name, text, cdata);
        }
        ASSERT_NE(elem, nullptr);
        // AddNode creates a text node even for an empty text. For the shapes without text it is
        // removed, or the document would print a start and an end tag where the writer prints
        // <a/>.
        if (shape == 0 || shape == 2) doc.DeleteChildren(elem);  // no text node
        writer.OpenElement(name);
        // Zero to two attributes, named by position, so no name comes twice in one element. A
        // repeated name would be misuse and spoil the writer.
        const unsigned attrCount = rng() % 3;
        for (unsigned i = 0; i < attrCount; ++i) {
            const std::string value = RandomText();
            ASSERT_TRUE(doc.SetAttribute(elem, attrs[i], value));
            writer.AddAttribute(attrs[i], value.c_str());
        }
        // The text comes before the children because the document also holds its text node as the
        // first child.
        if (shape == 1 || shape == 3) writer.AddText(text.c_str(), cdata);
        // Elements exist at depths 0 to 4; at depth 4 the shapes with children get none, which
        // bounds the recursion. Otherwise there are one to three children.
        if ((shape == 2 || shape == 3) && depth < 4) {
            for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) Element(elem, depth + 1);
        }
        // Closed after the recursion has returned, so the nesting of open elements in the writer
        // follows the nesting of these calls.
        writer.CloseElement();
    }
};

}  // namespace

TEST(XmlHelperWriter, PrintsWhatTheBuiltDocumentPrints)
{
    // A fixed seed, and the builder uses the raw numbers without a library distribution. The
    // standard fixes the sequence of mt19937, so a failing round can be repeated by its number.
    std::mt19937 rng(20240601);
    for (int round = 0; round < 200; ++round) {
        CXmlHelper doc;
        CXmlWriter writer;
        TreeBuilder builder{rng, doc, writer};
        builder.Element(nullptr, 0);
        // A spoiled writer prints an empty text. Asking Ok first tells misuse by the builder from
        // a real difference in printing.
        ASSERT_TRUE(writer.Ok()) << round;
        const std::string expected = doc.ToString();
        ASSERT_EQ(writer.ToString(), expected) << round;
        // Starts xmllint for rounds 0, 50, 100 and 150 only, as each check costs a process and a
        // temporary directory; the other rounds rest on the comparison with the document.
        if (round % 50 == 0) {
            EXPECT_TRUE(XmllintAccepts(expected)) << expected;
        }
    }
}

TEST(XmlHelperWriter, ShapesOfElementsTextsAndAttributes)
{
    CXmlWriter writer;
    writer.OpenElement("r");
    writer.AddAttribute("k", nullptr);              // an empty value
    writer.AddElement("none", nullptr);             // no text node
    writer.AddElement("empty", "");                 // an empty text node
    writer.AddElement("esc", "a<b>&c\"'");          // text escapes & < > only
    writer.OpenElement("at");
    writer.AddAttribute("v", "<&>\"'");             // attributes escape all five
    writer.CloseElement();
    writer.AddElement("cd", "x]]>y", true);         // "]]>" split over two sections
    writer.OpenElement("open");
    writer.OpenElement("inner");                    // both left open: ToString closes them
    // Elements that are still open are no misuse; Ok is about the calls made so far.
    EXPECT_TRUE(writer.Ok());
    const std::string golden = std::string(kDecl) +
                               "\n<r k=\"\">\n"
                               "    <none/>\n"
                               "    <empty></empty>\n"
                               "    <esc>a&lt;b&gt;&amp;c\"'</esc>\n"
                               "    <at v=\"&lt;&amp;&gt;&quot;&apos;\"/>\n"
                               "    <cd><![CDATA[x]]]]><![CDATA[>y]]></cd>\n"
                               "    <open>\n"
                               "        <inner/>\n"
                               "    </open>\n"
                               "</r>\n";
    EXPECT_EQ(writer.ToString(), golden);
    // The first ToString closed the open elements. The second must not close or add anything
    // again.
    EXPECT_EQ(writer.ToString(), golden);  // the same text again
    EXPECT_TRUE(XmllintAccepts(golden));
    std::string text;
    CXmlHelper back(golden);
    EXPECT_TRUE(back.GetText("r/cd", text));
    EXPECT_EQ(text, "x]]>y");

    CXmlWriter empty;
    EXPECT_EQ(empty.ToString(), kDecl);  // what an empty CXmlHelper prints
    CXmlHelper emptyDoc;
    EXPECT_EQ(emptyDoc.ToString(), kDecl);
}

TEST(XmlHelperWriter, MisuseSpoilsTheWriter)
{
    // A plain function pointer is enough because the lambdas capture nothing and get their writer
    // as an argument.
    struct Case {
        const char* what;
        void (*write)(CXmlWriter&);
    };
    // The rows cover bad names, attributes outside a start tag that is still open, content outside
    // the single root, unbalanced closing, and writing after the text was taken. Several make
    // valid calls first, so that the misuse happens in a certain state: AddElement("r", "t")
    // leaves a finished root, and OpenElement("r") an open start tag.
    const Case cases[] = {
        {"null element name", [](CXmlWriter& w) { w.OpenElement(nullptr); }},
        {"empty element name", [](CXmlWriter& w) { w.OpenElement(""); }},
        {"path as a name", [](CXmlWriter& w) { w.OpenElement("r"); w.AddElement("a/b", "t"); }},
        {"blank in a name", [](CXmlWriter& w) { w.OpenElement("a b"); }},
        {"digit first", [](CXmlWriter& w) { w.OpenElement("1a"); }},
        {"markup in a name", [](CXmlWriter& w) { w.OpenElement("r"); w.OpenElement("<x>"); }},
        {"invalid attribute name",
         [](CXmlWriter& w) { w.OpenElement("r"); w.AddAttribute("a=\"1\" b", "v"); }},
        {"null attribute name", [](CXmlWriter& w) { w.OpenElement("r"); w.AddAttribute(nullptr, "v"); }},
        {"repeated attribute",
         [](CXmlWriter& w) { w.OpenElement("r"); w.AddAttribute("k", "1"); w.AddAttribute("k", "2"); }},
        {"attribute after text",
         [](CXmlWriter& w) { w.OpenElement("r"); w.AddText("t"); w.AddAttribute("k", "1"); }},
        {"attribute after a child",
         [](CXmlWriter& w) { w.OpenElement("r"); w.AddElement("c", "t"); w.AddAttribute("k", "1"); }},
        {"attribute before any element", [](CXmlWriter& w) { w.AddAttribute("k", "1"); }},
        {"text before the root", [](CXmlWriter& w) { w.AddText("t"); }},
        {"text after the root", [](CXmlWriter& w) { w.AddElement("r", "t"); w.AddText("u"); }},
        {"second root", [](CXmlWriter& w) { w.AddElement("r", "t"); w.OpenElement("s"); }},
        {"close without element", [](CXmlWriter& w) { w.CloseElement(); }},
        {"one close too many", [](CXmlWriter& w) { w.AddElement("r", nullptr); w.CloseElement(); }},
        {"writing after ToString", [](CXmlWriter& w) {
             // ToString ends the document, so it can be called again but nothing can be added. The
             // late text turns even the finished document into an empty one.
             w.OpenElement("r");
             w.ToString();
             w.AddText("late");
         }},
    };
    for (const Case& c : cases) {
        CXmlWriter writer;
        c.write(writer);
        // Being spoiled is final: the calls below are valid in themselves and still do not make Ok
        // true again.
        EXPECT_FALSE(writer.Ok()) << c.what;
        // Later calls change nothing: no text at all rather than a broken one.
        writer.OpenElement("later");
        writer.AddText("x");
        EXPECT_EQ(writer.ToString(), "") << c.what;
        EXPECT_FALSE(writer.Ok()) << c.what;
    }

    // The same calls in order are fine; names with prefixes, '-', '_', '.' and non-ASCII bytes
    // are names as tinyxml2 reads them.
    CXmlWriter writer;
    writer.OpenElement("s:Envelope");
    // Declares the prefix that the element name above already uses; both belong to the same start
    // tag, so the order of the calls is right.
    writer.AddAttribute("xmlns:s", "u");
    writer.AddAttribute("a-b_c.d", "v");
    writer.AddElement("\xc3\xa9t\xc3\xa9", "t");
    writer.CloseElement();
    EXPECT_TRUE(writer.Ok());
    // A copy for the checks that follow. The text is parsed again by CXmlHelper, so the writer's
    // names are also proved readable by the path lookup, non-ASCII bytes included.
    const std::string printed = writer.ToString();
    EXPECT_TRUE(XmllintAccepts(printed)) << printed;
    CXmlHelper back(printed);
    std::string text;
    EXPECT_TRUE(back.GetText("s:Envelope/\xc3\xa9t\xc3\xa9", text));
    EXPECT_EQ(text, "t");
}
