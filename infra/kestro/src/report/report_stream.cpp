// What every printing function returns: whether its text reached the stream.
#include <errno.h>

#include "report_internal.h"

int report_done(FILE *out) {
    if (fflush(out) == 0 && !ferror(out)) return 0;
    if (errno == 0) errno = EIO;  // an error the stream met before we were called
    return -1;
}

int report_invalid(void) {
    errno = EINVAL;
    return -1;
}
