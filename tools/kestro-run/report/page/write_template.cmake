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
# A style element a library inserts as it loads: the file, and the text
# just before the style's text, which runs to the next backquote. The page's
# policy allows it by its hash.
set(inserted_style d3-flame-graph/dist/d3-flamegraph.umd.min.js "textContent=`")

# Text that would end the element it is inlined into, or open a comment the
# HTML parser treats specially inside a script; a carriage return, which the
# parser turns into a line feed, so that the text would not match its hash.
function(check_inlinable path text)
  string(TOLOWER "${text}" lower)
  foreach(bad "</script" "</style" "<!--" "@kestro_report@" "\r")
    string(FIND "${lower}" "${bad}" at)
    if(NOT at EQUAL -1)
      string(REPLACE "\r" "\\r" bad "${bad}")
      message(FATAL_ERROR "${path} holds \"${bad}\" and cannot be inlined into the page")
    endif()
  endforeach()
endfunction()

# A CSP hash source: 'sha256-' and the base64 of the text's SHA-256.
function(policy_hash text out)
  string(SHA256 hex "${text}")
  set(digits "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(b64 "")
  string(LENGTH "${hex}" n)
  foreach(at RANGE 0 ${n} 6)
    math(EXPR left "${n} - ${at}")
    if(left LESS_EQUAL 0)
      break()
    endif()
    string(SUBSTRING "${hex}" ${at} 6 chunk)
    string(LENGTH "${chunk}" k)
    math(EXPR pad "(6 - ${k}) / 2")  # bytes short of three
    math(EXPR v "0x${chunk} << (${pad} * 8)")
    foreach(shift 18 12 6 0)
      math(EXPR i "(${v} >> ${shift}) & 63")
      string(SUBSTRING "${digits}" ${i} 1 c)
      string(APPEND b64 "${c}")
    endforeach()
    if(pad GREATER 0)
      string(LENGTH "${b64}" m)
      math(EXPR m "${m} - ${pad}")
      string(SUBSTRING "${b64}" 0 ${m} b64)
      string(REPEAT "=" ${pad} eq)
      string(APPEND b64 "${eq}")
    endif()
  endforeach()
  set(${out} "'sha256-${b64}'" PARENT_SCOPE)
endfunction()

# The hash sources of every element opened by the tag open (no attributes)
# in text, added to the list var.
function(element_hashes text open close var)
  set(hashes ${${var}})
  string(LENGTH "${open}" n)
  while(TRUE)
    string(FIND "${text}" "${open}" at)
    if(at EQUAL -1)
      break()
    endif()
    math(EXPR at "${at} + ${n}")
    string(SUBSTRING "${text}" ${at} -1 text)
    string(FIND "${text}" "${close}" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "page.html has a ${open} without its ${close}")
    endif()
    string(SUBSTRING "${text}" 0 ${end} inner)
    policy_hash("${inner}" h)
    list(APPEND hashes "${h}")
    string(SUBSTRING "${text}" ${end} -1 text)
  endwhile()
  set(${var} ${hashes} PARENT_SCOPE)
endfunction()

set(libs "")
set(licences "The libraries inlined below, from the npm registry:")
set(seen "")
foreach(s ${scripts} ${styles})
  set(path ${MODULES}/${s})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${path} is missing: run scripts/setup (npm ci in tools/kestro-run/report/page)")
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

# The style a library inserts: its text as the script's template literal
# spells it, which is the text itself when it holds no escape and nothing
# interpolated.
list(GET inserted_style 0 file)
list(GET inserted_style 1 before)
file(READ ${MODULES}/${file} text)
string(FIND "${text}" "${before}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${file} no longer inserts its style after \"${before}\": update inserted_style")
endif()
string(LENGTH "${before}" n)
math(EXPR at "${at} + ${n}")
string(SUBSTRING "${text}" ${at} -1 text)
string(FIND "${text}" "`" end)
string(SUBSTRING "${text}" 0 ${end} inserted)
if(end EQUAL -1 OR inserted MATCHES "[\\]|[$][{]")
  message(FATAL_ERROR "${file}'s inserted style is not plain text")
endif()

# Each marker is looked for in page.html alone, so that no text inserted
# for one can be taken for another. The policy's markers come first, in
# the head before anything is inserted.
file(READ ${SOURCE_DIR}/page.html rest)
string(FIND "${rest}" "@KESTRO_PAGE_LICENSES@" at)
string(SUBSTRING "${rest}" 0 ${at} top)
string(SUBSTRING "${rest}" ${at} -1 rest)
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

# The policy allows the page's own scripts and styles by their hashes and
# nothing else inline: markup that slipped into the page runs no script.
# The report's element is JSON, which no browser runs.
set(script_hashes "")
element_hashes("${top}${page}" "<script>" "</script>" script_hashes)
set(style_hashes "")
element_hashes("${top}${page}" "<style>" "</style>" style_hashes)
policy_hash("${inserted}" h)
list(APPEND style_hashes "${h}")
string(REPLACE ";" " " script_hashes "${script_hashes}")
string(REPLACE ";" " " style_hashes "${style_hashes}")
foreach(marker SCRIPT_HASHES STYLE_HASHES)
  string(REGEX MATCHALL "@KESTRO_PAGE_${marker}@" found "${top}")
  list(LENGTH found n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "page.html must hold @KESTRO_PAGE_${marker}@ once before the licences")
  endif()
endforeach()
string(REPLACE "@KESTRO_PAGE_SCRIPT_HASHES@" "${script_hashes}" top "${top}")
string(REPLACE "@KESTRO_PAGE_STYLE_HASHES@" "${style_hashes}" top "${top}")
set(page "${top}${page}")
string(REGEX MATCHALL "@KESTRO_REPORT@" found "${page}")
list(LENGTH found n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "the page template must hold @KESTRO_REPORT@ once, not ${n} times")
endif()
file(WRITE ${OUT}.tmp "${page}")
file(RENAME ${OUT}.tmp ${OUT})
