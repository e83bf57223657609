# The allocation entry-point family: zero-filled, resizing, aligned and
# string allocation.
kestro_add_test(test_calloc_realloc SOURCES test_calloc_realloc.cpp)
kestro_add_test(test_resize_tracking SOURCES test_resize_tracking.cpp)
kestro_add_test(test_aligned_alloc SOURCES test_aligned_alloc.cpp)
kestro_add_test(test_aligned_assert SOURCES test_aligned_assert.cpp)
kestro_add_test(test_string_alloc SOURCES test_string_alloc.cpp)
kestro_add_test(test_entry_family_interpose SOURCES test_entry_family_interpose.cpp)
kestro_add_test(test_entry_family_seams SOURCES test_entry_family_seams.cpp seam_alloc.cpp
                seam_free.cpp LABELS libc-seam)
kestro_add_test(test_entry_family_ksm SOURCES test_entry_family_ksm.cpp seam_ksm.cpp
                LABELS libc-seam)
kestro_add_test(test_errno SOURCES test_errno.cpp)
