# Installs the build into a prefix inside the build tree, then builds and
# runs the consumer project against that prefix twice: through the CMake
# package and through pkg-config, with the build's own compiler, toolchain
# file and emulator.
#
# -D BUILD_DIR, PREFIX, WORK, SOURCE, LIBDIR, GENERATOR, BUILD_TYPE, C_COMPILER,
#    OBJDUMP, PKG_CONFIG, TOOLCHAIN (may be empty), EMULATOR (a list, may be
#    empty), EXE_LINKER_FLAGS (may be empty)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${PREFIX} ${WORK})
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

foreach(f ${LIBDIR}/libkestro.so ${LIBDIR}/libkestro_report.so include/kestro/kestro.h
          include/kestro/instrument.h include/kestro/report.h
          ${LIBDIR}/cmake/kestro/kestroConfig.cmake ${LIBDIR}/pkgconfig/kestro.pc
          bin/kestro-stats share/kestro/toolchains/armhf.cmake share/kestro/toolchains/i686.cmake)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
run("objdump" ${OBJDUMP} -p ${PREFIX}/${LIBDIR}/libkestro.so)
if(NOT out MATCHES "SONAME +libkestro\\.so\n")
  message(FATAL_ERROR "installed library's SONAME is not libkestro.so:\n${out}")
endif()

function(check_runs exe)
  run("running ${exe}" ${EMULATOR} ${exe})
  if(NOT out STREQUAL "consumer: ok\n")
    message(FATAL_ERROR "${exe} printed: ${out}")
  endif()
  message(STATUS "${exe}: ${out}")
endfunction()

# find_package(kestro)
set(toolchain)
if(TOOLCHAIN)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run("configuring with CMake" ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/cmake -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_PREFIX_PATH=${PREFIX} ${toolchain})
run("building with CMake" ${CMAKE_COMMAND} --build ${WORK}/cmake)
check_runs(${WORK}/cmake/consumer)

# As docs/building.md gives it for a board: the package found through kestro_DIR
# (for a cross target, with the toolchain searching packages only under its
# root, where CMAKE_PREFIX_PATH is of no use), and an $ORIGIN run path, so
# the program runs with libkestro.so (and the report library it prints
# through) copied next to it and not without.
set(root_only "")
if(TOOLCHAIN)
  set(root_only -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY)
endif()
run("configuring with kestro_DIR" ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/board-build -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -Dkestro_DIR=${PREFIX}/${LIBDIR}/cmake/kestro ${root_only}
    -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON "-DCMAKE_INSTALL_RPATH=\$ORIGIN" ${toolchain})
run("building with kestro_DIR" ${CMAKE_COMMAND} --build ${WORK}/board-build)
file(MAKE_DIRECTORY ${WORK}/board ${WORK}/bare)
file(COPY ${WORK}/board-build/consumer DESTINATION ${WORK}/bare)
file(COPY ${WORK}/board-build/consumer ${PREFIX}/${LIBDIR}/libkestro.so
     ${PREFIX}/${LIBDIR}/libkestro_report.so DESTINATION ${WORK}/board)
check_runs(${WORK}/board/consumer)
execute_process(COMMAND ${EMULATOR} ${WORK}/bare/consumer RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "the consumer ran without libkestro.so beside it: its run path is not $ORIGIN alone")
endif()

# pkg-config, searching only the prefix: for a cross target the machine's
# own .pc files are the wrong ones.
run("pkg-config" ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_PATH
    PKG_CONFIG_LIBDIR=${PREFIX}/${LIBDIR}/pkgconfig ${PKG_CONFIG} --cflags --libs kestro)
separate_arguments(pc_flags UNIX_COMMAND "${out}")
separate_arguments(link_flags UNIX_COMMAND "${EXE_LINKER_FLAGS}")
file(MAKE_DIRECTORY ${WORK}/pkg-config)
run("building with pkg-config" ${C_COMPILER} -std=c99 -pedantic-errors -Wall -Wextra
    ${SOURCE}/main.c -lkestro_report ${pc_flags} -Wl,-rpath,${PREFIX}/${LIBDIR} ${link_flags}
    -o ${WORK}/pkg-config/consumer)
check_runs(${WORK}/pkg-config/consumer)
