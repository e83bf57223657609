// The protocol buffer wire format by hand: a profile is a few flat
// messages of integers and strings, so varints, length-delimited fields and
// packed integers are all it takes, with no generated code and nothing more
// for the board to carry than zlib.
#include "pprof.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <tuple>

namespace {

enum { wire_varint = 0, wire_bytes = 2 };

// A message is held as its encoded bytes from the start, so nesting one in another is a copy of b
// behind a key and a length.
struct message {
    std::string b;
    // Seven bits go out at a time, lowest first, the top bit set on every byte but the last. For
    // 300 (0x12C) the loop appends 0xAC and leaves 2, which the last line appends as 0x02. Zero
    // still takes one byte.
    void varint(uint64_t v) {
        while (v >= 0x80) b += (char)(v | 0x80), v >>= 7;
        b += (char)v;
    }
    // The wire type fills the low three bits and the field number those above: field 2 with
    // wire_bytes is 2 << 3 | 2, or 0x12.
    void key(unsigned field, unsigned wire) { varint((uint64_t)field << 3 | wire); }
    // Zero is every field's default, left out as the format allows.
    void u64(unsigned field, uint64_t v) {
        if (v) key(field, wire_varint), varint(v);
    }
    // A negative value is sent as its 64-bit two's complement, as the format has it for int64, so
    // -1 takes ten bytes.
    void i64(unsigned field, int64_t v) { u64(field, (uint64_t)v); }
    // Unlike u64, this writes an empty value too. The string table relies on it: its entry 0 is
    // the empty string, and leaving that out would shift every index after it.
    void bytes(unsigned field, const std::string &s) {
        key(field, wire_bytes);
        varint(s.size());
        b += s;
    }
    void sub(unsigned field, const message &m) { bytes(field, m.b); }
    // Zeros within the list are kept, as a value's place tells what it means; only a list without
    // items is left out.
    void packed(unsigned field, const std::vector<uint64_t> &v) {
        if (v.empty()) return;
        message m;
        for (uint64_t x : v) m.varint(x);
        sub(field, m);
    }
};

// Field numbers of profile.proto.
namespace profile_f {
enum { sample_type = 1, sample, mapping, location, function, string_table, drop_frames,
       keep_frames, time_nanos, duration_nanos, period_type, period, comment, default_sample_type };
}
namespace value_type_f { enum { type = 1, unit }; }
namespace sample_f { enum { location_id = 1, value }; }
namespace mapping_f {
enum { id = 1, memory_start, memory_limit, file_offset, filename, build_id, has_functions,
       has_filenames, has_line_numbers, has_inline_frames };
}
namespace location_f { enum { id = 1, mapping_id, address, line }; }
namespace line_f { enum { function_id = 1, line }; }
namespace function_f { enum { id = 1, name, system_name, filename }; }

// Each distinct string is stored once and named by its place in table. The map and the table must
// grow together, or the indexes already written into messages would name other strings.
struct strings {
    std::vector<std::string> table{""};  // index 0 is the empty string
    std::map<std::string, int64_t> index{{"", 0}};
    int64_t of(const std::string &s) {
        // The size before the push is the index the new string will have. For a string already
        // known, emplace changes nothing and hands back the entry with its first index.
        auto it = index.emplace(s, (int64_t)table.size());
        if (it.second) table.push_back(s);
        return it.first->second;
    }
};

// The flags start true and are only ever cleared, by location_id, when a frame of the mapping
// lacks the thing in question.
struct mapping_names {  // what every location of a mapping has
    bool functions = true, files = true, lines = true;
};

}  // namespace

// Samples are written as the sites are walked, while the locations and functions they bring up
// gather in messages of their own and are appended afterwards. The format lets different fields
// come in any order, so a sample may name a location that follows it.
std::string pprof_encode(const pprof_profile &p) {
    strings str;
    message out;
    // The rows stand in the order of the pprof_value enumerators, since a sample's values are
    // matched to these types by place alone.
    static const char *const types[pprof_values][2] = {
        {"alloc_objects", "count"}, {"alloc_space", "bytes"},
        {"inuse_objects", "count"}, {"inuse_space", "bytes"}};
    for (const auto &t : types) {
        message vt;
        vt.i64(value_type_f::type, str.of(t[0]));
        vt.i64(value_type_f::unit, str.of(t[1]));
        out.sub(profile_f::sample_type, vt);
    }

    std::map<std::tuple<std::string, std::string>, uint64_t> function_ids;
    message functions;
    auto function_id = [&](const pprof_line &l) {
        // The size is taken before the insertion, so ids run 1, 2, 3 and on; 0 is never given out,
        // as it stands for no function in the format.
        auto it = function_ids.emplace(std::make_tuple(l.function, l.file), function_ids.size() + 1);
        if (it.second) {
            message f;
            f.u64(function_f::id, it.first->second);
            f.i64(function_f::name, str.of(l.function));
            f.i64(function_f::system_name, str.of(l.function));
            f.i64(function_f::filename, str.of(l.file));
            functions.sub(profile_f::function, f);
        }
        return it.first->second;
    };

    // A location is a frame: the same address of the same mapping named the
    // same way is one location, however many sites pass through it.
    std::map<std::tuple<uint64_t, size_t, std::vector<std::tuple<std::string, std::string, int64_t>>>,
             uint64_t>
        location_ids;
    // Indexed by mapping id less one, as p.mappings is.
    std::vector<mapping_names> named(p.mappings.size());
    message locations;
    auto location_id = [&](const pprof_frame &f) {
        std::vector<std::tuple<std::string, std::string, int64_t>> key;
        for (const pprof_line &l : f.lines) key.emplace_back(l.function, l.file, l.line);
        // A mapping number past the end becomes 0, no mapping, which keeps named[m - 1] in range:
        // with two mappings, 2 is kept and 3 becomes 0.
        size_t m = f.mapping <= p.mappings.size() ? f.mapping : 0;
        auto it = location_ids.emplace(std::make_tuple(f.address, m, key), location_ids.size() + 1);
        // A frame seen before ends here, so its location is written once. Its effect on the
        // mapping's flags was taken then too, and would be the same again, as its lines are part
        // of the key.
        if (!it.second) return it.first->second;
        message loc;
        loc.u64(location_f::id, it.first->second);
        loc.u64(location_f::mapping_id, m);
        loc.u64(location_f::address, f.address);
        bool unnamed = f.lines.empty();
        for (const pprof_line &l : f.lines) {
            // A line without a function gets no line message, but it marks the whole frame as not
            // fully named, even if its other lines have names.
            if (l.function.empty()) {
                unnamed = true;
                continue;
            }
            message line;
            line.u64(line_f::function_id, function_id(l));
            line.i64(line_f::line, l.line);
            loc.sub(location_f::line, line);
            if (m) named[m - 1].files &= !l.file.empty(), named[m - 1].lines &= l.line > 0;
        }
        if (m && unnamed) named[m - 1].functions = false;
        locations.sub(profile_f::location, loc);
        return it.first->second;
    };

    // Frames keep their order, innermost first, which is how the format wants a sample's
    // locations: the leaf at index 0.
    for (const pprof_site &s : p.sites) {
        message sample;
        std::vector<uint64_t> ids, values;
        for (const pprof_frame &f : s.frames) ids.push_back(location_id(f));
        for (int64_t v : s.values) values.push_back((uint64_t)v);
        sample.packed(sample_f::location_id, ids);
        sample.packed(sample_f::value, values);
        out.sub(profile_f::sample, sample);
    }
    // A mapping claims only what its locations all have, so that pprof
    // names the rest itself from the object found by its build ID.
    for (size_t i = 0; i < p.mappings.size(); i++) {
        const pprof_mapping &pm = p.mappings[i];
        const mapping_names &n = named[i];
        message m;
        // The same numbering as pprof_frame::mapping, index plus 1, which location_id wrote as the
        // mapping id.
        m.u64(mapping_f::id, i + 1);
        m.u64(mapping_f::memory_start, pm.start);
        m.u64(mapping_f::memory_limit, pm.limit);
        m.u64(mapping_f::file_offset, pm.offset);
        m.i64(mapping_f::filename, str.of(pm.file));
        m.i64(mapping_f::build_id, str.of(pm.build_id));
        m.u64(mapping_f::has_functions, n.functions);
        // A frame with no named line clears functions but never files or lines, so those two can
        // still be true for a mapping without a single name. Joining them with functions keeps
        // them from claiming it.
        m.u64(mapping_f::has_filenames, n.functions && n.files);
        m.u64(mapping_f::has_line_numbers, n.functions && n.lines);
        m.u64(mapping_f::has_inline_frames, n.functions && n.files && n.lines);
        out.sub(profile_f::mapping, m);
    }
    // Both hold whole fields already keyed with the profile's field numbers, so plain
    // concatenation makes them part of the profile.
    out.b += locations.b;
    out.b += functions.b;
    out.i64(profile_f::time_nanos, p.time_nanos);
    {
        message vt;
        vt.i64(value_type_f::type, str.of("space"));
        vt.i64(value_type_f::unit, str.of("bytes"));
        out.sub(profile_f::period_type, vt);
        out.i64(profile_f::period, 1);  // every allocation counted
    }
    for (const std::string &c : p.comments) out.i64(profile_f::comment, str.of(c));
    out.i64(profile_f::default_sample_type, str.of("inuse_space"));
    // The table last: every string is in it by now.
    for (const std::string &s : str.table) out.bytes(profile_f::string_table, s);
    return out.b;
}

// The whole profile is compressed in memory before the first write, so a zlib failure leaves fd
// untouched; a failed write may leave part of the data there. The descriptor stays open for the
// caller.
bool pprof_write(int fd, const pprof_profile &p, std::string *why) {
    std::string raw = pprof_encode(p);
    z_stream z = {};
    // 16 more window bits: a gzip header and trailer, not zlib's.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        *why = "zlib could not start";
        return false;
    }
    // The bound is the most the compressed data can take, so one deflate call with Z_FINISH has
    // room to end the stream.
    std::string gz(deflateBound(&z, raw.size()), '\0');
    z.next_in = (Bytef *)raw.data();
    z.avail_in = (uInt)raw.size();
    z.next_out = (Bytef *)&gz[0];
    z.avail_out = (uInt)gz.size();
    // The result is looked at only after deflateEnd, so that zlib's state is freed on failure as
    // well.
    int r = deflate(&z, Z_FINISH);
    gz.resize(z.total_out);
    deflateEnd(&z);
    if (r != Z_STREAM_END) {
        *why = "zlib could not compress the profile";
        return false;
    }
    // A write may take only part of the data, so at moves on by what was taken; one interrupted by
    // a signal is tried again from the same place.
    for (size_t at = 0; at < gz.size();) {
        ssize_t n = write(fd, gz.data() + at, gz.size() - at);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too, or the loop would go round without getting any further.
        if (n <= 0) {
            *why = n < 0 ? strerror(errno) : "nothing written";
            return false;
        }
        at += (size_t)n;
    }
    return true;
}
