# srvlist's own sources see the platform through platform/include alone,
# as they would see an installed platform's headers: no header private to
# the stand-in (platform/fml32/fml32_codec.h, platform/buft/tperror.h, ...)
# can be included from src/.
#
# Every compilation of a file of src/ in the tree's compile_commands.json
# (the program's and the test library's) is checked twice: its include
# directories name nothing under platform/ but platform/include, and the
# same compiler with the same flags, given a small file that includes one
# private header, fails for want of that header.  A file that includes the
# three public headers compiles with those flags, so that the failures mean
# what they seem to.  And no #include of src/ reaches a private header by
# a path of its own ("../platform/fml32/fml32_codec.h").
#
# usage: cmake -DBUILD_DIR=TREE -DSOURCE_DIR=SOURCE -P private_headers_test.cmake
cmake_minimum_required(VERSION 3.21)
foreach(_v BUILD_DIR SOURCE_DIR)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "usage: cmake -DBUILD_DIR=TREE -DSOURCE_DIR=SOURCE -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
endforeach()
set(_db "${BUILD_DIR}/compile_commands.json")
if(NOT EXISTS "${_db}")
  message(FATAL_ERROR "${_db}: no such file (configure with CMAKE_EXPORT_COMPILE_COMMANDS)")
endif()
file(READ "${_db}" _json)
string(JSON _count LENGTH "${_json}")

set(_public "${SOURCE_DIR}/platform/include")
file(GLOB_RECURSE _private RELATIVE "${SOURCE_DIR}/platform" "${SOURCE_DIR}/platform/*.h")
list(FILTER _private EXCLUDE REGEX "^include/")
if(NOT _private)
  message(FATAL_ERROR "no private header found under ${SOURCE_DIR}/platform")
endif()

set(_work "${BUILD_DIR}/private-headers-test")
file(REMOVE_RECURSE "${_work}")
file(MAKE_DIRECTORY "${_work}")
file(WRITE "${_work}/public.cpp" "#include \"atmi.h\"\n#include \"fml32.h\"\n#include \"tpadm.h\"\n")

set(_fails "")
set(_seen "")
set(_checked 0)
math(EXPR _last "${_count} - 1")
foreach(_i RANGE ${_last})
  string(JSON _file GET "${_json}" ${_i} file)
  string(FIND "${_file}" "${SOURCE_DIR}/src/" _at)
  if(NOT _at EQUAL 0)
    continue()
  endif()
  string(JSON _dir GET "${_json}" ${_i} directory)
  string(JSON _cmd GET "${_json}" ${_i} command)
  separate_arguments(_args UNIX_COMMAND "${_cmd}")

  # The compiler and its flags, without the output and the input.
  set(_flags "")
  set(_skip OFF)
  set(_next_is_dir OFF)
  foreach(_a IN LISTS _args)
    if(_skip)
      set(_skip OFF)
      continue()
    endif()
    if(_a STREQUAL "-o" OR _a STREQUAL "-c")
      set(_skip ON)
      continue()
    endif()
    list(APPEND _flags "${_a}")
    set(_inc "")
    if(_next_is_dir)
      set(_inc "${_a}")
      set(_next_is_dir OFF)
    elseif(_a MATCHES "^-(I|isystem|iquote|idirafter)$")
      set(_next_is_dir ON)
    elseif(_a MATCHES "^-(I|isystem|iquote|idirafter)(.+)$")
      set(_inc "${CMAKE_MATCH_2}")
    endif()
    if(NOT _inc STREQUAL "")
      get_filename_component(_inc "${_inc}" ABSOLUTE BASE_DIR "${_dir}")
      string(FIND "${_inc}/" "${SOURCE_DIR}/platform/" _in_platform)
      if(_in_platform EQUAL 0 AND NOT _inc STREQUAL _public)
        list(APPEND _fails "${_file}: compiled with the private include directory ${_inc}")
      endif()
    endif()
  endforeach()
  math(EXPR _checked "${_checked} + 1")

  # Files compiled with the same flags are probed once.
  string(MD5 _key "${_flags}")
  if(_key IN_LIST _seen)
    continue()
  endif()
  list(APPEND _seen ${_key})
  list(LENGTH _seen _n)

  execute_process(COMMAND ${_flags} -fsyntax-only "${_work}/public.cpp"
    WORKING_DIRECTORY "${_dir}" RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _rc EQUAL 0)
    list(APPEND _fails "${_file}'s flags do not compile atmi.h, fml32.h and tpadm.h: ${_out}")
    continue()
  endif()
  foreach(_h IN LISTS _private)
    get_filename_component(_name "${_h}" NAME)
    string(MAKE_C_IDENTIFIER "${_n}_${_h}" _probe)
    file(WRITE "${_work}/${_probe}.cpp" "#include \"${_name}\"\n")
    execute_process(COMMAND ${_flags} -fsyntax-only "${_work}/${_probe}.cpp"
      WORKING_DIRECTORY "${_dir}" RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(_rc EQUAL 0)
      list(APPEND _fails "${_file}: with its flags, #include \"${_name}\" finds platform/${_h}")
    elseif(NOT _out MATCHES "${_name}" OR NOT _out MATCHES "No such file|not found")
      list(APPEND _fails "${_file}: #include \"${_name}\" fails, but not for want of the header: ${_out}")
    endif()
  endforeach()
endforeach()

# Nor by a path of its own: no file of src/ names a private header, or
# anything under platform/, in an #include.
file(GLOB _sources "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.h")
set(_names "")
foreach(_h IN LISTS _private)
  get_filename_component(_name "${_h}" NAME)
  list(APPEND _names "${_name}")
endforeach()
foreach(_s IN LISTS _sources)
  file(STRINGS "${_s}" _includes REGEX "^[ \t]*#[ \t]*include")
  foreach(_line IN LISTS _includes)
    if(NOT _line MATCHES "[\"<]([^\">]+)[\">]")
      continue()
    endif()
    set(_target "${CMAKE_MATCH_1}")
    get_filename_component(_name "${_target}" NAME)
    if(_name IN_LIST _names OR _target MATCHES "(^|/)platform/")
      list(APPEND _fails "${_s}: ${_line}")
    endif()
  endforeach()
endforeach()

if(_checked EQUAL 0)
  message(FATAL_ERROR "${_db} compiles no file of ${SOURCE_DIR}/src")
endif()
file(REMOVE_RECURSE "${_work}")
if(_fails)
  list(JOIN _fails "\nFAIL: " _text)
  message(FATAL_ERROR "FAIL: ${_text}")
endif()
list(LENGTH _private _np)
list(LENGTH _seen _nf)
message(STATUS "private headers: ${_checked} compilations of src/ see platform/include alone; "
  "none of ${_np} private headers reaches them (${_nf} sets of flags tried)")
