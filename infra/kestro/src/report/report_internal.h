// Declarations shared between the report library's files: stream results,
// naming of objects and threads, and reading tracking records that other
// threads are still counting into.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "kestro/report.h"

#define KESTRO_HIDDEN __attribute__((visibility("hidden")))

// 0 when everything written to out reached it, else -1 with errno set.
KESTRO_HIDDEN int report_done(FILE *out);
// -1 with errno EINVAL.
KESTRO_HIDDEN int report_invalid(void);

// Where libkestro.so is loaded (its dladdr base), or null.
KESTRO_HIDDEN const void *report_kestro_base(void);
KESTRO_HIDDEN bool report_in_object(uintptr_t pc, const void *base);
// "OBJECT+0xOFFSET" of an address inside a loaded object, else "0xHEX".
KESTRO_HIDDEN const char *report_object_offset(uintptr_t addr, char *buf, size_t size);
// The function of the symbol table (.symtab, else .dynsym) of the loaded
// object's file that holds addr, as a copy to free; null if none does.
KESTRO_HIDDEN char *report_symtab_name(uintptr_t addr);
KESTRO_HIDDEN uint32_t report_host_frames(const bt_info *rec, const void *base, uintptr_t *out,
                                          uint32_t max, bool *walked_out);

// The host's name of the thread, else the kernel's now, else "-" (ended);
// without blanks.
KESTRO_HIDDEN const char *report_thread_name(int32_t tid, kestro_report_thread_namer namer,
                                             void *arg, char *buf, size_t size);
// "type/group" of a site of the macros, or "-".
KESTRO_HIDDEN const char *report_site_names(kestro_callsite cs, char *buf, size_t size);

// A field that another thread may be writing, read whole.
template <class T>
inline T report_load(const T &v) {
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
// A release-side counter: read before the owner's allocation-side figures,
// every release it shows is of an allocation they already show.
template <class T>
inline T report_load_acquire(const T &v) {
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}
