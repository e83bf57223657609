// A plugin host: a shared object with call sites of its own is loaded,
// allocates, is unloaded, and is loaded again at another address. What the
// registry answers must outlive the object, and the sites of the reloaded
// object are the same sites, counted on.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <kestro/instrument.h>
#include <kestro/report.h>
#include <stdio.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "tracking_fixture.h"

namespace {

using plugin_entry = void *(*)(const char *);
using plugin_sites_fn = const kestro_site_desc *(*)(const kestro_site_desc **);

// A description as the host keeps it: its own copy, taken while the plugin
// was loaded.
struct kept_site {
    std::string file, function, type, group;
    // Tells a null type_name from an empty one: both leave type as "", but expect_same has to ask
    // for null in the first case.
    bool typed = false;
    uint32_t line = 0;
};

kept_site keep(const kestro_site_desc &d) {
    // The strings copy the characters, so the result stays readable after dlclose takes the
    // plugin's own strings away. The group has no flag like typed: a null group_name would be kept
    // as "" and then not match null in expect_same, so the sites compared here need a group.
    kept_site k;
    k.file = d.file;
    k.function = d.function;
    k.typed = d.type_name != nullptr;
    if (d.type_name) k.type = d.type_name;
    if (d.group_name) k.group = d.group_name;
    k.line = d.line;
    return k;
}

void expect_same(const kestro_site_desc *d, const kept_site &k) {
    // A failed ASSERT leaves this helper but not the calling test; it keeps the lines below from
    // reading through null.
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->file, k.file.c_str());
    EXPECT_STREQ(d->function, k.function.c_str());
    EXPECT_EQ(d->line, k.line);
    if (k.typed) EXPECT_STREQ(d->type_name, k.type.c_str());
    else EXPECT_EQ(d->type_name, nullptr);
    EXPECT_STREQ(d->group_name, k.group.c_str());
}

void *load_plugin() { return dlopen(KESTRO_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL); }
// RTLD_NOLOAD maps nothing and gives null unless the object is still in the process, which makes
// this the probe for a real unload.
void *loaded_plugin() { return dlopen(KESTRO_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD); }

// Finds the load address through a symbol that lies in the plugin; 0 means the symbol is missing
// or dladdr failed.
uintptr_t base_of(void *handle) {
    Dl_info info{};
    void *sym = dlsym(handle, "plugin_sites");
    return sym && dladdr(sym, &info) ? (uintptr_t)info.dli_fbase : 0;
}

uint64_t type_total(const char *name) {
    uint64_t n = 0;
    total_stats_data_list *list = get_total_stats_data_list(KESTRO_TOTALS_BY_TYPE);
    // Adds up the entries of that name instead of stopping at the first, so the sum holds even if
    // a name has more than one entry.
    for (total_stats_data_list *e = list; e; e = e->next)
        if (strcmp(e->data->name, name) == 0) n += e->data->alloc_count;
    release_total_stats_data_list(list);
    return n;
}

std::string callsite_table() {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (!out) return "";
    EXPECT_EQ(kestro_report_callsites(out, nullptr, nullptr), 0);
    // open_memstream settles text and size at a flush or close, so the string is built after
    // fclose; the buffer is then ours to free.
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

class UnloadedPlugin : public TrackingTest {};

struct site_case {
    // Serves twice: as the symbol given to dlsym and as the function name expected in the site's
    // description.
    const char *entry;
    const char *type;  // the totals' name of its blocks
    const char *shown;  // type/group in the callsite table
};
// In the last row the totals go by the name passed at run time, "runtime_type", while the callsite
// table shows "?" for the type.
const site_case cases[] = {
    {"plugin_frame", "plugin_frame", "plugin_frame/plugin"},
    {"plugin_label", "plugin_label", "plugin_label/plugin"},
    {"plugin_named", "runtime_type", "?/plugin"},
};
constexpr size_t ncases = sizeof cases / sizeof cases[0];

TEST_F(UnloadedPlugin, SitesAnswerAfterTheUnloadAndCountOnAfterAReload) {
    start_cs();
    void *handle = load_plugin();
    ASSERT_NE(handle, nullptr) << dlerror();
    // Noted while the plugin is loaded, because the address has to be blocked after the unload.
    const uintptr_t first_base = base_of(handle);
    ASSERT_NE(first_base, 0u);
    const kestro_site_desc *end = nullptr;
    const kestro_site_desc *begin = ((plugin_sites_fn)dlsym(handle, "plugin_sites"))(&end);

    // Two blocks at each site: one released before the unload, one after.
    kestro_callsite number[ncases];
    cs_info *record[ncases];
    const kestro_site_desc *found[ncases];
    kept_site kept[ncases];
    void *live[ncases];
    for (size_t i = 0; i < ncases; ++i) {
        SCOPED_TRACE(cases[i].entry);
        auto entry = (plugin_entry)dlsym(handle, cases[i].entry);
        ASSERT_NE(entry, nullptr);
        // After this pair and the KESTRO_FREE below, the record stands at 2 allocations and 1
        // release; live[i] is kept to be released once the plugin is gone.
        void *p = entry("runtime_type");
        live[i] = entry("runtime_type");
        ASSERT_NE(header_of(p)->cs_rec, nullptr);
        number[i] = header_of(p)->cs_rec->callsite;
        record[i] = header_of(p)->cs_rec;
        EXPECT_EQ(header_of(live[i])->cs_rec, record[i]);
        KESTRO_FREE(p);
        const kestro_site_desc *own = nullptr;
        for (const kestro_site_desc *d = begin; d < end; ++d)
            if (kestro_site_number_of(d) == number[i]) own = d;
        ASSERT_NE(own, nullptr) << "no description of the plugin has the site's number";
        kept[i] = keep(*own);
        EXPECT_EQ(kept[i].function, cases[i].entry);
        found[i] = kestro_site_lookup(number[i]);
        expect_same(found[i], kept[i]);
    }

    // dlclose may return 0 and still leave the object mapped, for instance when something else
    // holds a reference, hence the second check.
    ASSERT_EQ(dlclose(handle), 0);
    ASSERT_EQ(loaded_plugin(), nullptr) << "the plugin stayed loaded: nothing is tested";

    // Gone: the lookups and the names still give the source lines.
    std::string table = callsite_table();
    for (size_t i = 0; i < ncases; ++i) {
        SCOPED_TRACE(cases[i].entry);
        expect_same(kestro_site_lookup(number[i]), kept[i]);
        char name[256];
        std::string line = kept[i].file + ":" + std::to_string(kept[i].line) + " " +
                           kept[i].function;
        EXPECT_EQ(kestro_report_site_name(number[i], name, sizeof name), line);
        EXPECT_NE(table.find(std::string(cases[i].shown) + " "), std::string::npos) << table;
        EXPECT_NE(table.find(line), std::string::npos) << table;
        // The release has to work from the header and the record alone, since the code and strings
        // of the site are unmapped; it brings free_cnt from 1 to 2.
        KESTRO_FREE(live[i]);
        EXPECT_EQ(record[i]->free_cnt, 2u);
    }

    // The old address taken, the plugin comes back elsewhere.
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // One inaccessible page at the old base keeps the loader from choosing it again.
    // MAP_FIXED_NOREPLACE fails rather than replace a mapping, and a kernel that doesn't know the
    // flag takes the address as a hint, so a block placed elsewhere is given back and the test
    // skipped.
    void *block = mmap((void *)first_base, page, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (block != (void *)first_base) {
        if (block != MAP_FAILED) munmap(block, page);
        GTEST_SKIP() << "the old address of the plugin could not be taken";
    }
    handle = load_plugin();
    ASSERT_NE(handle, nullptr) << dlerror();
    ASSERT_NE(base_of(handle), first_base);
    std::vector<void *> again;
    for (size_t i = 0; i < ncases; ++i) {
        SCOPED_TRACE(cases[i].entry);
        auto entry = (plugin_entry)dlsym(handle, cases[i].entry);
        // Three more blocks on top of the two from before the unload make 5 allocations, with
        // free_cnt still 2; a new record for the reloaded site would start again and show 3.
        for (int k = 0; k < 3; ++k) again.push_back(entry("runtime_type"));
        EXPECT_EQ(header_of(again.back())->cs_rec, record[i]) << "the same site, counted on";
        EXPECT_EQ(record[i]->callsite, number[i]);
        EXPECT_EQ(record[i]->alloc_cnt, 5u);
        EXPECT_EQ(record[i]->free_cnt, 2u);
        EXPECT_EQ(kestro_site_lookup(number[i]), found[i]) << "the same registry entry";
        EXPECT_EQ(type_total(cases[i].type), 5u);
    }
    EXPECT_EQ(kestro_site_collisions(nullptr, 0), 0u);
    // Still one record per site: the reload added none.
    EXPECT_EQ(kestro_malloc_cs_show(nullptr), (int)ncases);
    for (void *p : again) KESTRO_FREE(p);
    for (size_t i = 0; i < ncases; ++i) EXPECT_EQ(record[i]->free_cnt, 5u);
    EXPECT_EQ(dlclose(handle), 0);
    munmap(block, page);
    stop_clear_cs();
}

}  // namespace
