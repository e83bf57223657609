# Reliability: fork safety, systematic fault injection, a concurrency soak.
kestro_add_test(test_fork SOURCES test_fork.cpp WHITEBOX)
kestro_add_test(test_fork_seams SOURCES test_fork_seams.cpp LABELS libc-seam)
kestro_add_test(test_fault_sweep SOURCES test_fault_sweep.cpp seam_alloc.cpp LABELS libc-seam)
kestro_add_test(test_soak SOURCES test_soak.cpp WHITEBOX)
kestro_add_test(test_fork_stats_file SOURCES test_fork_stats_file.cpp seam_time.cpp LABELS libc-seam)
kestro_add_test(test_fork_handlers SOURCES test_fork_handlers.cpp)
# Those cases with the automatic start due, against a clock it controls.
kestro_add_test(test_fork_handlers_clock SOURCES test_fork_handlers.cpp seam_time.cpp
    LABELS libc-seam)
if(TARGET test_fork_handlers_clock)
  target_compile_definitions(test_fork_handlers_clock PRIVATE KESTRO_TEST_CLOCK)
endif()
