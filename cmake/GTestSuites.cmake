# Registers a GoogleTest program's tests with CTest a few at a time: each CTest test runs one suite, or a part of
# at most CHUNK tests of a large suite, in one process. A process of a sanitizer build spends about a second of
# CPU time starting (loading and relocating its libraries) and ending (the leak check), so one process a test
# cost a quarter of the whole test run. Run after every build of the program (POST_BUILD), as
# gtest_discover_tests does.
# Inputs: PROGRAM, OUT (the CTest file written), LABEL, WORKING_DIRECTORY, CHUNK (tests a process at most),
# TEST_TIMEOUT (seconds a test, summed over a process's tests), PART_TIMEOUT (seconds a process at most, however
# many tests it runs: a hung part then costs no more than a hung test under `ctest --timeout`, which a test's
# own limit overrides).
# One test by hand: `PROGRAM --gtest_filter=Suite.Test`, or `ctest -R '^Suite'` for its suite.

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIRECTORY}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${PROGRAM} failed (${result}):\n${listing}\n${errors}")
endif()

# The listing: a suite's line ("Suite." or "Prefix/Suite.", maybe followed by "  # TypeParam = ..."), then a
# line for each of its tests, indented by two spaces ("  Name" or "  Name/0  # GetParam() = ...").
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(tests_of_${suite} "")
  elseif(line MATCHES "^  ([^ #][^ ]*)( .*)?$" AND NOT suite STREQUAL "")
    list(APPEND tests_of_${suite} "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()

set(content "# Written by GTestSuites.cmake from the listing of ${PROGRAM}.\n")
foreach(suite IN LISTS suites)
  set(tests "${tests_of_${suite}}")
  list(LENGTH tests count)
  if(count EQUAL 0)
    continue()
  endif()
  # Parts of about equal size, none larger than CHUNK.
  math(EXPR parts "(${count} + ${CHUNK} - 1) / ${CHUNK}")
  math(EXPR per_part "(${count} + ${parts} - 1) / ${parts}")
  set(first 0)
  set(part 1)
  while(first LESS count)
    math(EXPR last "${first} + ${per_part} - 1")
    if(NOT last LESS count)
      math(EXPR last "${count} - 1")
    endif()
    if(parts EQUAL 1)
      set(name "${suite}")
      set(filter "${suite}.*")
    else()
      set(name "${suite}:${part}")
      set(filter "")
      foreach(index RANGE ${first} ${last})
        list(GET tests ${index} test)
        string(APPEND filter "${test}:")
      endforeach()
    endif()
    math(EXPR timeout "(${last} - ${first} + 1) * ${TEST_TIMEOUT}")
    if(timeout GREATER PART_TIMEOUT)
      set(timeout ${PART_TIMEOUT})
    endif()
    string(APPEND content
           "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
           "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${LABEL}]==] TIMEOUT ${timeout} "
           "WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==])\n")
    math(EXPR first "${last} + 1")
    math(EXPR part "${part} + 1")
  endwhile()
endforeach()

# Written only when it changed, so that CTest and the build see a new file only for a new listing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
