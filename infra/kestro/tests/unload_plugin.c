/* A plugin with call sites of its own, for a host that loads it, unloads it
 * and loads it again. Written in C: a site in a C++ inline function or
 * template is a unique symbol, which keeps its object loaded for good. */
#include <kestro/instrument.h>

extern const kestro_site_desc __start_kestro_sites[], __stop_kestro_sites[];

void *plugin_frame(const char *name) {
    (void)name;
    return KESTRO_MALLOC("plugin_frame", "plugin", 24);
}

void *plugin_label(const char *name) {
    (void)name;
    return KESTRO_STRDUP("plugin_label", "plugin", "label");
}

/* A type name given at run time: not in the description. */
void *plugin_named(const char *name) { return KESTRO_CALLOC(name, "plugin", 2, 8); }

const kestro_site_desc *plugin_sites(const kestro_site_desc **end) {
    *end = __stop_kestro_sites;
    return __start_kestro_sites;
}
