# Installs the build tree into a scratch prefix, moves the prefix elsewhere, builds tests/consumer against it
# and runs it: the installed libraries must work from wherever the prefix is, without the build tree.
# The same host programs are then built without CMake, through the installed pkg-config files.
# Inputs: BUILD_DIR, SOURCE_DIR, WORK_DIR, SANITIZE (the -fsanitize= list the libraries were built with, or
# empty), CXX_COMPILER, VERSION, GXX (a g++ to check the refusal with).
cmake_policy(VERSION 3.25)
# Runs a program (the arguments after `pattern`) and stops with `what` unless it exits with 0 and prints
# something matching `pattern`.
function(expect_run what pattern)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(rc OR NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: ${rc} ${out}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK_DIR}/installed"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
file(RENAME "${WORK_DIR}/installed" "${WORK_DIR}/moved")
set(prefix "${WORK_DIR}/moved")

# No run-time search path of an installed binary names the build tree.
file(GLOB_RECURSE installed_libs "${prefix}/*.so*")
foreach(lib IN LISTS installed_libs)
  execute_process(COMMAND readelf -d "${lib}" OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
  if(rc OR dyn MATCHES "R(UN)?PATH[^\n]*${BUILD_DIR}")
    message(FATAL_ERROR "${lib} searches the build tree: ${dyn}")
  endif()
endforeach()

# The layout: only the public libraries in lib/, versioned; the stand-ins of the sibling platform libraries
# privately in lib/orva_multimodal/; only public headers; the licence.
file(GLOB libdir LIST_DIRECTORIES true "${prefix}/lib*")
file(GLOB beside_public "${libdir}/liborva_*")
foreach(lib IN LISTS beside_public)
  get_filename_component(name "${lib}" NAME)
  if(NOT name MATCHES "^liborva_multimodal(_core)?\\.so")
    message(FATAL_ERROR "${name} is installed beside the public libraries, where it could collide")
  endif()
endforeach()
foreach(private orva_core orva_core_gst orva_inference orva_clients orva_service_clients)
  if(NOT EXISTS "${libdir}/orva_multimodal/lib${private}.so.${VERSION}")
    message(FATAL_ERROR "lib${private} is not installed privately under ${libdir}/orva_multimodal/")
  endif()
endforeach()
string(REGEX MATCH "^[0-9]+\\.[0-9]+" soversion "${VERSION}")
foreach(public orva_multimodal orva_multimodal_core)
  execute_process(COMMAND readelf -d "${libdir}/lib${public}.so" OUTPUT_VARIABLE dyn)
  if(NOT dyn MATCHES "SONAME[^\n]*lib${public}\\.so\\.${soversion}\\]" OR NOT dyn MATCHES "RUNPATH[^\n]*\\$ORIGIN/orva_multimodal")
    message(FATAL_ERROR "lib${public} is not versioned ${soversion} or does not find its private libraries:\n${dyn}")
  endif()
endforeach()
file(GLOB_RECURSE headers RELATIVE "${prefix}/include" "${prefix}/include/*")
foreach(header IN LISTS headers)
  if(header MATCHES "(^|/)_[^/]*$" OR header MATCHES "(^|/)testing/")
    message(FATAL_ERROR "a private header is installed: ${header}")
  endif()
endforeach()
# Test hooks in an installed header are marked as such where they are declared, so that a host reading the
# header sees they are not for it.
foreach(header IN LISTS headers)
  file(READ "${prefix}/include/${header}" text)
  string(REGEX MATCHALL "[^\n]*\nnamespace testing {" hooks "${text}")
  foreach(hook IN LISTS hooks)
    if(NOT hook MATCHES "^// Test hooks, for this library's own tests and not for hosts")
      message(FATAL_ERROR "${header} declares test hooks without saying they are not for hosts:\n${hook}")
    endif()
  endforeach()
endforeach()
# Nothing but the library's own folder and umbrella header at the top of include/: the headers of the
# platform stand-ins (orva_core/, ...) would collide there with the real libraries of those names.
file(GLOB top_of_include RELATIVE "${prefix}/include" "${prefix}/include/*")
foreach(entry IN LISTS top_of_include)
  if(NOT entry MATCHES "^orva_multimodal(\\.hpp)?$")
    message(FATAL_ERROR "include/ holds ${entry}, which is not the library's own: ${top_of_include}")
  endif()
endforeach()
# The stand-ins' headers installed are those the public headers need: each is included by another
# installed header.
set(platform "orva_multimodal/platform")
set(included "")
foreach(header IN LISTS headers)
  file(STRINGS "${prefix}/include/${header}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]+[>\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*$" "\\1" name "${line}")
    list(APPEND included "${name}")
  endforeach()
endforeach()
set(platform_headers "${headers}")
list(FILTER platform_headers INCLUDE REGEX "^${platform}/")
if(NOT platform_headers)
  message(FATAL_ERROR "no header of the platform stand-ins is installed under include/${platform}/")
endif()
foreach(header IN LISTS platform_headers)
  string(REPLACE "${platform}/" "" name "${header}")
  if(NOT name IN_LIST included)
    message(FATAL_ERROR "include/${header} is installed but no installed header includes it")
  endif()
endforeach()
set(docdir "${prefix}/share/doc/orva_multimodal")
if(NOT EXISTS "${docdir}/LICENSE" OR NOT EXISTS "${prefix}/include/orva_multimodal/version.hpp")
  message(FATAL_ERROR "the licence or the version header is not installed")
endif()
file(READ "${docdir}/NOTICE" notice)
if(NOT notice MATCHES "Copyright [0-9]+ The orva_multimodal authors")
  message(FATAL_ERROR "the notice beside the licence does not name the copyright holder: ${notice}")
endif()

# The consumers are built without UBSan's vptr check: it makes every call a host compiles into a member of an
# error of the taxonomy refer to the platform root's type information (orva_core::BaseError), a need of the
# sanitizer, not of a host.
set(flags "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
if(SANITIZE)
  list(APPEND flags "-DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE} -fno-sanitize=function,vptr" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/consumer" -B "${WORK_DIR}/build" -G Ninja
                        "-DCMAKE_PREFIX_PATH=${prefix}" ${flags}
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "configuring the consumer failed: ${rc}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}/build" RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer failed: ${rc}")
endif()

execute_process(COMMAND "${WORK_DIR}/build/consumer" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(rc OR NOT out MATCHES "consumer ok errors ok loader ok" OR NOT out MATCHES "version ${VERSION}")
  message(FATAL_ERROR "the consumer failed: ${rc} ${out}")
endif()
# The lean host does not load the media stack.
execute_process(COMMAND readelf -d "${WORK_DIR}/build/consumer" OUTPUT_VARIABLE dyn)
execute_process(COMMAND ldd "${WORK_DIR}/build/consumer" OUTPUT_VARIABLE loaded)
foreach(heavy gstreamer liborva_core_gst vips exiv2 fftw mediainfo liborva_multimodal.so libodbc libxml2 libcurl-gnutls)
  if(loaded MATCHES "${heavy}")
    message(FATAL_ERROR "the lean consumer loads ${heavy}:\n${loaded}")
  endif()
endforeach()

# Frame extraction from the moved prefix: the frame-reader module is found beside the installed library.
set(video "${WORK_DIR}/clip.mp4")
execute_process(COMMAND gst-launch-1.0 -q videotestsrc num-buffers=10 ! video/x-raw,width=64,height=48,framerate=10/1
                        ! x264enc ! mp4mux ! filesink "location=${video}"
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "could not encode the test video: ${rc}")
endif()
expect_run("frame extraction from the installed prefix failed" "frame ok [1-9]" "${WORK_DIR}/build/consumer_frames"
           "${video}")
# Without CMake: the same programs built with the flags of the installed pkg-config files.
set(ENV{PKG_CONFIG_PATH} "${libdir}/pkgconfig")
set(sanitize_flags "")
if(SANITIZE)
  set(sanitize_flags -fsanitize=${SANITIZE} -fno-sanitize=function,vptr)
endif()
foreach(program consumer:orva_multimodal_core:main consumer_frames:orva_multimodal:frames)
  string(REPLACE ":" ";" parts "${program}")
  list(GET parts 0 name)
  list(GET parts 1 package)
  list(GET parts 2 source)
  execute_process(COMMAND pkg-config --cflags --libs ${package} OUTPUT_VARIABLE pc_flags RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc)
    message(FATAL_ERROR "pkg-config does not know ${package}: ${rc}")
  endif()
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  execute_process(COMMAND "${CXX_COMPILER}" -std=c++20 ${sanitize_flags} "${SOURCE_DIR}/tests/consumer/${source}.cpp"
                          ${pc_flags} -o "${WORK_DIR}/${name}_pc" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(rc)
    message(FATAL_ERROR "building ${name} through pkg-config failed: ${err}")
  endif()
endforeach()
# The frames consumer needs no symbol of a private library: building and reading nested options
# (JSON objects, whose member index hashes their names) stays in the host. Each such symbol is named.
file(GLOB private_libs "${libdir}/orva_multimodal/liborva_*.so.${VERSION}")
execute_process(COMMAND nm -D --defined-only ${private_libs} OUTPUT_VARIABLE private_defined)
execute_process(COMMAND nm -D --undefined-only "${WORK_DIR}/consumer_frames_pc" OUTPUT_VARIABLE host_undefined)
string(REGEX MATCHALL "[ \t][TtWwVvDdBbRriu] [^\n]+" private_defined "${private_defined}")
list(TRANSFORM private_defined REPLACE "^[ \t]. " "")
string(REGEX MATCHALL "U [^\n]+" host_undefined "${host_undefined}")
list(TRANSFORM host_undefined REPLACE "^U " "")
set(private_used "")
foreach(symbol IN LISTS host_undefined)
  if(symbol IN_LIST private_defined)
    list(APPEND private_used "${symbol}")
  endif()
endforeach()
if(private_used)
  execute_process(COMMAND c++filt ${private_used} OUTPUT_VARIABLE demangled)
  message(FATAL_ERROR "consumer_frames_pc uses these symbols of the private libraries and would not start with lib/ alone:\n${demangled}")
endif()
# pkg-config puts no run-time path into a host: it would name where the prefix was when the host was
# linked. A host is linked to a private platform library only when it calls it (the lean consumer runs
# tasks of orva_core; the frames consumer calls the library alone, handing it options it built).
foreach(program consumer_pc consumer_frames_pc)
  execute_process(COMMAND readelf -d "${WORK_DIR}/${program}" OUTPUT_VARIABLE dyn)
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[lib[^]]*\\]" needed "${dyn}")
  if(dyn MATCHES "R(UN)?PATH\\)[^\n]*")
    message(FATAL_ERROR "${program} has a run-time path, which names where the prefix was:\n${CMAKE_MATCH_0}")
  endif()
  if(program STREQUAL "consumer_frames_pc" AND needed MATCHES "liborva_(core|core_gst|inference|clients|service_clients)\\.")
    message(FATAL_ERROR "${program} is linked to private libraries it does not call, and would not run with lib/ alone:\n${needed}")
  endif()
  if(program STREQUAL "consumer_pc" AND NOT needed MATCHES "liborva_core\\.")
    message(FATAL_ERROR "${program} calls orva_core but is not linked to it:\n${needed}")
  endif()
endforeach()
# The prefix moves once more after the hosts were linked; they run from there as the README says: the
# loader's path names lib/, and lib/orva_multimodal/ too for a host that calls a platform library itself.
# (It moves back afterwards: the consumers CMake built keep run-time paths to where it was.)
get_filename_component(libname "${libdir}" NAME)
set(elsewhere "${WORK_DIR}/moved-again/${libname}")
file(RENAME "${prefix}" "${WORK_DIR}/moved-again")
set(ENV{LD_LIBRARY_PATH} "${elsewhere}:${elsewhere}/orva_multimodal")
expect_run("the consumer built through pkg-config failed" "consumer ok errors ok loader ok" "${WORK_DIR}/consumer_pc")
set(ENV{LD_LIBRARY_PATH} "${elsewhere}")
expect_run("the frames consumer built through pkg-config failed" "frame ok [1-9]" "${WORK_DIR}/consumer_frames_pc"
           "${video}")
unset(ENV{LD_LIBRARY_PATH})
file(RENAME "${WORK_DIR}/moved-again" "${prefix}")
# Every installed header of the library compiles on its own terms, with only the pkg-config flags.
file(GLOB_RECURSE public_headers RELATIVE "${prefix}/include" "${prefix}/include/orva_multimodal/*.hpp")
set(all_headers "")
foreach(header IN LISTS public_headers)
  string(APPEND all_headers "#include <${header}>\n")
endforeach()
file(WRITE "${WORK_DIR}/all_headers.cpp" "${all_headers}")
execute_process(COMMAND pkg-config --cflags orva_multimodal OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
execute_process(COMMAND "${CXX_COMPILER}" -std=c++20 -fsyntax-only -Wno-deprecated-declarations ${pc_flags}
                        "${WORK_DIR}/all_headers.cpp" RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc)
  message(FATAL_ERROR "the installed headers do not compile by themselves: ${err}")
endif()

# Without the module, the message says it is missing and where it is looked for.
file(GLOB module "${prefix}/lib*/orva_multimodal/liborva_multimodal_frame_reader.so")
file(REMOVE ${module})
execute_process(COMMAND "${WORK_DIR}/build/consumer_frames" "${video}" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc OR NOT out MATCHES "which is missing" OR NOT out MATCHES "orva_multimodal/liborva_multimodal_frame_reader.so")
  message(FATAL_ERROR "a missing module was not reported as such: ${rc} ${out}")
endif()

# The package refuses g++ before 13 with its own message.
if(GXX)
  execute_process(COMMAND "${GXX}" -dumpversion OUTPUT_VARIABLE gxx_version OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(gxx_version VERSION_LESS 13)
    execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/consumer" -B "${WORK_DIR}/build-gxx" -G Ninja
                            "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${GXX}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc OR NOT err MATCHES "g\\+\\+ before 13 miscompiles")
      message(FATAL_ERROR "g++ ${gxx_version} was not refused clearly: ${rc} ${err}")
    endif()
    # Without CMake, the umbrella headers stop it with the same message.
    execute_process(COMMAND "${GXX}" -std=c++20 -fsyntax-only ${pc_flags} -x c++ -
                    INPUT_FILE "${SOURCE_DIR}/tests/consumer/main.cpp" RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc OR NOT err MATCHES "g\\+\\+ before 13 miscompiles its coroutines")
      message(FATAL_ERROR "g++ ${gxx_version} compiling the headers was not stopped clearly: ${rc} ${err}")
    endif()
  endif()
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
