# One command = one gateway source + the core libraries it calls. markovgp_add_command builds it
# as a plug-in for every enabled host: Octave (build/mex/NAME.mex), the test host
# (build/testhost-mex/NAME.mex) and MATLAB (matlab_add_mex).

set(MARKOVGP_MEX_DIR "${CMAKE_BINARY_DIR}/mex")
set(MARKOVGP_TESTHOST_MEX_DIR "${CMAKE_BINARY_DIR}/testhost-mex")
set(MARKOVGP_OCT_DIR "${CMAKE_BINARY_DIR}/oct")

# The MEX backend, compiled once against each host's mex.h.
function(markovgp_add_host_backends)
  if(MARKOVGP_OCTAVE)
    add_library(markovgp_host_octave STATIC "${PROJECT_SOURCE_DIR}/host/mex_backend.cpp"
                                            "${PROJECT_SOURCE_DIR}/host/gateway.cpp")
    target_link_libraries(markovgp_host_octave PUBLIC markovgp_core Octave::mex)
    add_library(markovgp_host_oct STATIC "${PROJECT_SOURCE_DIR}/host/oct_backend.cpp"
                                         "${PROJECT_SOURCE_DIR}/host/gateway.cpp")
    target_link_libraries(markovgp_host_oct PUBLIC markovgp_core Octave::mex)
  endif()
  if(MARKOVGP_TESTHOST)
    add_library(markovgp_host_testhost STATIC "${PROJECT_SOURCE_DIR}/host/mex_backend.cpp"
                                              "${PROJECT_SOURCE_DIR}/host/gateway.cpp")
    target_link_libraries(markovgp_host_testhost PUBLIC markovgp_core markovgp_testhost)
  endif()
endfunction()

function(_markovgp_plugin target name output_dir backend)
  add_library(${target} MODULE "${PROJECT_SOURCE_DIR}/host/mex_entry.cpp")
  target_compile_definitions(${target} PRIVATE MARKOVGP_GATEWAY=${name})
  target_link_libraries(${target} PRIVATE ${name}_gateway ${backend} ${ARGN})
  target_link_options(${target} PRIVATE
    "-Wl,--version-script=${PROJECT_SOURCE_DIR}/host/exports.map")
  # Every symbol resolved at link time, but under clang's sanitizers, whose runtime the host
  # executable carries and exports to the plug-ins it loads.
  if(NOT (MARKOVGP_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${target} PRIVATE "-Wl,--no-undefined")
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".mex" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY "${output_dir}")
endfunction()

# The Octave-native form of a command: the same gateway on Octave's own values, with the help
# text of its help file compiled in.
function(_markovgp_oct_plugin name help)
  set(text "${name}: see the markovgp README.")
  if(EXISTS "${help}")
    file(READ "${help}" text)
    string(REGEX REPLACE "(^|\n)% ?" "\\1" text "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${help}")
  endif()
  set(help_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_help.inc")
  file(CONFIGURE OUTPUT "${help_file}"
       CONTENT "static const char markovgp_help_text[] = R\"markovgp_help(@text@)markovgp_help\";\n#define MARKOVGP_HELP_TEXT markovgp_help_text\n" @ONLY)
  add_library(oct_${name} MODULE "${PROJECT_SOURCE_DIR}/host/oct_entry.cpp")
  target_compile_definitions(oct_${name} PRIVATE MARKOVGP_GATEWAY=${name}
                             MARKOVGP_HELP_FILE="${help_file}")
  target_link_libraries(oct_${name} PRIVATE ${name}_gateway markovgp_host_oct)
  target_link_options(oct_${name} PRIVATE
    "-Wl,--version-script=${PROJECT_SOURCE_DIR}/host/oct_exports.map" "-Wl,--no-undefined")
  set_target_properties(oct_${name} PROPERTIES
    PREFIX "" SUFFIX ".oct" OUTPUT_NAME ${name} LIBRARY_OUTPUT_DIRECTORY "${MARKOVGP_OCT_DIR}"
    CXX_VISIBILITY_PRESET default)  # the installer symbol; the version script hides the rest
  # markovgp_oct: every Octave-native plug-in and nothing else (what the toolbox needs).
  if(NOT TARGET markovgp_oct)
    add_custom_target(markovgp_oct)
  endif()
  add_dependencies(markovgp_oct oct_${name})
endfunction()

# markovgp_add_core(NAME SOURCE... [LINK library...]): a subsystem's host-free core library.
# Every core is also linked into the host-free test executable.
function(markovgp_add_core name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINK")
  add_library(${name} STATIC ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PUBLIC markovgp_core ${arg_LINK})
  set_property(GLOBAL APPEND PROPERTY MARKOVGP_CORE_LIBRARIES ${name})
endfunction()

# markovgp_add_command(NAME GATEWAY_SOURCE CORE_LIBRARY...), the source relative to the calling
# directory.
function(markovgp_add_command name gateway_source)
  add_library(${name}_gateway STATIC "${CMAKE_CURRENT_SOURCE_DIR}/${gateway_source}")
  target_link_libraries(${name}_gateway PUBLIC ${ARGN} markovgp_core)
  set_property(GLOBAL APPEND PROPERTY MARKOVGP_COMMANDS ${name})

  # The help text lives in a help-only .m file beside the plug-in, where both hosts look for it.
  set(help "${PROJECT_SOURCE_DIR}/toolbox/help/${name}.m")
  if(MARKOVGP_OCTAVE)
    _markovgp_plugin(${name} ${name} "${MARKOVGP_MEX_DIR}" markovgp_host_octave)
    if(EXISTS "${help}")
      configure_file("${help}" "${MARKOVGP_MEX_DIR}/${name}.m" COPYONLY)
    endif()
    _markovgp_oct_plugin(${name} "${help}")
  endif()
  # A fuzz tree links the gateways statically and needs no plug-ins, unless it runs the tests
  # too (the sanitizer tree of tools/test, which builds the fuzz targets beside them).
  if(MARKOVGP_TESTHOST AND (NOT MARKOVGP_FUZZ OR BUILD_TESTING))
    _markovgp_plugin(testhost_${name} ${name} "${MARKOVGP_TESTHOST_MEX_DIR}" markovgp_host_testhost)
    set_property(GLOBAL APPEND PROPERTY MARKOVGP_TESTHOST_PLUGINS testhost_${name})
  endif()
  if(MARKOVGP_MATLAB)
    matlab_add_mex(NAME ${name} MODULE
      SRC "${PROJECT_SOURCE_DIR}/host/mex_entry.cpp" "${PROJECT_SOURCE_DIR}/host/mex_backend.cpp"
          "${PROJECT_SOURCE_DIR}/host/gateway.cpp"
      LINK_TO ${name}_gateway)
    target_compile_definitions(${name} PRIVATE MARKOVGP_GATEWAY=${name})
    if(EXISTS "${help}")
      configure_file("${help}" "${CMAKE_CURRENT_BINARY_DIR}/${name}.m" COPYONLY)
    endif()
  endif()
endfunction()
