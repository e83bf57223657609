# cmake --install, then a separate project built against the installed tree
# with its CMake package and with pkg-config. Not in the sanitizer builds: a
# consumer built without the sanitizer cannot load their library.
if(NOT KESTRO_SANITIZE)
  find_program(KESTRO_PKG_CONFIG NAMES pkg-config REQUIRED)
  set(consumer_work ${CMAKE_BINARY_DIR}/consumer-test)
  add_test(NAME install_and_consume
           COMMAND ${CMAKE_COMMAND}
                   -DBUILD_DIR=${CMAKE_BINARY_DIR} -DPREFIX=${consumer_work}/prefix
                   -DWORK=${consumer_work}/work -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/consumer
                   -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DGENERATOR=${CMAKE_GENERATOR}
                   -DBUILD_TYPE=${CMAKE_BUILD_TYPE} -DC_COMPILER=${CMAKE_C_COMPILER}
                   -DOBJDUMP=${CMAKE_OBJDUMP} -DPKG_CONFIG=${KESTRO_PKG_CONFIG}
                   -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE}
                   "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
                   "-DEXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run_consumer.cmake)
  set_tests_properties(install_and_consume PROPERTIES TIMEOUT 600 LABELS install)
endif()
