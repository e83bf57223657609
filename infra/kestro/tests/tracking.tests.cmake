# Tracking: callsite and backtrace tracking, high-water marks, snapshots and
# the stats file.
kestro_add_test(test_callsite_tracking SOURCES test_callsite_tracking.cpp)
kestro_add_test(test_backtrace_tracking SOURCES test_backtrace_tracking.cpp)
kestro_add_test(test_high_water SOURCES test_high_water.cpp)
kestro_add_test(test_stats_file SOURCES test_stats_file.cpp WHITEBOX)
kestro_add_test(test_stats_file_clock SOURCES test_stats_file_clock.cpp seam_time.cpp WHITEBOX LABELS libc-seam)
kestro_add_test(test_tracking_seams SOURCES test_tracking_seams.cpp seam_alloc.cpp seam_time.cpp LABELS libc-seam)
kestro_add_test(test_tracking_gates SOURCES test_tracking_gates.cpp seam_membarrier.cpp WHITEBOX)
# The clear-safety stress test with the kernel's membarrier, and refused.
kestro_add_test(test_tracking_stress SOURCES test_tracking_stress.cpp seam_membarrier.cpp)
kestro_add_test(test_tracking_stress_fenced SOURCES test_tracking_stress.cpp seam_membarrier.cpp)
target_compile_definitions(test_tracking_stress_fenced PRIVATE KESTRO_STRESS_MEMBARRIER_REFUSED)
kestro_add_test(test_backtrace_capture SOURCES test_backtrace_capture.cpp)
kestro_add_test(test_tracking_races SOURCES test_tracking_races.cpp WHITEBOX)
