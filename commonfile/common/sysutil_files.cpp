// System utilities: module paths, the data folder and folder listings.
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sysutil.h"

namespace {

// Folder listings take patterns of "folder" plus two characters in a 256-byte buffer.
constexpr size_t kMaxListFolder = 253;

bool SelfExecutable(std::string* path)
{
    char buf[PATH_MAX];
    // readlink adds no terminating zero and silently cuts a long target, so a result that fills
    // the whole buffer counts as failure and the string is built from the byte count.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) return false;
    path->assign(buf, static_cast<size_t>(n));
    return true;
}

// A null module stands for the program itself. *path is assigned only on success, so callers clear
// it themselves on failure.
bool ModuleFullPath(SYS_MODULE module, std::string* path)
{
    if (!module) return SelfExecutable(path);
    Dl_info info{};
    link_map* map = nullptr;
    // dladdr1 accepts an address inside a loaded object, which is why GetThisModule can pass the
    // address of a function as the module.
    if (::dladdr1(module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || !map)
        return false;
    // The program itself has an empty name in the loader's list.
    if (!map->l_name || map->l_name[0] == '\0') return SelfExecutable(path);
    const char* name = map->l_name;
    if (name[0] == '/') {
        path->assign(name);
        return true;
    }
    // A relative name is resolved against the current directory at the time of this call. realpath
    // allocates the result with malloc, hence the std::free deleter.
    std::unique_ptr<char, decltype(&std::free)> full(::realpath(name, nullptr), &std::free);
    if (!full) return false;
    path->assign(full.get());
    return true;
}

// Clears out over size bytes and copies text when it fits with its terminating zero.
int CopyFolderText(const std::string& text, char* out, unsigned size)
{
    if (!out || size == 0) return 0;
    std::memset(out, 0, size);
    // Text that does not fit is refused, not cut: the 16 characters of the common data folder need
    // size 17, and size 16 gives 0 and an empty buffer.
    if (text.empty() || text.size() + 1 > size) return 0;
    std::memcpy(out, text.data(), text.size());
    return static_cast<int>(text.size());
}

// Some file systems report DT_UNKNOWN, and only then is the extra lstat made. Neither way follows
// symbolic links, so a link to a folder is listed as a file and cannot lead the recursion into a
// loop.
bool IsFolderEntry(const std::string& path, const dirent* e)
{
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ListInto(const std::string& folder, std::vector<std::string>& files)
{
    if (folder.size() >= PATH_MAX) return;
    std::vector<std::pair<std::string, bool>> entries;  // path, is a folder
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string path = folder + "/" + e->d_name;
        const bool isFolder = IsFolderEntry(path, e);
        entries.emplace_back(std::move(path), isFolder);
    }
    ::closedir(dir);  // closed before descending: deep trees hold no descriptors open
    // Files of a subfolder land where that subfolder stood in the readdir order; folders
    // themselves are not added to the list.
    for (auto& entry : entries) {
        if (entry.second)
            ListInto(entry.first, files);
        else
            files.push_back(std::move(entry.first));
    }
}

}  // namespace

SYS_MODULE GetThisModule() { return reinterpret_cast<SYS_MODULE>(&GetThisModule); }

void GetModulePath(SYS_MODULE module, char* buffer, unsigned size)
{
    if (!buffer || size == 0) return;
    std::string path;
    if (!ModuleFullPath(module, &path)) path.clear();
    // A long path is cut here, unlike in GetModuleFolder: "/opt/app" with size 5 gives "/opt".
    const size_t n = path.size() < size - 1 ? path.size() : size - 1;
    std::memcpy(buffer, path.data(), n);
    buffer[n] = '\0';
}

int GetModuleFolder(SYS_MODULE module, char* out, unsigned size)
{
    std::string path;
    if (!ModuleFullPath(module, &path)) path.clear();
    // The separator stays at the end: "/opt/app/run" becomes "/opt/app/". A path without one gives
    // an empty result and 0.
    const size_t slash = path.rfind(SYS_PATH_SEPARATOR);
    if (slash == std::string::npos)
        path.clear();
    else
        path.resize(slash + 1);
    return CopyFolderText(path, out, size);
}

int GetCommonDataFolder(char* out, unsigned size)
{
    // The machine-wide, writable data of installed programs.
    return CopyFolderText("/var/lib/tamsel/", out, size);
}

bool ListFolderEntries(const char* folder, std::vector<std::string>& names)
{
    names.clear();
    if (!folder || std::strlen(folder) >= kMaxListFolder) return false;
    DIR* dir = ::opendir(folder);
    if (!dir) return false;
    while (const dirent* e = ::readdir(dir)) {
        // The leading-dot test drops "." and ".." along with hidden entries. Subfolders are kept,
        // and names come without the folder in front.
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    return true;
}

bool ListFilesRecursive(const std::string& folder, std::vector<std::string>& files)
{
    // New paths are appended, so what files already held stays in front.
    ListInto(folder, files);
    return true;
}
