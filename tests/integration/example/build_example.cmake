# Installs the build tree into a fresh prefix and builds the client examples
# against it as a user would: with pkg-config alone (examples/Makefile, the
# programs the rig tests run) and with find_package (examples/CMakeLists.txt).
#   cmake -DBUILD_DIR=... -DPREFIX=... -DLIBDIR=... -DEXAMPLES=... -DOUT=... -P build_example.cmake
foreach(var BUILD_DIR PREFIX LIBDIR EXAMPLES OUT)
  if(NOT ${var})
    message(FATAL_ERROR "build_example: ${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "build_example: failed (${rc}): ${cmd}")
  endif()
endfunction()

# OUT does not exist: the Makefile makes it.
file(REMOVE_RECURSE ${PREFIX} ${OUT})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

# Nothing but the installed package: pkg-config finds it in the prefix only.
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
# The examples compile side by side: on a busy machine one after another
# takes minutes.
run(make --no-print-directory -j3 -C ${EXAMPLES} OUT=${OUT})

run(${CMAKE_COMMAND} -S ${EXAMPLES} -B ${OUT}/cmake -DCMAKE_PREFIX_PATH=${PREFIX}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo)
run(${CMAKE_COMMAND} --build ${OUT}/cmake -j3)
