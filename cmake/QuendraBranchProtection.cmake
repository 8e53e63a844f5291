# 64-bit Arm: every object is compiled with branch-target identification and
# pointer authentication. The linker marks a shared object with their property
# note only when every input is marked, and Debian 12 leaves two kinds of input
# unmarked: libgcc's outline-atomics helpers, which Jansson's inline reference
# counting calls, and the startup files. The library therefore puts its atomic
# instructions inline and links without startup files, which a shared object
# with no constructors or destructors of its own does not need
# (tests/dist/arm64 and the shared_object test hold it to both). No -z
# force-bti: that would claim landing pads for code that has none.
#
# A probe linked the same way shows at configure time whether this toolchain
# can mark the library; QUENDRA_BTI_NOTE says so to the tests.
add_compile_options(-mbranch-protection=standard)
set(QUENDRA_BTI_COMPILE_OPTIONS -mno-outline-atomics)
set(QUENDRA_BTI_LINK_OPTIONS -nostartfiles)

if(NOT DEFINED QUENDRA_BTI_NOTE)
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/QuendraBtiProbe)
  file(WRITE ${dir}/probe.c
"#include <stddef.h>
static size_t count;
size_t quendra_probe(void) { return __atomic_add_fetch(&count, 1, __ATOMIC_ACQ_REL); }
")
  separate_arguments(flags UNIX_COMMAND "${CMAKE_C_FLAGS}")
  execute_process(
    COMMAND ${CMAKE_C_COMPILER} ${flags} -O2 -fPIC -shared -mbranch-protection=standard
            ${QUENDRA_BTI_COMPILE_OPTIONS} ${QUENDRA_BTI_LINK_OPTIONS} -Wl,--no-undefined
            -o probe.so probe.c
    WORKING_DIRECTORY ${dir} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(note OFF)
  set(why "")
  if(NOT status EQUAL 0)
    set(why "a shared object does not link with ${QUENDRA_BTI_COMPILE_OPTIONS} ${QUENDRA_BTI_LINK_OPTIONS}: ${output}")
  elseif(NOT CMAKE_READELF)
    set(why "no readelf was found to read the probe's notes")
  else()
    execute_process(COMMAND ${CMAKE_READELF} -n ${dir}/probe.so OUTPUT_VARIABLE notes ERROR_QUIET)
    if(notes MATCHES "AArch64 feature: BTI, PAC")
      set(note ON)
    else()
      set(why "an input that the build cannot avoid carries no BTI note (link with -Wl,-z,force-bti to see which)")
    endif()
  endif()
  set(QUENDRA_BTI_NOTE ${note} CACHE INTERNAL "The library links with the BTI and PAC property note")
  set(QUENDRA_BTI_WHY "${why}" CACHE INTERNAL "Why the library cannot link marked")
endif()
if(QUENDRA_BTI_NOTE)
  message(STATUS "aarch64: the library links with the BTI and PAC property note")
else()
  message(WARNING "aarch64: this toolchain cannot link the library with the BTI and PAC property "
    "note (${QUENDRA_BTI_WHY}). Its code will not run in guarded pages, and the shared_object "
    "test reports the note missing.")
endif()
