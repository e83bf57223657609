# Write interception and page-aware zeroing.
kestro_add_test(test_intercept SOURCES test_intercept.cpp)
kestro_add_test(test_page_zeroing SOURCES test_page_zeroing.cpp WHITEBOX)
kestro_add_test(test_page_zeroing_seams SOURCES test_page_zeroing_seams.cpp WHITEBOX LABELS libc-seam)
kestro_add_test(test_intercept_seams SOURCES test_intercept_seams.cpp seam_alloc.cpp LABELS libc-seam)
