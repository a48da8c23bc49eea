# Installs the build tree into a scratch prefix, moves the prefix elsewhere, builds tests/consumer against it
# and runs it: the installed libraries must work from wherever the prefix is, without the build tree.
# Inputs: BUILD_DIR, SOURCE_DIR, WORK_DIR, SANITIZE, CXX_COMPILER, GXX (a g++ to check the refusal with).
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

set(flags "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
if(SANITIZE)
  list(APPEND flags "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize=function" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined")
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
if(rc OR NOT out MATCHES "consumer ok errors ok loader ok")
  message(FATAL_ERROR "the consumer failed: ${rc} ${out}")
endif()
# The lean host does not load the media stack.
execute_process(COMMAND readelf -d "${WORK_DIR}/build/consumer" OUTPUT_VARIABLE dyn)
execute_process(COMMAND ldd "${WORK_DIR}/build/consumer" OUTPUT_VARIABLE loaded)
foreach(heavy gstreamer vips exiv2 fftw mediainfo liborva_multimodal.so)
  if(loaded MATCHES "${heavy}")
    message(FATAL_ERROR "the lean consumer loads ${heavy}:\n${loaded}")
  endif()
endforeach()

# Frame extraction from the moved prefix: the OpenCV module is found beside the installed library.
set(video "${WORK_DIR}/clip.mp4")
execute_process(COMMAND gst-launch-1.0 -q videotestsrc num-buffers=10 ! video/x-raw,width=64,height=48,framerate=10/1
                        ! x264enc ! mp4mux ! filesink "location=${video}"
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "could not encode the test video: ${rc}")
endif()
execute_process(COMMAND "${WORK_DIR}/build/consumer_frames" "${video}" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(rc OR NOT out MATCHES "frame ok [1-9]")
  message(FATAL_ERROR "frame extraction from the installed prefix failed: ${rc} ${out}")
endif()
# Without the module, the message says it is missing and where it is looked for.
file(GLOB module "${prefix}/lib*/orva_multimodal/liborva_multimodal_opencv.so")
file(REMOVE ${module})
execute_process(COMMAND "${WORK_DIR}/build/consumer_frames" "${video}" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc OR NOT out MATCHES "which is missing" OR NOT out MATCHES "orva_multimodal/liborva_multimodal_opencv.so")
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
  endif()
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
