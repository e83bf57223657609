// Finding a board's objects and their debug files on the host, every
// candidate checked by its build ID, so that a rebuilt file never names
// another build's addresses.
#include "name/debug_lookup.h"

namespace {

bool has_id(const std::string &path, const std::string &build_id) {
    elf_image f(path);
    return f.ok() && f.build_id() == build_id;
}

std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// A path with a ".." component: one a board's /proc/self/maps never
// gives (its paths are resolved), and one that would climb out of the
// sysroot or a debug directory.
bool climbs(const std::string &path) {
    for (size_t at = 0; (at = path.find("..", at)) != std::string::npos; at += 2)
        if ((at == 0 || path[at - 1] == '/') && (at + 2 == path.size() || path[at + 2] == '/')) return true;
    return false;
}

}  // namespace

std::vector<std::string> object_files(const lookup_dirs &dirs, const std::string &path,
                                      const std::string &build_id) {
    std::vector<std::string> files;
    if (build_id.size() < 4 || build_id.find_first_not_of("0123456789abcdef") != std::string::npos ||
        path.empty() || path[0] != '/' || climbs(path))
        return files;
    // None given: the sysroot's own, where GDB looks by default.
    const std::vector<std::string> usual = {dirs.sysroot + "/usr/lib/debug"};
    const std::vector<std::string> &debug_dirs = dirs.debug_dirs.empty() ? usual : dirs.debug_dirs;
    for (const std::string &d : debug_dirs) {
        std::string f = d + "/.build-id/" + build_id.substr(0, 2) + "/" + build_id.substr(2) + ".debug";
        if (has_id(f, build_id)) {
            files.push_back(f);
            break;
        }
    }
    std::string object = dirs.sysroot + path;
    elf_image obj(object);
    if (!obj.ok() || obj.build_id() != build_id) return files;
    if (files.empty()) {
        // GDB's places for a debuglink: beside the object, in .debug there,
        // and under each debug directory at the object's directory.
        if (std::string link = obj.debuglink(); !link.empty()) {
            std::vector<std::string> where = {dir_of(object) + "/" + link,
                                              dir_of(object) + "/.debug/" + link};
            for (const std::string &d : debug_dirs) where.push_back(d + dir_of(path) + "/" + link);
            for (const std::string &f : where)
                if (f != object && has_id(f, build_id)) {
                    files.push_back(f);
                    break;
                }
        }
    }
    files.push_back(object);
    return files;
}
