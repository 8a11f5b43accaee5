# Precompiled headers that the compiler cache shares between clones.
#
# A precompiled header's bytes name the build tree's absolute path, so the
# compiler cache, which hashes them into every object that uses it, would
# give a clone in another folder nothing. cmake/qv_pch_sum.sh, the launcher
# of the target that makes the header, writes beside it a sum of what it
# means without those paths, which the cache hashes instead (scripts/deps.sh
# turns that on). The header itself is made with the target's flags, and a
# compiler refuses a header made with other flags than an object's: that
# fails the build (-Winvalid-pch, an error here) rather than quietly parsing
# everything again.

# With clang, an object takes the header's precompiled form alone: the cache
# makes its path relative to the clone, but not the header's own path after
# the "-Xclang -include" CMake adds too, which would miss in every other
# clone. (GCC's "-include" names the header, whose path the cache does make
# relative, and finds the precompiled form beside it.)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -Xclang -include-pch -Xclang <PCH_FILE>)
endif()

# qv_pch(TARGET HEADER...): TARGET makes the precompiled header of HEADERs;
# a target of the same flags takes it with
# target_precompile_headers(... REUSE_FROM TARGET).
function(qv_pch target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The header's time stamp would otherwise be checked, and the cache
    # refuses such headers.
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  endif()
  target_precompile_headers(${target} PRIVATE ${ARGN})
  set(launcher ${PROJECT_SOURCE_DIR}/cmake/qv_pch_sum.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${CMAKE_CXX_COMPILER_LAUNCHER} --)
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
endfunction()
