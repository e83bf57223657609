// kestro-run: which frame of a stack answers "who allocated this", and
// names short enough for a table.
#pragma once

#include <string>
#include <vector>

#include "name/symbolize.h"

// A site's frames as the report lists them: innermost first, at each
// address the functions inlined there before the one they were inlined into.
std::vector<const frame_info *> site_frames(const site_info &s, const symbol_map &syms);

// True for a frame of the allocation machinery itself: operator new, the
// C++ allocators, the standard containers, strings and shared pointers,
// the C library's allocating helpers (strdup and the like).
bool allocator_internal(const frame_info &f);

// The index in frames of the first frame outside the allocation machinery;
// the outermost when every recorded frame is inside it (a stack deeper than
// --depth); -1 when there are no frames.
int answer_frame(const std::vector<const frame_info *> &frames);

// A C++ name with every template's arguments as "<...>":
// "std::vector<int, std::allocator<int> >::reserve(unsigned long)" becomes
// "std::vector<...>::reserve(unsigned long)". Operators keep their "<".
std::string short_name(const std::string &name);

// The table's text for a frame (function+0xoff (object) at file:line),
// its function's template arguments shortened when brief.
std::string frame_text(const frame_info &f, bool brief);

// "answer < caller": the answering frame as the summaries show it.
std::string summary_text(const std::vector<const frame_info *> &frames, int answer);
