// Names a hostile host gives its site, type and group: a window title and a
// clear screen, a forged table row, a bell, a right-to-left override, the
// 8-bit CSI and its UTF-8 form, and bytes that are not UTF-8.
#pragma once

static const char kt_hostile_type[] = "kt_\x1b]0;owned\x07\x1b[2J";
static const char kt_hostile_group[] = "kt_grp\nkt_node 999 999\r\xff\xfe";
static const char kt_hostile_file[] = "\x1b[31mkt_evil\xe2\x80\xae.c";
static const char kt_hostile_function[] = "kt_fn\x9b" "2J\xc2\x9b" "0m\xc0\xaf";
