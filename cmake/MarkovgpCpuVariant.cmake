# The engine's heaviest units built a second time for x86-64-v3 (AVX2 and FMA), chosen at run
# time (model/cpu_dispatch.hpp). The variant's objects are merged and their symbols renamed
# (rename_cpu_variant.cmake), which needs an ELF toolchain with ld, nm, readelf and objcopy.
set(_markovgp_cpu_variant_default OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_SYSTEM_NAME STREQUAL "Linux"
   AND CMAKE_LINKER AND CMAKE_NM AND CMAKE_READELF AND CMAKE_OBJCOPY
   AND NOT (MARKOVGP_SANITIZE OR MARKOVGP_FUZZ))
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-march=x86-64-v3 MARKOVGP_HAVE_MARCH_X86_64_V3)
  if(MARKOVGP_HAVE_MARCH_X86_64_V3)
    set(_markovgp_cpu_variant_default ON)
  endif()
endif()
option(MARKOVGP_CPU_DISPATCH "Build the run-time-size passes for x86-64-v3 too, chosen at run time"
       ${_markovgp_cpu_variant_default})

# markovgp_add_cpu_variant(CORE ENTRY SOURCE... LINK library...): SOURCE... and ENTRY compiled
# for x86-64-v3 with the libraries' usage requirements, renamed and added to the static library
# CORE, which is told so by MARKOVGP_CPU_DISPATCH_X86_64_V3.
function(markovgp_add_cpu_variant core entry)
  if(NOT MARKOVGP_CPU_DISPATCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LINK")
  set(objects ${core}_x86_64_v3)
  add_library(${objects} OBJECT ${entry} ${arg_UNPARSED_ARGUMENTS})
  target_compile_options(${objects} PRIVATE -march=x86-64-v3)
  # Eigen's alignment as in the portable build (16 bytes for SSE2): both builds share matrices and
  # the objects that hold them, so AVX's 32 bytes would change the objects' layout, fault on the
  # portable build's 16-byte-aligned data, and free the wider build's allocations the wrong way.
  target_compile_definitions(${objects} PRIVATE EIGEN_MAX_ALIGN_BYTES=16)
  target_link_libraries(${objects} PRIVATE ${arg_LINK})
  set(renamed "${CMAKE_CURRENT_BINARY_DIR}/${core}_x86_64_v3.o")
  add_custom_command(OUTPUT "${renamed}"
    COMMAND "${CMAKE_COMMAND}" "-DLINKER=${CMAKE_LINKER}" "-DNM=${CMAKE_NM}"
            "-DREADELF=${CMAKE_READELF}" "-DOBJCOPY=${CMAKE_OBJCOPY}" -DSUFFIX=.x86_64_v3
            -DKEEP_PREFIX=markovgp_x86_64_v3_
            "-DOUTPUT=${renamed}" "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:${objects}>,|>"
            -P "${PROJECT_SOURCE_DIR}/cmake/rename_cpu_variant.cmake"
    DEPENDS ${objects} $<TARGET_OBJECTS:${objects}>
            "${PROJECT_SOURCE_DIR}/cmake/rename_cpu_variant.cmake"
    VERBATIM)
  set_source_files_properties("${renamed}" PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
  target_sources(${core} PRIVATE "${renamed}")
  target_compile_definitions(${core} PRIVATE MARKOVGP_CPU_DISPATCH_X86_64_V3)
endfunction()
