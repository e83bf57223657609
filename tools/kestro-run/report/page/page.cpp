// The page: the template built into this program (see write_template.cmake)
// with the report's JSON in its data element.
#include "report/page/page.h"

#include <stdlib.h>
#include <string.h>

#include "escape.h"

#ifdef KESTRO_RUN_PAGE
extern "C" const char kestro_page_template[];  // ends in a NUL
#endif

namespace {

const char marker[] = "@KESTRO_REPORT@";

}  // namespace

bool page_built_in() {
#ifdef KESTRO_RUN_PAGE
    return true;
#else
    return false;
#endif
}

bool write_page_data(FILE *out, const std::string &json) {
#ifdef KESTRO_RUN_PAGE
    const char *at = strstr(kestro_page_template, marker);  // the build made sure of one
    fwrite(kestro_page_template, 1, (size_t)(at - kestro_page_template), out);
    // '<' is only ever inside a JSON string here: as \u003c no text from
    // the program can end the script element or open a comment inside it.
    for (size_t i = 0, from = 0, len = json.size(); i <= len; i++)
        if (i == len || json[i] == '<') {
            fwrite(json.data() + from, 1, i - from, out);
            if (i < len) fputs("\\u003c", out);
            from = i + 1;
        }
    fputs(at + sizeof marker - 1, out);
    return !ferror(out);
#else
    (void)out, (void)json;
    return false;
#endif
}

bool write_page(FILE *out, const process_dump &d, const symbol_map &syms, const char *how,
                char *const *command) {
    char *json = nullptr;
    size_t len = 0;
    FILE *m = open_memstream(&json, &len);
    if (!m) return false;
    fputs("{\"command\": [", m);
    for (size_t i = 0; command[i]; i++) fprintf(m, "%s%s", i ? ", " : "", kestro_json_string(command[i]).c_str());
    fputs("],\n\"report\": ", m);
    write_json(m, d, syms, how);
    fputs("}\n", m);
    bool ok = fclose(m) == 0 && write_page_data(out, std::string(json, len));
    free(json);
    return ok;
}
