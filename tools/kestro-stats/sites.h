// Call-site descriptions from the kestro_sites sections of ELF files, so
// that a site number in a stats file names its source line anywhere.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ks_site {
    std::string file, function, type_name, group_name;  // names may be empty
    bool has_type = false, has_group = false;
    uint32_t line = 0;
    std::string origin;  // the ELF file it came from
};

// A site's number: 32-bit FNV-1a over the file name, a 0 byte, the function
// name, a 0 byte and the line's decimal digits; 0 becomes 1.
uint32_t ks_site_number(const std::string &file, const std::string &function, uint32_t line);

using ks_site_map = std::map<uint32_t, ks_site>;

// Reads every site of the ELF file at path (32- or 64-bit, either byte
// order) into sites. Returns an empty string on success, else why not. A
// number that another site already holds is listed in collisions, once per
// clash, with both descriptions left as the first one.
std::string ks_read_sites(const std::string &path, ks_site_map *sites,
                          std::vector<std::string> *collisions);
// The same from a file already open (read from its start with pread, the
// descriptor left open), named path in the sites and collisions.
std::string ks_read_sites_fd(int fd, const std::string &path, ks_site_map *sites,
                             std::vector<std::string> *collisions);

// The sites at a source line, by number: those whose file matches file as
// the library's kestro_site_find matches them (the shorter path's
// components, empty and "." ones passed over, are the last ones of the
// longer's).
std::vector<std::pair<uint32_t, const ks_site *>> ks_find_sites(const ks_site_map &sites,
                                                                std::string_view file,
                                                                uint32_t line);

// FILE:LINE split at its last ':'; false unless FILE has a path component
// and LINE is a decimal number from 1 to 2^32 - 1.
bool ks_parse_file_line(std::string_view arg, std::string *file, uint32_t *line);

// "file:line function", or empty if number is no known site.
std::string ks_site_name(const ks_site_map &sites, uint64_t number);
