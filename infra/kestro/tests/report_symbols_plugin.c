/* A plugin with functions no dynamic symbol covers, a static one and a
 * hidden one, beside an exported one. Built again with PLUGIN_OTHER, the
 * same code under other names at the same places: a file rebuilt after the
 * first was loaded. */
#ifdef PLUGIN_OTHER
#define NAMED(n) other_##n
#else
#define NAMED(n) n
#endif

volatile int plugin_sink;

static __attribute__((noinline)) void NAMED(plugin_static)(void) {
    plugin_sink = 1;
    plugin_sink = 2;
}

__attribute__((visibility("hidden"), noinline)) void NAMED(plugin_hidden)(void) {
    plugin_sink = 3;
    plugin_sink = 4;
}

__attribute__((noinline)) void plugin_exported(void) {
    plugin_sink = 5;
    plugin_sink = 6;
}

typedef void (*plugin_fn)(void);

void plugin_functions(plugin_fn out[3]) {
    out[0] = NAMED(plugin_static);
    out[1] = NAMED(plugin_hidden);
    out[2] = plugin_exported;
}
