# A packager's build: the source configured with the tests off and no
# GoogleTest to be found, built and installed. It must give the library, the
# preload library, the tools and the manual pages, and nothing of the tests.
# BUILD_TESTING=OFF, the conventional switch, must turn the tests off too.
#
# -D SOURCE, WORK, GENERATOR, TOOLCHAIN (may be empty), LIBDIR, PRELOAD (ON
#    where the preload library is built)
file(REMOVE_RECURSE ${WORK})
set(toolchain "")
if(TOOLCHAIN)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
set(failures "")
macro(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
endmacro()

step("configure with KESTRO_BUILD_TESTS=OFF"
     ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G ${GENERATOR} ${toolchain}
     -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_BUILD_TESTS=OFF
     -DKESTRO_GTEST_SOURCE=${WORK}/no-googletest -DCMAKE_INSTALL_PREFIX=${WORK}/prefix)
step("build" ${CMAKE_COMMAND} --build ${WORK}/build -j4)
step("install" ${CMAKE_COMMAND} --install ${WORK}/build)

set(want ${LIBDIR}/libkestro.so bin/kestro-stats bin/kestro-textfile
    share/man/man1/kestro-stats.1 include/kestro/kestro.h ${LIBDIR}/cmake/kestro/kestroConfig.cmake)
if(PRELOAD)
  list(APPEND want ${LIBDIR}/libkestro_preload.so bin/kestro-run)
endif()
foreach(f ${want})
  if(NOT EXISTS ${WORK}/prefix/${f})
    string(APPEND failures "not installed: ${f}\n")
  endif()
endforeach()
file(GLOB_RECURSE gtest_files ${WORK}/build/*gtest*)
file(GLOB_RECURSE test_programs ${WORK}/build/*/test_*)
if(gtest_files OR test_programs OR EXISTS ${WORK}/build/CTestTestfile.cmake)
  string(APPEND failures "the build made tests or GoogleTest: ${gtest_files} ${test_programs}\n")
endif()

step("configure with BUILD_TESTING=OFF"
     ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build2 -G ${GENERATOR} ${toolchain}
     -DBUILD_TESTING=OFF -DKESTRO_GTEST_SOURCE=${WORK}/no-googletest)
file(STRINGS ${WORK}/build2/CMakeCache.txt tests_option REGEX "^KESTRO_BUILD_TESTS:")
if(NOT tests_option STREQUAL "KESTRO_BUILD_TESTS:BOOL=OFF")
  string(APPEND failures "BUILD_TESTING=OFF left ${tests_option}\n")
endif()

file(REMOVE_RECURSE ${WORK})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
