# Debian packages a build step needs beyond what a fresh machine has.
#
# kravn_need_packages(WHY pkg...) checks each package with dpkg-query and,
# when KRAVN_INSTALL_MISSING is on (the presets turn it on), installs the
# missing ones with apt-get at configure time; otherwise it stops with the
# one install line that is needed.  Nothing is installed that is already
# there, and apt-get update runs at most once per configure.
#
# kravn_need_architecture(WHY arch) does the same for a foreign dpkg
# architecture (multiarch), whose packages (pkg:arch) a cross build needs.
option(KRAVN_INSTALL_MISSING "Install missing Debian build packages with apt-get" OFF)

function(kravn_need_packages why)
  set(missing "")
  foreach(pkg IN LISTS ARGN)
    execute_process(COMMAND dpkg-query -W -f=\${Status} ${pkg}
      OUTPUT_VARIABLE state ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT state MATCHES "install ok installed")
      list(APPEND missing ${pkg})
    endif()
  endforeach()
  if(NOT missing)
    return()
  endif()
  list(JOIN missing " " line)
  if(NOT KRAVN_INSTALL_MISSING)
    message(FATAL_ERROR "${why} needs: apt-get install ${line}\n"
      "(or configure with -DKRAVN_INSTALL_MISSING=ON to install them)")
  endif()
  message(STATUS "${why}: installing ${line}")
  get_property(updated GLOBAL PROPERTY KRAVN_APT_UPDATED)
  if(NOT updated)
    execute_process(COMMAND apt-get update -qq RESULT_VARIABLE rc)
    set_property(GLOBAL PROPERTY KRAVN_APT_UPDATED TRUE)
  endif()
  execute_process(COMMAND env DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq --no-install-recommends ${missing}
    RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${why}: apt-get install ${line} failed (${rc})")
  endif()
endfunction()

function(kravn_need_architecture why arch)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE native
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND dpkg --print-foreign-architectures OUTPUT_VARIABLE foreign)
  string(REPLACE "\n" ";" foreign "${foreign}")
  if(arch STREQUAL native OR arch IN_LIST foreign)
    return()
  endif()
  if(NOT KRAVN_INSTALL_MISSING)
    message(FATAL_ERROR "${why} needs the ${arch} packages: dpkg --add-architecture ${arch} && apt-get update\n"
      "(or configure with -DKRAVN_INSTALL_MISSING=ON to add it)")
  endif()
  message(STATUS "${why}: adding the dpkg architecture ${arch}")
  execute_process(COMMAND dpkg --add-architecture ${arch} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${why}: dpkg --add-architecture ${arch} failed (${rc})")
  endif()
  # The package lists read before do not hold the new architecture.
  execute_process(COMMAND apt-get update -qq RESULT_VARIABLE rc)
  set_property(GLOBAL PROPERTY KRAVN_APT_UPDATED TRUE)
endfunction()
