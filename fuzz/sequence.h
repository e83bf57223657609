// One input is a sequence of operations over the library's whole interface:
// allocations through every entry point, releases and resizes of live,
// foreign and null pointers, tags, both kinds of tracking, totals reports,
// the always-on switch and zeroing. Each operation runs against the library
// and against a small reference model; the first difference aborts.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Runs one input. Library state that lives for the process (records, slots,
// cur_epoch) carries over to the next input and the model carries it too.
void run_sequence(const uint8_t *data, size_t size);

// Operations executed in this process so far.
extern uint64_t sequence_ops_executed;

// The stack the fuzzer's ruvo_get_traceback reports.
void sequence_set_stack(const uintptr_t *words, uint32_t count);
