# The build itself: the public header as C, and the exported symbol list.
kestro_add_test(test_hash_table SOURCES test_hash_table.cpp)
kestro_add_test(test_hash_table_seams SOURCES test_hash_table_seams.cpp seam_alloc.cpp LABELS libc-seam)

add_executable(test_header_c test_header_c.c)
target_link_libraries(test_header_c PRIVATE kestro)
target_compile_options(test_header_c PRIVATE -std=c99 -pedantic-errors -Wno-variadic-macros)
add_test(NAME header_compiles_as_c COMMAND test_header_c)

add_test(NAME exported_symbols
         COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:kestro> -DNM=${CMAKE_NM}
                 -DEXPORTS_DIR=${CMAKE_CURRENT_SOURCE_DIR}/exports
                 -DVERSION_SCRIPT=${PROJECT_SOURCE_DIR}/infra/kestro/kestro.map
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
