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
