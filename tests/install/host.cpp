// A host program built outside the source tree against the installed library: it initialises the
// library, starts a search over every protocol, stops it and quits. With an argument it also
// checks that the library it runs with was loaded from that folder.
#include <dovrel_searchandnotifysdk.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void OnXml(char*, char*, int, const char*, void*, const char*) {}
void OnInfo(char*, char*, int, const _deviceInfo*, void*, const char*) {}

// Folder of the file that holds the library's code.
std::string LibraryFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&DOVREL_SEARCH_AND_NOTIFY_Initial), &info) == 0 ||
        info.dli_fname == nullptr)
        return std::string();
    const std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string folder = LibraryFolder();
    std::printf("library folder: %s\n", folder.c_str());
    if (argc > 1 && folder != argv[1]) {
        std::fprintf(stderr, "host: the library was loaded from %s, not from %s\n", folder.c_str(),
                     argv[1]);
        return 1;
    }
    if (!DOVREL_SEARCH_AND_NOTIFY_Initial()) {
        std::fprintf(stderr, "host: Initial failed\n");
        return 1;
    }
    const unsigned int all = SEARCH_PROTOCOL_MHED | SEARCH_PROTOCOL_ONVIF | SEARCH_PROTOCOL_UPNP |
                             SEARCH_PROTOCOL_DH | SEARCH_PROTOCOL_HIK | SEARCH_PROTOCOL_UNIVIEW |
                             SEARCH_PROTOCOL_QIV | SEARCH_PROTOCOL_SPECO;
    const unsigned int search = DOVREL_SEARCH_AND_NOTIFY_Start_Search(OnXml, OnInfo, nullptr, all, 0);
    if (search == 0) {
        std::fprintf(stderr, "host: Start_Search gave no handle\n");
        DOVREL_SEARCH_AND_NOTIFY_Quit();
        return 1;
    }
    DOVREL_SEARCH_AND_NOTIFY_Stop_Search(search);
    DOVREL_SEARCH_AND_NOTIFY_Quit();
    std::printf("search %u started and stopped\n", search);
    return 0;
}
