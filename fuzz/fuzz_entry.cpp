// libFuzzer entry: every input is one operation sequence (sequence.h).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "sequence.h"
#include "stats_files.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    stats_files_use_own_names("fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    run_sequence(data, size);
    return 0;
}
