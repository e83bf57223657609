// kestro-run --live: the running program's live figures, redrawn at the
// foot of the terminal while the program's own output scrolls above them.
#pragma once

#include <sys/types.h>

#include <vector>

struct live_view;
// A view on fd for the program pid, whose images' mappings kestro-run holds
// in mappings, refreshed every interval seconds; null where fd is not a
// terminal that can show one, and then nothing is written but, on a
// terminal whose TERM cannot take the view, a line that says so. It stops
// at ^Z as kestro-run did (SIGTSTP), the terminal given back first.
live_view *live_view_start(int fd, pid_t pid, const std::vector<int> *mappings, double interval);
// Redraws when a refresh is due; the milliseconds until the next one.
int live_view_tick(live_view *v);
// Clears the view and gives the terminal back whole, before the report
// (unless kestro-run is in the background, where it writes nothing).
void live_view_end(live_view *v);
