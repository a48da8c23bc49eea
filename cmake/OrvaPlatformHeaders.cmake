# Installs the headers of the private libraries that the public headers need: those a public header
# includes, and what these include in turn. Each keeps its path below ORVA_PLATFORM_HEADER_DESTINATION
# (orva_core/json.hpp goes to <destination>/orva_core/json.hpp). Run by the install script.
# Inputs: ORVA_PUBLIC_HEADER_DIRS, ORVA_PLATFORM_HEADER_DIRS (include folders), ORVA_PLATFORM_HEADER_DESTINATION.
cmake_policy(VERSION 3.25)
set(pending "")
foreach(dir IN LISTS ORVA_PUBLIC_HEADER_DIRS)
  file(GLOB_RECURSE public_headers "${dir}/*.hpp")
  # As installed: neither the test helpers nor the private headers.
  list(FILTER public_headers EXCLUDE REGEX "/testing/|/_[^/]*$")
  list(APPEND pending ${public_headers})
endforeach()

set(needed "")
while(pending)
  list(POP_FRONT pending header)
  file(STRINGS "${header}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]+[>\"]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*$" "\\1" name "${line}")
    foreach(dir IN LISTS ORVA_PLATFORM_HEADER_DIRS)
      if(EXISTS "${dir}/${name}" AND NOT IS_DIRECTORY "${dir}/${name}")
        if(NOT "${dir}/${name}" IN_LIST needed)
          list(APPEND needed "${dir}/${name}")
          list(APPEND pending "${dir}/${name}")
          get_filename_component(subdir "${name}" DIRECTORY)
          file(INSTALL "${dir}/${name}" DESTINATION "${ORVA_PLATFORM_HEADER_DESTINATION}/${subdir}")
        endif()
        break()
      endif()
    endforeach()
  endforeach()
endwhile()
