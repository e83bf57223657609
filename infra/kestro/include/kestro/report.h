/*
 * kestro: the library's figures printed as text, for a host's debug console.
 *
 * In libkestro_report.so, beside libkestro.so (link both: -lkestro_report
 * -lkestro, or kestro::kestro_report). It uses stdio, the dynamic linker's
 * symbol lookup and the loaded objects' files (their symbol tables), which
 * the allocation library keeps off its paths.
 *
 * Every printing function writes to a stdio stream and returns 0, or -1
 * when the stream reports an error (a full disk, a closed descriptor: errno
 * says which; the stream is flushed to find out) or an argument is wrong
 * (EINVAL). The tracking pools are read in place while other threads count
 * into them, so a report is a consistent picture of each record, not of the
 * whole process at one instant; no tracking may be cleared while a report
 * of it runs (the pool it reads is released by the clear).
 *
 * C99 and C++.
 */
#ifndef KESTRO_REPORT_H
#define KESTRO_REPORT_H

#include <kestro/kestro.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The totals of every name of one kind (KESTRO_TOTALS_BY_TYPE or
 * KESTRO_TOTALS_BY_GROUP), sorted by name, one line each:
 *   NAME ALLOCS FREES LIVE REQUESTED ALLOCATED ZERO
 * under a heading line whose first word is "type" or "group". */
KESTRO_API int kestro_report_totals(FILE *out, uint32_t kind);

/* How the host knows its threads: a name for a thread id, or null. Called
 * on the reporting thread; the name is copied before the next call. */
typedef const char *(*kestro_report_thread_namer)(int32_t tid, void *arg);

/* The cs_info records of callsite tracking (kestro_malloc_cs_show), by
 * thread id, then most live bytes first:
 *   TID THREAD CALLSITE ALLOCS FREES LIVE LIVE_BYTES TYPE/GROUP SITE
 * THREAD is what namer (if not null) gives, else the thread's name in the
 * kernel now ("-" once it has ended), blanks made '_'; SITE is
 * kestro_report_site_name, TYPE/GROUP the site's names or "-". */
KESTRO_API int kestro_report_callsites(FILE *out, kestro_report_thread_namer namer, void *arg);

/* The same records summed per call site over its threads, most live bytes
 * first, then by callsite:
 *   CALLSITE THREADS ALLOCS FREES LIVE LIVE_BYTES TYPE/GROUP SITE
 * THREADS is the number of threads' records summed; the last line, as in
 * kestro_report_callsites, sums the table. -1 with errno ENOMEM (after the
 * heading) when there is no memory to sum the records in. */
KESTRO_API int kestro_report_callsite_sums(FILE *out);

/* The bt_info records of backtrace tracking (kestro_malloc_bt_show): a line
 * naming the tracked call site, then per stack a line of its thread (named
 * as in kestro_report_callsites) and counts, and one line per frame,
 * innermost first, without the library's own frames
 * (kestro_report_host_frames), each named by kestro_report_frame_name. A
 * record keeps no byte total of its releases: its live bytes are its live
 * blocks at its average block size. */
KESTRO_API int kestro_report_backtraces(FILE *out, kestro_report_thread_namer namer,
                                        void *arg);

/* The same stacks as collapsed stacks, the input of flame-graph tools: per
 * record one line of its frames outermost first joined by ';', a space
 * and its live bytes. ';' and control characters in a name become '_'. */
KESTRO_API int kestro_report_collapsed(FILE *out);

/* How kestro_report_backtraces_as and kestro_report_collapsed_as print a
 * frame: named here (kestro_report_frame_name, as kestro_report_backtraces
 * and kestro_report_collapsed do), or as kestro_report_frame_id, for a
 * board whose objects are stripped: kestro-run --name-frames names that
 * text on the host that holds their debug files. */
#define KESTRO_FRAMES_NAMED 0u
#define KESTRO_FRAMES_BUILD_ID 1u

/* kestro_report_backtraces and kestro_report_collapsed with their frames
 * in the given style; -1 with EINVAL for another style, ENOMEM (before
 * any text) when there is no memory for a build-ID frame's text. */
KESTRO_API int kestro_report_backtraces_as(FILE *out, kestro_report_thread_namer namer,
                                           void *arg, uint32_t style);
KESTRO_API int kestro_report_collapsed_as(FILE *out, uint32_t style);

/* A return address as text that names nothing, always NUL-terminated in
 * buf (size > 0; KESTRO_REPORT_FRAME_ID_MAX is room for a path of 4096
 * bytes that needs no %XX), for an address inside a loaded object:
 *   PATH+0xADDR@BUILDID
 * PATH is the object's path as the loader has it (the executable's from
 * /proc/self/exe), with '%', '@', ';', blanks and control bytes as %XX
 * (two lowercase hex digits); ADDR is the return address as the object's
 * own virtual address (the address less the load bias, as readelf and
 * addr2line count), lowercase hex; BUILDID is the object's NT_GNU_BUILD_ID
 * note, read from memory, as lowercase hex; "@BUILDID" is missing for an
 * object linked without one. An address in no object is "0xHEX". The text
 * holds no ';' and no blank, so it fits a collapsed stack. Returns buf. */
#define KESTRO_REPORT_FRAME_ID_MAX 4352
KESTRO_API const char *kestro_report_frame_id(uintptr_t pc, char *buf, size_t size);

/* The site number collisions found so far (kestro_site_collisions): a line
 * with their count, then per pair the number and both source lines. */
KESTRO_API int kestro_report_collisions(FILE *out);

/* A callsite as text, always NUL-terminated in buf (size > 0): a site of
 * <kestro/instrument.h> as "FILE:LINE FUNCTION"; any other callsite (a return
 * address) as "OBJECT+0xOFFSET" when it lies in a loaded object, else
 * "0xHEX". Returns buf. */
KESTRO_API const char *kestro_report_site_name(kestro_callsite callsite, char *buf,
                                               size_t size);

/* A return address as text: the function that contains it (demangled,
 * without its parameter list), else "OBJECT+0xOFFSET", else "0xHEX". The
 * function is the dynamic symbol that covers it (dladdr), else the function
 * symbol of the object's own symbol table (.symtab, or .dynsym in a
 * stripped file) that does, static functions too. An object's file is read
 * on the first call that names an address in it (C library memory, not the
 * allocation library's), and only if it is still the file that was loaded
 * (program headers and build id); an unload of any object makes every file
 * be read again. Returns buf. */
KESTRO_API const char *kestro_report_frame_name(uintptr_t pc, char *buf, size_t size);

/* The frames of a record that belong to the host, innermost first: those
 * beyond the outermost frame inside libkestro.so (everything inside it,
 * and a sanitizer's walker called from it, is the capture itself), up to
 * the first 0. When no frame lies beyond it (a walker that could not leave
 * the library), every captured frame. Writes at most max to out; returns
 * the count, and sets *walked_out (if not null) to whether the walker got
 * past the library. */
KESTRO_API uint32_t kestro_report_host_frames(const bt_info *rec, uintptr_t *out, uint32_t max,
                                              int *walked_out);

#ifdef __cplusplus
}
#endif

#endif /* KESTRO_REPORT_H */
