# kestro-stats on a file the library wrote: runs ks_writer, then the program
# in each output mode, checks what it shows, and removes the file.
#
# -D WRITER, KESTRO_STATS: the two programs; EMULATOR: a list, may be empty.

execute_process(COMMAND ${EMULATOR} ${WRITER} RESULT_VARIABLE rc OUTPUT_VARIABLE path
                ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ks_writer failed (${rc}): ${err}")
endif()
get_filename_component(name ${path} NAME)
string(REGEX MATCH "_([0-9]+)\\.kestro$" _ ${name})
set(pid ${CMAKE_MATCH_1})
string(REGEX REPLACE "_rack7_s3_[0-9]+\\.kestro$" "" process ${name})
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" process_re "${process}")

set(time_re "20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]Z")
set(failures "")
macro(expect mode pattern count)
  execute_process(COMMAND ${EMULATOR} ${KESTRO_STATS} ${mode} ${path}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCHALL "${pattern}" found "${out}")
  list(LENGTH found n)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR NOT n EQUAL ${count})
    string(APPEND failures "kestro-stats ${mode} (status ${rc}, ${n} of ${count} matches of"
           " ${pattern}):\n${out}${err}\n")
  endif()
endmacro()

foreach(s hourly daily weekly monthly yearly)
  expect("" "\n${process_re} +rack7 +s3 +${pid} +no +${s} +0x1234 +1000 +0x1234 +1 +${time_re} +[0-9]+s\n" 1)
  expect(--prometheus "\nkestro_high_water_bytes{process=\"${process_re}\",fru=\"rack7\",slot=\"s3\",pid=\"${pid}\",snapshot=\"${s}\",callsite=\"0x1234\"} 1000\n" 1)
endforeach()
expect(--json "\"bytes_callsite\": 4660, \"bytes\": 1000, \"blocks_callsite\": 4660, \"blocks\": 1, \"time\": [0-9]+, \"age\": [0-9]+}" 5)

file(REMOVE ${path})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
