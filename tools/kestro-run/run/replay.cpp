#include "run/replay.h"

#include <vector>

#include "escape.h"
#include "read/recording.h"
#include "read/shared_read.h"
#include "report/render.h"
#include "run/outputs.h"
#include "run/say.h"

// The recording is read whole before any output is opened, so that a
// report named as the recording itself cannot empty it first.
int run_replay(const run_options &o) {
    const char *file = o.replay;
    shared_view v;
    run_facts run;
    process_dump d;
    std::string why;
    if (!read_recording(file, &v, &run, &d, &why)) fail(why);
    bool ok = read_view(v, &d, &why);
    free_recording(&v);
    if (!ok) fail(std::string("the recording ") + file + " holds " + why + ", and was refused");
    report_outputs out = open_outputs(o.report, o.json, o.collapsed, o.html, true, o.pprof);
    d.cpu_seconds = run.cpu_seconds;
    say_how_it_ended(kestro_printable(run.program), d, run.wait_status);
    symbol_options opt = o.sym_opt;
    opt.dirs = &o.dirs;
    std::vector<char *> command;
    for (std::string &a : run.args) command.push_back(&a[0]);
    command.push_back(nullptr);
    write_reports(d, opt, out, command.data());
    return out.failed ? 2 : 0;
}
