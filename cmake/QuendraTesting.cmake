# quendra_add_test(NAME name COMMAND command [arg...]
#                  [STATE file] [FAULT rule...] [REPLAY file]
#                  [SWEEP [SWEEP_FAULTS kinds] [SWEEP_JUNIT file]]
#                  [WORKING_DIRECTORY dir])
#
# Adds a CTest test that runs COMMAND under `quendra-standin --run` (a private
# bus with the stand-in on it), or sweeps it with `quendra-standin --sweep`.
# It is an add_test() test: set_tests_properties() gives it a TIMEOUT, LABELS
# and the rest. COMMAND ends at the next keyword; an executable target named
# first is run from where it is built. STATE and REPLAY are read relative to
# the current source folder, SWEEP_JUNIT is written relative to the current
# build folder. Needs Quendra::standin, which the quendra-standin program
# installed with the package gives.
function(quendra_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "SWEEP"
    "NAME;STATE;REPLAY;SWEEP_FAULTS;SWEEP_JUNIT;WORKING_DIRECTORY" "COMMAND;FAULT")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quendra_add_test: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_NAME OR NOT arg_COMMAND)
    message(FATAL_ERROR "quendra_add_test: NAME and COMMAND are required")
  endif()
  if(NOT TARGET Quendra::standin)
    message(FATAL_ERROR "quendra_add_test(${arg_NAME}): quendra-standin is not installed "
      "where the Quendra package expects it (${QUENDRA_STANDIN_EXECUTABLE}); "
      "install it (Debian: the quendra-tools package)")
  endif()
  if(NOT arg_SWEEP)
    foreach(option SWEEP_FAULTS SWEEP_JUNIT)
      if(DEFINED arg_${option})
        message(FATAL_ERROR "quendra_add_test(${arg_NAME}): ${option} goes with SWEEP")
      endif()
    endforeach()
  elseif(DEFINED arg_REPLAY)
    message(FATAL_ERROR "quendra_add_test(${arg_NAME}): REPLAY does not go with SWEEP, "
      "which answers from the stand-in's model")
  endif()

  if(arg_SWEEP)
    set(standin_args --sweep)
  else()
    set(standin_args --run)
  endif()
  foreach(option STATE REPLAY)
    if(DEFINED arg_${option})
      string(TOLOWER ${option} flag)
      get_filename_component(file "${arg_${option}}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND standin_args --${flag} ${file})
    endif()
  endforeach()
  foreach(rule IN LISTS arg_FAULT)
    list(APPEND standin_args --fault ${rule})
  endforeach()
  if(DEFINED arg_SWEEP_FAULTS)
    list(APPEND standin_args --sweep-faults ${arg_SWEEP_FAULTS})
  endif()
  if(DEFINED arg_SWEEP_JUNIT)
    get_filename_component(file "${arg_SWEEP_JUNIT}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
    list(APPEND standin_args --sweep-junit ${file})
  endif()

  # add_test() finds an executable target only as its own command, not after --.
  list(GET arg_COMMAND 0 program)
  if(TARGET ${program})
    get_target_property(type ${program} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(REMOVE_AT arg_COMMAND 0)
      list(INSERT arg_COMMAND 0 $<TARGET_FILE:${program}>)
    endif()
  endif()
  set(where)
  if(DEFINED arg_WORKING_DIRECTORY)
    set(where WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
  endif()
  add_test(NAME ${arg_NAME} COMMAND $<TARGET_FILE:Quendra::standin> ${standin_args} -- ${arg_COMMAND} ${where})
endfunction()
