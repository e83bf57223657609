# Every public header, included together, compiles without a warning under
# -pedantic -Werror as C99 and as C++11 to C++20, with gcc and clang.
#
# -D INCLUDE_DIR: the public headers' root; WORK: a scratch directory;
#    GCC, GXX: the target's gcc and g++; TRIPLE: the target for clang (may
#    be empty: the host).
file(GLOB headers RELATIVE ${INCLUDE_DIR} ${INCLUDE_DIR}/kestro/*.h)
list(SORT headers)
if(NOT headers)
  message(FATAL_ERROR "no headers under ${INCLUDE_DIR}/kestro")
endif()
file(MAKE_DIRECTORY ${WORK})
set(body "")
foreach(h ${headers})
  string(APPEND body "#include <${h}>\n")
endforeach()
# Naming a layout the host reads, so the header's own size checks run.
string(APPEND body "int kestro_header_matrix(void);\n"
       "int kestro_header_matrix(void) { return (int)sizeof(stats_record) + (int)sizeof(alloc_header); }\n")
file(WRITE ${WORK}/matrix.c "${body}")
file(WRITE ${WORK}/matrix.cpp "${body}")

find_program(CLANG clang)
find_program(CLANGXX clang++)
set(clang_target "")
if(TRIPLE)
  set(clang_target --target=${TRIPLE})
endif()

set(failures "")
set(flags -pedantic -Werror -Wall -Wextra -fsyntax-only -I${INCLUDE_DIR})
macro(try compiler std source)
  execute_process(COMMAND ${compiler} ${ARGN} -std=${std} ${flags} ${source}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    message(STATUS "ok: ${compiler} ${ARGN} -std=${std}")
  else()
    string(APPEND failures "${compiler} ${ARGN} -std=${std} -pedantic -Werror:\n${out}\n")
  endif()
endmacro()

# Each compiler with the standards of its language; clang for this target.
foreach(compiler ${GCC} ${CLANG} ${GXX} ${CLANGXX})
  set(extra "")
  if(compiler STREQUAL "${CLANG}" OR compiler STREQUAL "${CLANGXX}")
    set(extra ${clang_target})
  endif()
  if(compiler STREQUAL "${GCC}" OR compiler STREQUAL "${CLANG}")
    set(standards c99 c11)
    set(source ${WORK}/matrix.c)
  else()
    set(standards c++11 c++14 c++17 c++20)
    set(source ${WORK}/matrix.cpp)
  endif()
  foreach(std ${standards})
    try(${compiler} ${std} ${source} ${extra})
  endforeach()
endforeach()
if(NOT CLANG OR NOT CLANGXX)
  string(APPEND failures "clang or clang++ is not installed (scripts/setup installs it)\n")
endif()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
