// The frame that answers for an allocation: the first one past the
// allocation machinery, which tells a C++ user nothing (every vector's
// growth reaches malloc through operator new and the allocator). The list
// of that machinery is here and only here.
#include "name/frames.h"

#include <string.h>

namespace {

// Functions that allocate on their caller's behalf, by exact name: the
// allocation functions themselves (the loader inlines wrappers of them),
// and the C library's helpers that hand the block back to the caller.
const char *const c_helpers[] = {
    "malloc", "calloc", "realloc", "reallocarray", "memalign", "posix_memalign", "aligned_alloc",
    "valloc", "pvalloc", "strdup", "__strdup", "strndup", "__strndup", "wcsdup", "__wcsdup",
    "tsearch", "__tsearch", "__libc_alloc_buffer_allocate", "alloc_buffer_allocate",
};
const char *const c_helper_prefixes[] = {"__libc_dynarray_", "__libc_scratch_buffer_"};

// The C++ library's allocation machinery, by the start of the qualified
// name with template arguments shortened and the ABI's inline namespace
// (__cxx11, libc++'s __1) left out: the allocators, every member of the
// standard containers and strings (their growth, construction and
// assignment), and what builds shared pointers and functions.
const char *const cxx_prefixes[] = {
    "operator new",
    "std::allocator<", "std::allocator_traits<", "std::__new_allocator<",
    "__gnu_cxx::new_allocator<", "__gnu_cxx::__alloc_traits<", "std::__allocated_ptr<",
    "std::__allocate_guarded<",
    "std::vector<", "std::_Vector_base<", "std::deque<", "std::_Deque_base<", "std::list<",
    "std::_List_base<", "std::forward_list<", "std::_Fwd_list_base<",
    "std::_Hashtable<", "std::__detail::_Hashtable_alloc<", "std::__detail::_Map_base<",
    "std::__detail::_Insert_base<", "std::__detail::_Insert<", "std::__detail::_AllocNode<",
    "std::__detail::_ReuseOrAllocNode<", "std::unordered_map<", "std::unordered_set<",
    "std::unordered_multimap<", "std::unordered_multiset<",
    "std::_Rb_tree<", "std::map<", "std::set<", "std::multimap<", "std::multiset<",
    "std::queue<", "std::stack<", "std::priority_queue<",
    "std::basic_string<", "std::basic_stringbuf<", "std::operator+<", "std::__str_concat<",
    "std::to_string",
    "std::__shared_count<", "std::__shared_ptr<", "std::shared_ptr<",
    "std::_Sp_counted_ptr_inplace<", "std::make_shared<", "std::allocate_shared<",
    "std::__allocate_shared<", "std::__make_shared<", "std::make_unique<",
    "std::function<", "std::_Function_base::_Base_manager<",
};

bool ident(char c) {
    return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// The length of "operator" and its symbol at s[i], 0 if none is there.
size_t operator_at(const std::string &s, size_t i) {
    if (s.compare(i, 8, "operator") != 0 || (i && ident(s[i - 1]))) return 0;
    if (i + 8 < s.size() && ident(s[i + 8])) return 0;
    static const char *const ops[] = {"<=>", "<<=", ">>=", "->*", "<<", ">>",
                                      "<=",  ">=",  "->",  "<",   ">"};
    for (const char *op : ops)
        if (s.compare(i + 8, strlen(op), op) == 0) return 8 + strlen(op);
    return 8;
}

bool starts(const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; }

// The function's qualified name, without the return type a template
// function's name begins with and without its parameters.
std::string qualified(const std::string &name) {
    std::string n = short_name(name);
    size_t params = n.size(), depth = 0, braces = 0;
    for (size_t i = 0; i < n.size(); i++) {
        if (n.compare(i, 21, "(anonymous namespace)") == 0) {
            i += 20;
        } else if (size_t op = operator_at(n, i)) {
            i += op - 1;
        } else if (n[i] == '{') {
            braces++;
        } else if (n[i] == '}') {
            if (braces) braces--;
        } else if (braces) {
        } else if (n[i] == '(') {
            if (depth++ == 0) params = i;
        } else if (n[i] == ')' && depth) {
            depth--;
        }
    }
    n.resize(params);
    size_t start = 0;
    depth = 0;
    for (size_t i = 0; i < n.size(); i++) {
        if (n.compare(i, 21, "(anonymous namespace)") == 0) {
            i += 20;
        } else if (operator_at(n, i)) {
            break;  // "operator new", "std::operator<< <...>": spaces of its own
        } else if (n[i] == '(' || n[i] == '{') {
            depth++;
        } else if ((n[i] == ')' || n[i] == '}') && depth) {
            depth--;
        } else if (n[i] == ' ' && !depth) {
            start = i + 1;
        }
    }
    n.erase(0, start);
    for (const char *ns : {"std::__cxx11::", "std::__1::"})
        for (size_t at; (at = n.find(ns)) != std::string::npos;) n.erase(at + 5, strlen(ns) - 5);
    return n;
}

}  // namespace

std::vector<const frame_info *> site_frames(const site_info &s, const symbol_map &syms) {
    std::vector<const frame_info *> v;
    for (uintptr_t a : s.frames) {
        auto it = syms.find(a);
        if (it != syms.end())
            for (const frame_info &f : it->second) v.push_back(&f);
    }
    return v;
}

bool allocator_internal(const frame_info &f) {
    if (!f.named) return false;
    for (const char *c : c_helpers)
        if (f.function == c) return true;
    for (const char *p : c_helper_prefixes)
        if (starts(f.function, p)) return true;
    std::string q = qualified(f.function);
    for (const char *p : cxx_prefixes)
        if (starts(q, p)) return true;
    return false;
}

int answer_frame(const std::vector<const frame_info *> &frames) {
    for (size_t i = 0; i < frames.size(); i++)
        if (!allocator_internal(*frames[i])) return (int)i;
    return (int)frames.size() - 1;
}

std::string short_name(const std::string &name) {
    std::string o;
    size_t depth = 0;
    for (size_t i = 0; i < name.size();) {
        if (size_t op = operator_at(name, i)) {
            if (!depth) o.append(name, i, op);
            i += op;
            continue;
        }
        char c = name[i++];
        if (c == '<') {
            if (depth++ == 0) o += "<...";
        } else if (c == '>') {
            if (!depth) return name;  // not a template's: leave the name as it is
            if (--depth == 0) o += '>';
        } else if (!depth) {
            o += c;
        }
    }
    return depth ? name : o;
}

std::string summary_text(const std::vector<const frame_info *> &frames, int answer) {
    if (answer < 0) return "(other)";
    std::string s = frame_text(*frames[(size_t)answer], true);
    if ((size_t)answer + 1 < frames.size()) {
        const frame_info &caller = *frames[(size_t)answer + 1];
        s += " < " + (caller.named ? short_name(caller.function) : frame_text(caller, true));
    }
    return s;
}
