# Every call of setjmp in the sources must be in a form the C standard allows:
# the whole controlling expression of if/switch/while, possibly negated or
# compared with an integer constant, or a whole expression statement; never
# part of a larger expression such as "int x = setjmp(...)" or "a || setjmp(...)".
# Usage: cmake -DSOURCE_DIR=... -P setjmp_forms.cmake
file(GLOB_RECURSE sources ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h)
set(bad "")
foreach(source ${sources})
  if(source MATCHES "/build[^/]*/")
    continue()
  endif()
  file(STRINGS ${source} lines REGEX "[^_a-z]setjmp *\\(")
  foreach(line ${lines})
    if(line MATCHES "^ *(//|/?\\*)")
      continue()
    endif()
    string(REGEX REPLACE "\\\\$" "" line "${line}")
    string(STRIP "${line}" stripped)
    if(NOT stripped MATCHES "^(if|while|switch) \\(!?setjmp\\((\\*?[a-z_>.()-]+|png_jmpbuf\\([a-z_>.]+\\)|\\*png_set_longjmp_fn\\([^;]*\\))\\)( [!=]= 0)?\\)( *\\{)?$"
       AND NOT stripped MATCHES "^setjmp\\([^;]*\\);$")
      string(APPEND bad "${source}: ${stripped}\n")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "setjmp used inside an expression:\n${bad}")
endif()
message(STATUS "setjmp forms checked in ${SOURCE_DIR}")
