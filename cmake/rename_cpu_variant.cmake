# Merges the objects of one processor variant of the engine into OUTPUT and renames every
# symbol they define, local ones too (but the entries named KEEP_PREFIX... and the type
# descriptions, which hold no code), with SUFFIX. Eigen's and the engine's inline functions are emitted in each object as
# COMDAT copies, and a linker keeps one copy of each name: without the new names it would mix
# this variant's instructions into the portable path, or the reverse.
#   cmake -DLINKER=ld -DNM=nm -DREADELF=readelf -DOBJCOPY=objcopy -DSUFFIX=.x86_64_v3
#         -DKEEP_PREFIX=markovgp_x86 -DOUTPUT=out.o "-DOBJECTS=a.o|b.o" -P rename_cpu_variant.cmake
# A script takes no policies from the project: without these, each list() of the symbols warns.
cmake_minimum_required(VERSION 3.20)
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
set(merged "${OUTPUT}.merged.o")
execute_process(COMMAND "${LINKER}" -r -o "${merged}" ${OBJECTS} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not merge the ${SUFFIX} objects")
endif()
execute_process(COMMAND "${NM}" --defined-only --format=posix "${merged}"
                OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not list the symbols of the ${SUFFIX} objects")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")
set(names "")
foreach(line IN LISTS symbols)
  string(REGEX MATCH "^[^ ]+" name "${line}")
  list(APPEND names "${name}")
endforeach()
# A COMDAT group is kept or dropped by its signature, which can be a local symbol of its own (the
# destructors' D5 groups): those are renamed too, else the linker drops this variant's group for
# the portable one of the same signature and leaves its renamed functions undefined.
execute_process(COMMAND "${READELF}" -gW "${merged}" OUTPUT_VARIABLE groups RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not list the COMDAT groups of the ${SUFFIX} objects")
endif()
string(REGEX MATCHALL "COMDAT group section [^\n]*" groups "${groups}")
foreach(line IN LISTS groups)
  string(REGEX REPLACE "^.*`.group' \\[([^]]+)\\].*$" "\\1" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(REMOVE_DUPLICATES names)
set(renames "")
foreach(name IN LISTS names)
  if(NOT name STREQUAL "" AND NOT name MATCHES "^${KEEP_PREFIX}" AND NOT name MATCHES "^_ZT[IS]")
    string(APPEND renames "${name} ${name}${SUFFIX}\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}.renames" "${renames}")
execute_process(COMMAND "${OBJCOPY}" "--redefine-syms=${OUTPUT}.renames" "${merged}" "${OUTPUT}"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not rename the symbols of the ${SUFFIX} objects")
endif()
file(REMOVE "${merged}")
