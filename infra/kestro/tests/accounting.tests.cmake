# The allocation and release path, records, tables and the totals report.
kestro_add_test(test_accounting SOURCES test_accounting.cpp)
kestro_add_test(test_totals_report SOURCES test_totals_report.cpp)
kestro_add_test(test_accounting_stress SOURCES test_accounting_stress.cpp)
kestro_add_test(test_accounting_interpose SOURCES test_accounting_interpose.cpp)
kestro_add_test(test_accounting_seams SOURCES test_accounting_seams.cpp seam_alloc.cpp
                seam_free.cpp LABELS libc-seam)
kestro_add_test(test_accounting_ksm SOURCES test_accounting_ksm.cpp seam_ksm.cpp
                LABELS libc-seam)
