# instrument.h: what the macros pass, recorded by stand-ins for the entry
# points (no library), and the macros against the library itself.
add_executable(test_instrument_macros test_instrument_macros.cpp test_instrument_macros_c.c
               instrument_fake_entry.cpp)
target_include_directories(test_instrument_macros PRIVATE ${PROJECT_SOURCE_DIR}/infra/kestro/include)
set_source_files_properties(test_instrument_macros_c.c PROPERTIES
                            COMPILE_OPTIONS "-std=c99;-pedantic-errors")
target_link_libraries(test_instrument_macros PRIVATE GTest::gtest GTest::gtest_main pthread)
gtest_discover_tests(test_instrument_macros DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)

kestro_add_test(test_instrument_library SOURCES test_instrument_library.cpp)
kestro_add_test(test_instrument_entry_points SOURCES test_instrument_entry_points.cpp)

# Site numbers, the section and the lookup; linked with --gc-sections so the
# section of a site in discarded code is seen to stay.
kestro_add_test(test_instrument_sites SOURCES test_instrument_sites.cpp)
target_link_options(test_instrument_sites PRIVATE -Wl,--gc-sections)
target_compile_options(test_instrument_sites PRIVATE -ffunction-sections -fdata-sections)
kestro_add_test(test_instrument_shards SOURCES test_instrument_shards.cpp)

# A plugin with sites, loaded, unloaded and loaded again by the test.
add_library(kestro_test_plugin MODULE unload_plugin.c)
target_link_libraries(kestro_test_plugin PRIVATE kestro)
kestro_add_test(test_instrument_unload SOURCES test_instrument_unload.cpp LIBS kestro_report)
target_compile_definitions(test_instrument_unload PRIVATE
                           KESTRO_TEST_PLUGIN="$<TARGET_FILE:kestro_test_plugin>")
add_dependencies(test_instrument_unload kestro_test_plugin)
