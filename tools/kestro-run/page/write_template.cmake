# Writes the page template: page.html with the libraries' minified scripts,
# the page's own script and style, and their licences inside, leaving one
# @KESTRO_REPORT@ where kestro-run puts the report.
#
#   cmake -DSOURCE_DIR=... -DMODULES=.../node_modules -DOUT=... -P write_template.cmake
cmake_minimum_required(VERSION 3.25)

# Each script after those it uses: the d3 modules join one global d3, which
# d3-flame-graph's bundle reads; uPlot stands alone.
set(scripts
    internmap/dist/internmap.min.js
    d3-array/dist/d3-array.min.js
    d3-color/dist/d3-color.min.js
    d3-interpolate/dist/d3-interpolate.min.js
    d3-format/dist/d3-format.min.js
    d3-time/dist/d3-time.min.js
    d3-time-format/dist/d3-time-format.min.js
    d3-scale/dist/d3-scale.min.js
    d3-dispatch/dist/d3-dispatch.min.js
    d3-selection/dist/d3-selection.min.js
    d3-timer/dist/d3-timer.min.js
    d3-ease/dist/d3-ease.min.js
    d3-transition/dist/d3-transition.min.js
    d3-hierarchy/dist/d3-hierarchy.min.js
    d3-flame-graph/dist/d3-flamegraph.umd.min.js
    uplot/dist/uPlot.iife.min.js)
set(styles uplot/dist/uPlot.min.css)

# Text that would end the element it is inlined into, or open a comment the
# HTML parser treats specially inside a script.
function(check_inlinable path text)
  string(TOLOWER "${text}" lower)
  foreach(bad "</script" "</style" "<!--" "@kestro_report@")
    string(FIND "${lower}" "${bad}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${path} holds \"${bad}\" and cannot be inlined into the page")
    endif()
  endforeach()
endfunction()

set(libs "")
set(licences "The libraries inlined below, from the npm registry:")
set(seen "")
foreach(s ${scripts} ${styles})
  set(path ${MODULES}/${s})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${path} is missing: run scripts/setup (npm ci in tools/kestro-run/page)")
  endif()
  string(REGEX MATCH "^[^/]+" package ${s})
  if(NOT package IN_LIST seen)
    list(APPEND seen ${package})
    file(READ ${MODULES}/${package}/package.json meta)
    string(JSON version GET "${meta}" version)
    string(JSON licence GET "${meta}" license)
    string(APPEND licences "\n  ${package} ${version} (${licence})")
  endif()
endforeach()
string(FIND "${licences}" "--" at)
if(NOT at EQUAL -1)  # it sits in an HTML comment
  message(FATAL_ERROR "a package's name or licence holds \"--\"")
endif()
foreach(s ${scripts})
  file(READ ${MODULES}/${s} text)
  check_inlinable(${s} "${text}")
  string(APPEND libs "${text}\n;\n")
endforeach()
set(css "")
foreach(s ${styles} SOURCE:page.css)
  if(s MATCHES "^SOURCE:(.*)")
    file(READ ${SOURCE_DIR}/${CMAKE_MATCH_1} text)
  else()
    file(READ ${MODULES}/${s} text)
  endif()
  check_inlinable(${s} "${text}")
  string(APPEND css "${text}\n")
endforeach()
file(READ ${SOURCE_DIR}/page.js js)
check_inlinable(page.js "${js}")

# Each marker is looked for in page.html alone, so that no text inserted
# for one can be taken for another.
file(READ ${SOURCE_DIR}/page.html rest)
set(page "")
foreach(marker LICENSES CSS LIBS JS)
  if(marker STREQUAL "LICENSES")
    set(value "${licences}")
  elseif(marker STREQUAL "CSS")
    set(value "${css}")
  elseif(marker STREQUAL "LIBS")
    set(value "${libs}")
  else()
    set(value "${js}")
  endif()
  string(FIND "${rest}" "@KESTRO_PAGE_${marker}@" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "page.html has no @KESTRO_PAGE_${marker}@ after the previous marker")
  endif()
  string(SUBSTRING "${rest}" 0 ${at} head)
  string(LENGTH "@KESTRO_PAGE_${marker}@" n)
  math(EXPR at "${at} + ${n}")
  string(SUBSTRING "${rest}" ${at} -1 rest)
  string(APPEND page "${head}${value}")
endforeach()
string(APPEND page "${rest}")
string(REGEX MATCHALL "@KESTRO_REPORT@" found "${page}")
list(LENGTH found n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "the page template must hold @KESTRO_REPORT@ once, not ${n} times")
endif()
file(WRITE ${OUT}.tmp "${page}")
file(RENAME ${OUT}.tmp ${OUT})
