// The membarrier system call as this executable decides: with
// seam_membarrier.cpp linked in, the library's syscall() calls land there.
// Every other system call, and membarrier in forward mode, goes to the kernel.
#pragma once

enum membarrier_seam_mode {
    membarrier_forward,       // the kernel answers
    membarrier_refused,       // every command fails with ENOSYS: an old kernel, an emulator
    membarrier_barrier_fails  // query and registration succeed, the barrier itself fails
};

struct membarrier_seam_calls {
    int query, register_private_expedited, private_expedited;
};

void set_membarrier_mode(membarrier_seam_mode mode);
membarrier_seam_calls membarrier_calls();
