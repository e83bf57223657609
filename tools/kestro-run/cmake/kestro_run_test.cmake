# A test that runs programs under kestro-run through tests/preload_run.cpp:
# FIXTURE (preload_fixture unless named; tests/CMakeLists.txt makes the
# fixtures) is its PRELOAD_FIXTURE, the emulator is named on a foreign
# build, and kestro-run, the preload library, the fixtures and DEPENDS are
# built before it.
function(kestro_run_test name)
  cmake_parse_arguments(PARSE_ARGV 1 a "" "FIXTURE" "SOURCES;LIBS;DEFINES;DEPENDS")
  set(kestro_run_tests ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tests)
  if(NOT a_FIXTURE)
    set(a_FIXTURE preload_fixture)
  endif()
  kestro_add_test(${name} SOURCES ${a_SOURCES} ${kestro_run_tests}/preload_run.cpp
                  LIBS ${a_LIBS} kestro_tools_common)
  target_include_directories(${name} PRIVATE ${kestro_run_tests} ${kestro_run_tests}/..
      ${PROJECT_SOURCE_DIR}/infra/kestro/include)
  target_compile_definitions(${name} PRIVATE KESTRO_RUN="$<TARGET_FILE:kestro-run>"
      PRELOAD_FIXTURE="$<TARGET_FILE:${a_FIXTURE}>"
      PRELOAD_FIXTURE_DL="$<TARGET_FILE:preload_fixture_dl>"
      PRELOAD_STATIC="$<TARGET_FILE:preload_static>"
      PRELOAD_LIB="$<TARGET_FILE:kestro_preload>"
      $<$<NOT:$<BOOL:${CMAKE_CROSSCOMPILING}>>:KESTRO_HOST_TARGET> ${a_DEFINES})
  if(kestro_test_emulator)
    target_compile_definitions(${name} PRIVATE KESTRO_TEST_EMULATOR="${kestro_test_emulator}")
  endif()
  add_dependencies(${name} kestro-run kestro_preload ${a_FIXTURE} preload_fixture_dl preload_static
                   ${a_DEPENDS})
endfunction()
