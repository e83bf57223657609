// A write-tracking framework stand-in: it announces itself, gives each of
// its threads a super handle, and reports every tracked write to the
// callbacks other components registered. Then page-aware zeroing of a large
// buffer, with its resident memory before and after.
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "host.h"

namespace {

// ---- the framework ------------------------------------------------------------

__thread void *framework_handle;

// The handle is kept per thread, so each thread that calls tracked_write must enter first and
// leave when done. False means that no handle was given.
bool framework_enter(void) {
    framework_handle = __kestro_get_super_handle();
    return framework_handle != nullptr;
}

void framework_leave(void) {
    __kestro_free_super_handle();
    framework_handle = nullptr;
}

// The bytes are in place before the write is reported, so a callback that looks at dst sees the
// new contents. The report's result is passed through to the caller.
uintptr_t tracked_write(void *dst, const void *src, size_t len) {
    memcpy(dst, src, len);
    return __vyl_mem_interceptwrite(framework_handle, (uintptr_t)dst, len);
}

// ---- two components' callbacks ---------------------------------------------------

constexpr size_t region_pages = 16;
// Two writers of 8 writes each cover the 16 pages of the region exactly; changing one of these
// numbers means changing the other, or writes would miss pages or leave the region.
constexpr int writes_per_thread = 8;
constexpr size_t write_bytes = 512;

// intercept sets region and page before it starts the writers, which only read them.
unsigned char *region;
size_t page;
// Both writers update these through the callbacks, hence the atomic operations there. intercept
// reads them plainly, but only after the joins.
uint64_t counted_reports, counted_bytes;
uint8_t dirty[region_pages];
bool bad_handle_seen;

// Counts reports and bytes; its result is the number of reports so far.
uintptr_t write_counter(void *handle, uintptr_t, uintptr_t len) {
    // The handle in the report must be the one current in the thread that runs the callback. The
    // flag is only ever set, so one bad report among many is still seen at the end.
    if (!handle || handle != __CR__live_superh) __atomic_store_n(&bad_handle_seen, true, __ATOMIC_RELAXED);
    __atomic_add_fetch(&counted_bytes, len, __ATOMIC_RELAXED);
    return (uintptr_t)__atomic_add_fetch(&counted_reports, 1, __ATOMIC_RELAXED);
}

// Marks the region's pages a write touched.
uintptr_t dirty_pages(void *, uintptr_t addr, uintptr_t len) {
    // len must be at least 1, because the last page is found from the last byte written. With
    // 4096-byte pages, 512 bytes at offset 4000 end at byte 4511 and touch pages 0 and 1.
    uintptr_t first = (addr - (uintptr_t)region) / page, last = (addr + len - 1 - (uintptr_t)region) / page;
    // The bound on p protects the dirty array when a write runs past the region.
    for (uintptr_t p = first; p <= last && p < region_pages; ++p)
        __atomic_store_n(&dirty[p], 1, __ATOMIC_RELAXED);
    return last - first + 1;
}

// Writer n fills the n-th half of the region, one write per page.
extern "C" void *writer_main(void *arg) {
    int n = (int)(intptr_t)arg;
    char label[24];
    snprintf(label, sizeof label, "writer-%d", n + 1);
    name_this_thread(label);
    bool entered = framework_enter();
    bool ok = entered && framework_handle == __CR__live_superh;
    unsigned char data[write_bytes];
    memset(data, 0x40 + n, sizeof data);
    // Writer 0 takes pages 0 to 7 and writer 1 pages 8 to 15; for n = 1 and i = 3 the page is 11.
    // No page is shared, so the writers need no lock for the region.
    for (int i = 0; ok && i < writes_per_thread; ++i)
        tracked_write(region + (n * writes_per_thread + i) * page, data, sizeof data);
    // This has to come before the handle is given back; the test after framework_leave then
    // expects the thread to have none.
    ok = ok && __vyl_mem_interceptread(framework_handle) == framework_handle;
    framework_leave();
    ok = ok && __CR__live_superh == nullptr;
    // The outcome travels as the thread's return value: a non-null pointer means every step held.
    return (void *)(intptr_t)ok;
}

void intercept(void) {
    section("write-tracking framework");
    page = (size_t)sysconf(_SC_PAGESIZE);
    // This must run ahead of __vyl_init, since it tests the state before the announcement.
    check(__kestro_get_super_handle() == nullptr, "before the framework announces itself, no super handle");
    uint32_t *count = __vyl_init();
    say("  __vyl_init: the framework is present (count %u)\n", count ? *count : 0);

    region = (unsigned char *)mmap(nullptr, region_pages * page, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (!check(region != MAP_FAILED, "a %zu-page region to write", region_pages)) return;
    // The order of registration matters to the later check on the returned value, which expects
    // the counter to be the oldest callback. If the first registration fails, the second isn't
    // tried.
    check(__kestro_mem_intercept_write_register(write_counter) == 0 &&
              __kestro_mem_intercept_write_register(dirty_pages) == 0,
          "two callbacks registered: a write counter, then a dirty-page map");

    pthread_t writers[2];
    for (int i = 0; i < 2; ++i) pthread_create(&writers[i], nullptr, writer_main, (void *)(intptr_t)i);
    bool writers_ok = true;
    for (pthread_t t : writers) {
        void *ok = nullptr;
        pthread_join(t, &ok);
        writers_ok = writers_ok && ok;
    }
    check(writers_ok, "each writer thread held its own super handle for its reports and gave it back");
    size_t pages = 0;
    // Each mark is 0 or 1, so the sum is the number of pages touched, however often each was
    // written.
    for (uint8_t d : dirty) pages += d;
    say("  %d writes of %zu bytes reported from 2 threads: the counter saw %llu reports,\n"
        "  %llu bytes; the dirty-page map marked %zu of %zu pages\n",
        2 * writes_per_thread, write_bytes, (unsigned long long)counted_reports,
        (unsigned long long)counted_bytes, pages, region_pages);
    // The figures must be 16 reports, 16 * 512 = 8192 bytes and 16 marked pages.
    check(counted_reports == 2 * writes_per_thread && counted_bytes == counted_reports * write_bytes &&
              pages == 2 * writes_per_thread && !bad_handle_seen,
          "every write reached both callbacks with the writer's handle");

    // The newest registration is called first; the report returns the
    // result of the last one called.
    framework_enter();
    unsigned char b = 0;
    // The main thread writes through its own handle. dirty_pages runs first and returns 1, then
    // write_counter returns 17, and that is the value expected in r.
    uintptr_t r = tracked_write(region, &b, 1);
    check(r == counted_reports, "a report returns the oldest callback's result (%zu)", (size_t)r);
    __kestro_mem_intercept_write_unregister(dirty_pages);
    // The writers had already marked page 1. Clearing the map makes a new mark by the next write
    // visible, while the counter should go on to 18.
    memset(dirty, 0, sizeof dirty);
    tracked_write(region + page, &b, 1);
    check(dirty[1] == 0 && counted_reports == 2 * writes_per_thread + 2,
          "after the dirty-page map unregisters, only the counter is called");
    __kestro_mem_intercept_write_unregister(write_counter);
    check(tracked_write(region, &b, 1) == (uintptr_t)framework_handle,
          "with no callback left, a report returns the handle");
    framework_leave();
    munmap(region, region_pages * page);
}

// ---- page-aware zeroing ----------------------------------------------------------

constexpr size_t buffer_bytes = 16u << 20;

size_t resident_pages(const void *p, size_t len) {
    size_t n = (len + page - 1) / page, resident = 0;
    // One byte per page, sized for 4 KiB pages: 16 MiB gives 4096 entries and one spare. Larger
    // pages need fewer; smaller ones would not fit and are refused by the test below.
    unsigned char vec[(buffer_bytes >> 12) + 1];
    if (n > sizeof vec || mincore((void *)p, len, vec) != 0) return (size_t)-1;
    // Only the lowest bit of each entry tells whether the page is resident, so the other bits are
    // masked off.
    for (size_t i = 0; i < n; ++i) resident += vec[i] & 1;
    return resident;
}

long process_rss_kib(void) {
    FILE *f = fopen("/proc/self/statm", "re");
    long size = 0, rss = -1;
    // The second number in statm is the resident size in pages. A file that can't be opened or
    // read leaves -1, which is returned as it is and not scaled to KiB.
    if (f && fscanf(f, "%ld %ld", &size, &rss) != 2) rss = -1;
    if (f) fclose(f);
    return rss < 0 ? -1 : rss * (long)(page / 1024);
}

bool all_bytes(const unsigned char *p, size_t len, unsigned char v) {
    for (size_t i = 0; i < len; ++i)
        if (p[i] != v) return false;
    return true;
}

void zeroing(void) {
    section("page-aware zeroing");
    unsigned char *buf = (unsigned char *)mmap(nullptr, buffer_bytes, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (!check(buf != MAP_FAILED, "a %zu MiB private anonymous buffer", buffer_bytes >> 20)) return;
    // Fresh anonymous memory already reads as zero and has no pages behind it. Writing a non-zero
    // pattern makes the pages resident and lets the later checks tell zeroed bytes from untouched
    // ones.
    memset(buf, 0xab, buffer_bytes);
    size_t pages = buffer_bytes / page, before = resident_pages(buf, buffer_bytes);
    long rss_before = process_rss_kib();

    // Not page-aligned at either end: the partial pages are written.
    const size_t head = 100, len = buffer_bytes - 2 * head;
    memset_cr(buf + head, 0, len);
    // Both measurements are taken before the contents are checked, because reading the buffer can
    // bring pages back in.
    size_t after = resident_pages(buf, buffer_bytes);
    long rss_after = process_rss_kib();
    say("  memset_cr(buf + %zu, 0, %zu) over a touched %zu MiB buffer:\n", head, len,
        buffer_bytes >> 20);
    say("    resident pages of the buffer  %6zu -> %zu of %zu\n", before, after, pages);
    say("    process resident memory       %6ld KiB -> %ld KiB\n", rss_before, rss_after);
    // The first and last pages are only partly cleared and have to stay, so a full release of 4096
    // pages leaves 2. A drop of one or two pages is not taken as a release. The -1 tests come
    // first because adding 2 to that value would wrap to 1.
    if (after != (size_t)-1 && before != (size_t)-1 && after + 2 < before)
        say("    the whole pages went back to the kernel; they read as zero\n");
    else
        say("    the pages stay resident: zeros were written (the library gives pages back\n"
            "    only when it can read their state from /proc/self/pagemap and /proc/kpageflags)\n");
    check(all_bytes(buf + head, len, 0) && all_bytes(buf, head, 0xab) &&
              all_bytes(buf + head + len, head, 0xab),
          "every byte of the region reads zero; the bytes around it are untouched");

    memset_cr(buf, 0x11, 4096);
    check(all_bytes(buf, 4096, 0x11), "memset_cr with a non-zero fill is memset");
    // The buffer is not all zero at this point: its first 4096 bytes hold 0x11 and its last 100
    // still hold 0xab, so the call has something to clear at both ends.
    bzero_cr(buf, buffer_bytes);
    check(all_bytes(buf, buffer_bytes, 0), "bzero_cr zeroes the whole buffer");
    munmap(buf, buffer_bytes);
}

}  // namespace

void write_tracking(void) {
    // intercept has to run first: it sets page, by which resident_pages and zeroing divide. It
    // does so before its early return, so zeroing works even when the region could not be mapped.
    intercept();
    zeroing();
}
