# Builds the sample installation in WORK, runs one catalog backup selection
# on it with kravncat-sandbox at TIME in UTC, and checks the include list,
# the log and the exit status.
# Usage: cmake -DKRAVNCAT=... -DWORK=... -DTIME=... -P sample_test.cmake
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${KRAVNCAT} sample ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kravncat sample failed: ${rc}")
endif()
# A success keeps the library's lines to itself; -v shows them.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0 ${KRAVNCAT} start-backup --time ${TIME}
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE rc OUTPUT_VARIABLE quiet_out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "start-backup exited with ${rc}\n${quiet_out}\n${err}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0 ${KRAVNCAT} start-backup -v --time ${TIME}
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL quiet_out)
  message(FATAL_ERROR "start-backup -v exited with ${rc}\n${out}\n${err}")
endif()

file(REAL_PATH ${WORK} real)
set(r "/proc/self/cwd")
string(REGEX REPLACE "\n$" "" out "${out}")
string(REPLACE "\n" ";" got "${out}")

# Within a listed directory the order is the directory's own; compare those
# groups as sorted sets and everything else node by node.
list(LENGTH got n)
if(NOT n EQUAL 11)
  message(FATAL_ERROR "expected 11 paths, got ${n}:\n${out}")
endif()
list(SUBLIST got 5 2 catalog)
list(SUBLIST got 9 2 errors)
list(SORT catalog)
list(SORT errors)
list(SUBLIST got 0 5 head)
list(SUBLIST got 7 2 middle)
set(want_head ${r}/volmgr/vm.conf ${r}/tmp/config_parameters ${r}/var/global
    ${real}/srv/global ${r}/var/alpha)
set(want_catalog ${r}/quillmere/db/IDIRSTRUCT ${r}/quillmere/db/config)
set(want_middle ${r}/quillmere/db/jobs/restart_alt/r1 ${r}/quillmere/db/images)
set(want_errors ${r}/quillmere/db/error/log_1234396800 ${r}/quillmere/db/error/log_1234483200_x)
foreach(part head catalog middle errors)
  if(NOT "${${part}}" STREQUAL "${want_${part}}")
    message(FATAL_ERROR "${part}: got\n  ${${part}}\nwanted\n  ${want_${part}}\nfull list:\n${out}")
  endif()
endforeach()

# The only log line: the link of var/global, through the default sink.
string(REGEX MATCHALL "[^\n]+" lines "${err}")
list(LENGTH lines nlines)
if(NOT nlines EQUAL 1 OR NOT err MATCHES
   " DEBUG db_startBackup: ${r}/var/global resolves to ${real}/srv/global\n$")
  message(FATAL_ERROR "unexpected log:\n${err}")
endif()
message(STATUS "sample: 11 paths and one log line as expected")

# verify walks both clients of structure 2 and names the broken header.
execute_process(COMMAND ${KRAVNCAT} verify WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(want_failure "FAILED c2 web_1234560000_INCR.f: missing catstore entry ${r}/quillmere/db/images/c2/1234000000/catstore/web_1234560000_INCR_files \\(status 12\\)\n")
set(want_summary "clients 2, images 5, files 12, bytes 544, failures 1, seconds [0-9.]+\n$")
if(NOT rc EQUAL 5 OR NOT out MATCHES "^${want_failure}${want_summary}")
  message(FATAL_ERROR "verify exited with ${rc}:\n${out}\n${err}")
endif()

# One header's list: the list file, a plain entry, then a compressed one.
execute_process(COMMAND ${KRAVNCAT} image-list c1 pol_1234567890_FULL.f
  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(d ${r}/quillmere/db/images/c1/1234000000)
set(want "${d}/pol_1234567890_FULL.f\n${d}/catstore/pol_1234567890_FULL.f-list\n"
         "${d}/catstore/pol_1234567890_FULL_files\n${d}/catstore/pol_1234567890_FULL_index.Z\n")
string(JOIN "" want ${want})
if(NOT rc EQUAL 0 OR NOT out STREQUAL want)
  message(FATAL_ERROR "image-list exited with ${rc}:\n${out}\n${err}")
endif()
message(STATUS "sample: verify names the broken image; one header lists its catstore files")
