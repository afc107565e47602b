# Finds the Octave installation that mkoctfile describes and defines the imported target
# Octave::mex: the include directories and libraries a MEX plug-in for it compiles and links with.
#   OctaveMex_FOUND, OCTAVE_MKOCTFILE, OCTAVE_CLI, OCTAVE_VERSION_STRING
find_program(OCTAVE_MKOCTFILE NAMES mkoctfile)
find_program(OCTAVE_CLI NAMES octave-cli octave)

function(_octave_query variable out)
  execute_process(COMMAND ${OCTAVE_MKOCTFILE} -p ${variable}
                  OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0)
    set(${out} "${value}" PARENT_SCOPE)
  endif()
endfunction()

if(OCTAVE_MKOCTFILE)
  _octave_query(OCTINCLUDEDIR OCTAVE_INCLUDE_DIR)
  _octave_query(OCTLIBDIR OCTAVE_LIB_DIR)
  execute_process(COMMAND ${OCTAVE_MKOCTFILE} --version
                  OUTPUT_VARIABLE _version ERROR_VARIABLE _version)
  string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" OCTAVE_VERSION_STRING "${_version}")
endif()

find_library(OCTAVE_OCTINTERP_LIBRARY NAMES octinterp HINTS ${OCTAVE_LIB_DIR})
find_library(OCTAVE_OCTAVE_LIBRARY NAMES octave HINTS ${OCTAVE_LIB_DIR})

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OctaveMex
  REQUIRED_VARS OCTAVE_MKOCTFILE OCTAVE_INCLUDE_DIR OCTAVE_OCTINTERP_LIBRARY OCTAVE_OCTAVE_LIBRARY
  VERSION_VAR OCTAVE_VERSION_STRING)

if(OctaveMex_FOUND AND NOT TARGET Octave::mex)
  get_filename_component(_octave_parent "${OCTAVE_INCLUDE_DIR}" DIRECTORY)
  add_library(Octave::mex INTERFACE IMPORTED)
  set_target_properties(Octave::mex PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${OCTAVE_INCLUDE_DIR};${_octave_parent}"
    INTERFACE_LINK_LIBRARIES "${OCTAVE_OCTINTERP_LIBRARY};${OCTAVE_OCTAVE_LIBRARY}")
endif()
