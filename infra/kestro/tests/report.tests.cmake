# report.h: the printed tables against fixtures of known allocations.
kestro_add_test(test_report SOURCES test_report.cpp LIBS kestro_report)
# Frames named by dladdr: the fixture's functions kept whole and exported.
target_compile_options(test_report PRIVATE -fno-omit-frame-pointer -fno-optimize-sibling-calls
                       -fno-inline)

add_executable(test_report_header_c test_report_header_c.c)
target_link_libraries(test_report_header_c PRIVATE kestro_report)
target_compile_options(test_report_header_c PRIVATE -std=c99 -pedantic-errors -Wno-variadic-macros)
add_test(NAME report_header_compiles_as_c COMMAND test_report_header_c)

add_test(NAME exported_report_symbols
         COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:kestro_report> -DNM=${CMAKE_NM}
                 -DEXPORTS_DIR=${CMAKE_CURRENT_SOURCE_DIR}/report_exports
                 -DVERSION_SCRIPT=${PROJECT_SOURCE_DIR}/infra/kestro/report.map
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)

# Frames named from the objects' symbol tables: a static function of the
# executable on a stack the library's own walker captured, and the functions
# of a plugin, its build with other names at the same places, and a copy
# linked without a symbol table.
kestro_add_test(test_report_symbols SOURCES test_report_symbols.cpp LIBS kestro_report)
target_compile_options(test_report_symbols PRIVATE -fno-omit-frame-pointer
                       -fno-optimize-sibling-calls -fno-inline)
foreach(variant plain other stripped)
  add_library(report_symbols_plugin_${variant} MODULE report_symbols_plugin.c)
  target_link_options(report_symbols_plugin_${variant} PRIVATE -Wl,--build-id=sha1)
  add_dependencies(test_report_symbols report_symbols_plugin_${variant})
  target_compile_definitions(test_report_symbols PRIVATE
      "PLUGIN_${variant}=\"$<TARGET_FILE:report_symbols_plugin_${variant}>\"")
endforeach()
target_compile_definitions(report_symbols_plugin_other PRIVATE PLUGIN_OTHER)
target_link_options(report_symbols_plugin_stripped PRIVATE -Wl,--strip-all)

# The same naming with the C library refusing the lookup's memory.
kestro_add_test(test_report_symbols_seams SOURCES test_report_symbols_seams.cpp seam_alloc.cpp
                LIBS kestro_report LABELS libc-seam)
