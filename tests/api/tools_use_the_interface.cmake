# The renderer and the song compiler reach the engine through the public
# interface only: their sources include no header of the engine's layers, and
# their objects call no C++ function of the library but those of the programs'
# own layers (the command line, files, WAV writing, the rate converter), and
# not the command line's song loader, which compiles on its own.
#   cmake -DNM=nm -DSOURCES="a.cpp;b.cpp" -DOBJECTS="a.o;b.o" -P tools_use_the_interface.cmake
cmake_minimum_required(VERSION 3.25)
set(allowed_headers
  pelodrine/pelodrine.h library_text.h app/cli.h app/builtin_song.h host/file_io.h host/wav.h audio/resampler.h audio/convert.h)
set(allowed_calls "^pel::(cli_|library_text|collect_warning|read_file|write_file|same_file|pending_|wav_|resampler_)")
set(faults)

foreach(source IN LISTS SOURCES)
  file(STRINGS ${source} includes REGEX "^#include \"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
    if(NOT header IN_LIST allowed_headers)
      list(APPEND faults "${source} includes ${header}")
    endif()
  endforeach()
endforeach()

foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${NM} -C -u ${object} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    list(APPEND faults "${NM} cannot read ${object}")
    continue()
  endif()
  string(REPLACE "\n" ";" symbols "${symbols}")
  set(interface_calls 0)
  foreach(line IN LISTS symbols)
    string(REGEX REPLACE "^ *U +" "" name "${line}")
    if(name MATCHES "^pel_[a-z0-9_]+$")
      math(EXPR interface_calls "${interface_calls} + 1")
    elseif(name MATCHES "^pel::" AND (NOT name MATCHES "${allowed_calls}" OR name MATCHES "^pel::cli_load_song"))
      list(APPEND faults "${object} calls ${name}")
    endif()
  endforeach()
  # An object that calls none of the interface is not the program checked.
  if(interface_calls EQUAL 0)
    list(APPEND faults "${object} calls nothing of the public interface")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "beyond the public interface:\n  ${text}")
endif()
