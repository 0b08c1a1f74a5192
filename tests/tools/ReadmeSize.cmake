# README.md is at most LIMIT bytes. Run with -DROOT=<source directory> -DLIMIT=<bytes>.
file(SIZE "${ROOT}/README.md" size)
if(size GREATER LIMIT)
  message(FATAL_ERROR "README.md is ${size} bytes, more than ${LIMIT}: move details into docs/ and link them")
endif()
message(STATUS "README.md: ${size} of at most ${LIMIT} bytes")
