// Which frame answers for an allocation, and names shortened for the table:
// the C++ names the demangler gives, operators and return types included.
#include <gtest/gtest.h>

#include "name/frames.h"

namespace {

// A template's outermost angle brackets become <...>, and any lists nested inside go with them, in
// return types and parameters as well as in the function's own name. Brackets that spell an
// operator are part of the name and must stay: in "operator<< <std::char_traits<char> >" the <<
// and the space after it are kept, and only the list that follows collapses, giving "operator<<
// <...>".
TEST(kestro_run_frames, template_arguments_shorten_and_operators_keep_their_brackets) {
    const struct {
        const char *name, *shown;
    } cases[] = {
        {"std::vector<int, std::allocator<int> >::reserve(unsigned long)",
         "std::vector<...>::reserve(unsigned long)"},
        {"std::basic_ostream<char, std::char_traits<char> >& "
         "std::operator<< <std::char_traits<char> >"
         "(std::basic_ostream<char, std::char_traits<char> >&, char const*)",
         "std::basic_ostream<...>& std::operator<< <...>(std::basic_ostream<...>&, char const*)"},
        {"std::map<int, int, std::less<int>, std::allocator<std::pair<int const, int> > >::"
         "operator[](int const&)", "std::map<...>::operator[](int const&)"},
        {"operator<(Key const&, Key const&)", "operator<(Key const&, Key const&)"},
        {"Key::operator<=>(Key const&) const", "Key::operator<=>(Key const&) const"},
        {"Node::operator->() const", "Node::operator->() const"},
        {"bool std::operator< <int>(Key<int> const&, Key<int> const&)",
         "bool std::operator< <...>(Key<...> const&, Key<...> const&)"},
        {"collect_samples(unsigned int)", "collect_samples(unsigned int)"},
        {"odd>name", "odd>name"},  // not a template's brackets: left as it is
        {"odd<name", "odd<name"},
    };
    // The rows share this one assertion, so the input name is streamed to show which row failed.
    for (const auto &c : cases) EXPECT_EQ(short_name(c.name), c.shown) << c.name;
}

// The verdict depends on the function being called, not on library types elsewhere in the
// signature. A leading "void" or "sample&" does not hide a vector member, and a lambda from main
// among the arguments does not make the std::function constructor the program's own. Being in std
// is not enough either, as the std::locale row shows.
TEST(kestro_run_frames, the_allocation_machinery_is_told_from_the_program_s_own_code) {
    const struct {
        const char *function;
        bool internal;
    } cases[] = {
        {"operator new(unsigned long)", true},
        {"operator new[](unsigned long, std::nothrow_t const&)", true},
        {"std::__new_allocator<sample>::allocate(unsigned long, void const*)", true},
        {"void std::vector<sample, std::allocator<sample> >::_M_realloc_insert<sample>"
         "(__gnu_cxx::__normal_iterator<sample*, std::vector<sample, std::allocator<sample> > >, "
         "sample&&)", true},
        {"sample& std::vector<sample, std::allocator<sample> >::emplace_back<sample>(sample&&)",
         true},
        {"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >::"
         "_M_mutate(unsigned long, unsigned long, char const*, unsigned long)", true},
        {"std::_Rb_tree<int, int, std::_Identity<int>, std::less<int>, std::allocator<int> >::"
         "_M_get_node()", true},
        {"std::function<void ()>::function<main::{lambda()#1}, void>(main::{lambda()#1})", true},
        {"__strdup", true},
        {"malloc", true},
        // A function of the program's own that returns a vector, or has a
        // name that ends like one of the library's.
        {"std::vector<int, std::allocator<int> > build_list<int>(int)", false},
        {"mystd::vector<int>::push(int)", false},
        {"collect(int)::{lambda(int)#1}::operator()(int) const", false},
        {"collect_samples(unsigned int)", false},
        {"std::locale::_Impl::_Impl(unsigned long)", false},
        {"(anonymous namespace)::pool::pool()", false},
        {"strdup_config", false},
    };
    for (const auto &c : cases) {
        // A fresh frame for each row keeps state from carrying over between rows.
        frame_info f;
        f.function = c.function, f.named = true;
        EXPECT_EQ(allocator_internal(f), c.internal) << c.function;
    }
    // Left as constructed, with neither function nor named set: a frame that could not be named
    // must not pass for machinery.
    frame_info unnamed;
    EXPECT_FALSE(allocator_internal(unnamed));
}

// Frames are listed innermost first, and the result is an index into that list. In the first case
// 0 and 1 are machinery, so the answer is 2.
TEST(kestro_run_frames, the_answer_is_the_first_frame_past_the_machinery_else_the_outermost) {
    frame_info op, vec, user, top;
    op.function = "operator new(unsigned long)";
    vec.function = "std::vector<int, std::allocator<int> >::reserve(unsigned long)";
    user.function = "fill(int)";
    top.function = "main";
    for (frame_info *f : {&op, &vec, &user, &top}) f->named = true;
    EXPECT_EQ(answer_frame({&op, &vec, &user, &top}), 2);
    // The search stops at the first frame that is not machinery, so operator new further out
    // changes nothing.
    EXPECT_EQ(answer_frame({&user, &op}), 0);
    // Both frames are machinery, so the last index, 1, is returned.
    EXPECT_EQ(answer_frame({&op, &vec}), 1);  // deeper than the frames recorded
    // An empty list has no frame to fall back on, so callers must check for -1 before indexing.
    EXPECT_EQ(answer_frame({}), -1);
}

}  // namespace
