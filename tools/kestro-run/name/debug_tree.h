// kestro-run --debug-tree DIR FILE...: each unstripped object's debug part
// copied to DIR/.build-id/xx/rest.debug, where a replay finds it, and on
// out the command that strips the object (the board's copy).
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

// Status 0, or 1 when an object could not be done (each said on stderr).
int run_debug_tree(const std::string &dir, const std::vector<std::string> &files, FILE *out);
