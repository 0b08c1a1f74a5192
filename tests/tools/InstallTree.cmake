# cmake --install into a fresh prefix of its own: the four programs in
# PREFIX/bin, the README, every page of docs/ and every image that a page
# shows in PREFIX/share/doc/ZorConverter, and the installed converter runs
# and prints its banner. Run with -DBUILD=<build directory>
# -DROOT=<source directory> -DWORK=<a directory of the test's own>
# -DVERSION=<the project's version> -DSUFFIX=<the programs' suffix>.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(prefix "${WORK}/prefix")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}${err}")
endif()

set(problems "")
foreach(program ZorConverter ZorInspect ZorGenerate BvhToZor)
  set(path "${prefix}/bin/${program}${SUFFIX}")
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    string(APPEND problems "no program ${path}\n")
  endif()
endforeach()

set(docs "${prefix}/share/doc/ZorConverter")
file(GLOB pages RELATIVE "${ROOT}" "${ROOT}/docs/*.md")
list(APPEND pages README.md tools/README.md)
foreach(page IN LISTS pages)
  if(NOT EXISTS "${docs}/${page}")
    string(APPEND problems "no page ${docs}/${page}\n")
    continue()
  endif()
  file(READ "${ROOT}/${page}" source)
  file(READ "${docs}/${page}" installed)
  if(NOT source STREQUAL installed)
    string(APPEND problems "${docs}/${page} is not ${page} of the source tree\n")
  endif()
  # Every picture the page shows, where the page's link leads.
  get_filename_component(folder "${docs}/${page}" DIRECTORY)
  string(REGEX MATCHALL "!\\[[^]]*\\]\\([^)]+\\)" images "${installed}")
  foreach(image IN LISTS images)
    string(REGEX REPLACE "^!\\[[^]]*\\]\\(([^)]+)\\)$" "\\1" target "${image}")
    if(NOT EXISTS "${folder}/${target}")
      string(APPEND problems "${page} shows ${target}, not installed at ${folder}/${target}\n")
    endif()
  endforeach()
endforeach()
if(NOT EXISTS "${docs}/docs/report.png")
  string(APPEND problems "no picture ${docs}/docs/report.png\n")
endif()

# The installed converter, on an empty tree, from a directory of its own.
file(MAKE_DIRECTORY "${WORK}/run/empty")
execute_process(COMMAND "${prefix}/bin/ZorConverter${SUFFIX}" empty WORKING_DIRECTORY "${WORK}/run"
                OUTPUT_VARIABLE banner ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT banner STREQUAL "ZorConverter v${VERSION}\n")
  string(APPEND problems "the installed converter printed [${banner}${err}] (status ${status}), "
                         "not its banner [ZorConverter v${VERSION}]\n")
endif()

if(problems STREQUAL "")
  file(REMOVE_RECURSE "${WORK}")
  message(STATUS "installed: 4 programs, ${docs} with README.md and docs/; the converter prints its banner")
else()
  message(FATAL_ERROR "${problems}")
endif()
