# Builds the demo as the "sample" preset does, in a tree of its own whose
# installation root lies inside it, runs it, and checks what an operator
# would read: no sandbox root anywhere, every path it names really there
# after the run, and each part of the demo present.
# Usage: cmake -DSOURCE=... -DBUILD=... -P demo_test.cmake
file(REMOVE_RECURSE ${BUILD})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} -DCMAKE_BUILD_TYPE=RelWithDebInfo
          -DKRAVN_ROOT=${BUILD}/root -DKRAVN_BUILD_TESTS=OFF -DKRAVN_BUILD_BENCH=OFF
          -DKRAVN_INSTALL_MISSING=ON -DCMAKE_MESSAGE_LOG_LEVEL=WARNING -DCMAKE_RULE_MESSAGES=OFF
  RESULT_VARIABLE rc OUTPUT_VARIABLE configured ERROR_VARIABLE configured)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed (${rc}):\n${configured}")
endif()
# Within a make job server (.ci/run's) the build takes its jobs from there,
# and, a make below another, says nothing of the directories it enters:
# the output is the demo's.  Alone, as many jobs as the machine has cores.
if("$ENV{MAKEFLAGS}" MATCHES "jobserver")
  set(jobs)
  set(ENV{MAKEFLAGS} "$ENV{MAKEFLAGS} --no-print-directory")
else()
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  set(jobs -j ${cores})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target run-sample ${jobs}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "run-sample failed (${rc}):\n${out}")
endif()

if(out MATCHES "/proc/self/cwd")
  message(FATAL_ERROR "the demo shows the sandbox root:\n${out}")
endif()
foreach(part "sample installation: ${BUILD}/root\n" "\n${BUILD}/root/var/global\n"
             "FAILED c2 web_1234560000_INCR.f: " "failures 1," "_index.Z\n"
             "\nimage +c1 +pol_1234567890_FULL.f +WRITE " "\n -> waits +READ "
             "The reader got the list when the writer let go, [0-9]+ s after it took the lock \\(exit status 0\\):"
             "c2 web_1234560000_INCR.f: missing catstore entry [^\n]+: left out\n"
             "members [0-9]+, images 4, bytes [0-9]+, archive bytes [0-9]+, busy 0, damaged 1,"
             "\\(exit status 5: the sample's broken header"
             "members [0-9]+, images 4, bytes [0-9]+, left out [0-9]+, failures 0, [^\n]*\n\\(exit status 0\\)"
             "members [0-9]+, images 4, bytes [0-9]+, failures 0, [^\n]*\n\\(exit status 0\\)"
             "Only in [^\n]+/images/c2/1234000000: web_1234560000_INCR.f\n")
  if(NOT out MATCHES "${part}")
    message(FATAL_ERROR "the demo lacks '${part}':\n${out}")
  endif()
endforeach()

# Every absolute path the demo prints, wherever it stands on a line.
string(REGEX MATCHALL "/[^ \n\t:()]+" paths "${out}")
list(REMOVE_DUPLICATES paths)
list(LENGTH paths n)
if(n LESS 15)
  message(FATAL_ERROR "only ${n} paths in the demo:\n${out}")
endif()
# The one path named for not being there: the broken header's entry.
set(missing ${BUILD}/root/quillmere/db/images/c2/1234000000/catstore/web_1234560000_INCR_files)
if(NOT out MATCHES "missing catstore entry ${missing}" OR EXISTS "${missing}")
  message(FATAL_ERROR "the demo does not name the missing entry ${missing}:\n${out}")
endif()
list(REMOVE_ITEM paths ${missing})
foreach(p IN LISTS paths)
  if(NOT EXISTS "${p}")
    message(FATAL_ERROR "the demo names ${p}, which is not there:\n${out}")
  endif()
endforeach()
message(STATUS "demo: ${n} paths, all there; no sandbox root")
