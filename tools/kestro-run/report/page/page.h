// kestro-run --html: the report as one self-contained page.
#pragma once

#include <stdio.h>

#include "report/render.h"

// False when this kestro-run was built without the page's libraries.
bool page_built_in();

// The page for the report, with the program's command line in its header;
// false if it could not be made.
bool write_page(FILE *out, const process_dump &d, const symbol_map &syms, const char *how,
                char *const *command);
// The page for data already written: {"command": [...], "report": {...}}.
bool write_page_data(FILE *out, const std::string &json);
