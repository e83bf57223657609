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

# The header matrix: C99/C11 and C++11 to C++20, -pedantic -Werror, gcc and clang.
set(header_matrix_triple "")
if(CMAKE_CROSSCOMPILING)
  string(REGEX REPLACE "-g\\+\\+$" "" header_matrix_triple "${CMAKE_CXX_COMPILER}")
  get_filename_component(header_matrix_triple ${header_matrix_triple} NAME)
endif()
add_test(NAME header_matrix
         COMMAND ${CMAKE_COMMAND} -DINCLUDE_DIR=${PROJECT_SOURCE_DIR}/infra/kestro/include
                 -DWORK=${CMAKE_CURRENT_BINARY_DIR}/header-matrix -DGCC=${CMAKE_C_COMPILER}
                 -DGXX=${CMAKE_CXX_COMPILER} -DTRIPLE=${header_matrix_triple}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/header_matrix.cmake)

# A library-only build without GoogleTest. Not in the sanitizer builds, whose
# flags a plain configure would not have anyway.
if(NOT KESTRO_SANITIZE)
  add_test(NAME library_only_build
           COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}
                   -DWORK=${CMAKE_BINARY_DIR}/library-only-test -DGENERATOR=${CMAKE_GENERATOR}
                   -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE} -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DPRELOAD=ON
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/library_only_build.cmake)
  set_tests_properties(library_only_build PROPERTIES TIMEOUT 900 LABELS install)
endif()

add_test(NAME api_doc_lists_every_export
         COMMAND ${CMAKE_COMMAND} -DMAP=${PROJECT_SOURCE_DIR}/infra/kestro/kestro.map
                 -DDOC=${PROJECT_SOURCE_DIR}/docs/api.md
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/doc_exports.cmake)
