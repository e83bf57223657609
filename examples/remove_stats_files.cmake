# Removes the stats files the example's tests made: FILES, a pattern whose
# name part is this build tree's own.
#
#   cmake -DFILES=/tmp/kestro_stats/NAME_*.kestro -P remove_stats_files.cmake
file(GLOB made "${FILES}")
foreach(f ${made})
  message(STATUS "removed ${f}")
endforeach()
if(made)
  file(REMOVE ${made})
endif()
