# qv_pkg_modules(NAME [REQUIRED] MODULE...): pkg-config's flags for the
# modules as the imported target PkgConfig::NAME (global, so any directory
# may link it), with NAME_FOUND and NAME_INCLUDE_DIRS set.
#
# CMake's own pkg_check_modules asks pkg-config about two dozen times per
# call (each flag kind, shared and static, each variable), and a fresh tree
# configured three times per test run: those process starts were most of a
# configure. Two questions give the target here. Include directories go to
# the target's include directories, which an imported target hands on as
# system ones (the packages' headers are not ours to keep free of warnings).
find_program(PKG_CONFIG_EXECUTABLE NAMES pkg-config pkgconf REQUIRED)

function(qv_pkg_modules name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "REQUIRED" "" "")
  set(modules ${arg_UNPARSED_ARGUMENTS})
  set(${name}_FOUND FALSE PARENT_SCOPE)
  foreach(what cflags libs)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --${what} ${modules}
                    OUTPUT_VARIABLE ${what} ERROR_VARIABLE why RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      if(arg_REQUIRED)
        message(FATAL_ERROR "pkg-config found no ${modules}: ${why}")
      endif()
      message(STATUS "pkg-config: ${modules} not found")
      return()
    endif()
    separate_arguments(${what} UNIX_COMMAND "${${what}}")
  endforeach()
  set(includes)
  set(options)
  foreach(flag IN LISTS cflags)
    if(flag MATCHES "^-I(.+)")
      list(APPEND includes "${CMAKE_MATCH_1}")
    else()
      list(APPEND options "${flag}")
    endif()
  endforeach()
  # a second set under a name already taken is refused here, not merged
  add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${includes}"
    INTERFACE_COMPILE_OPTIONS "${options}"
    INTERFACE_LINK_LIBRARIES "${libs}")
  set(${name}_FOUND TRUE PARENT_SCOPE)
  set(${name}_INCLUDE_DIRS "${includes}" PARENT_SCOPE)
endfunction()
