# Flags shared by the project's own targets (not by GoogleTest).

# Warnings are errors everywhere in the project.
function(adb_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast>)
endfunction()

# A shared library for C callers: no C++ runtime, no exceptions, no RTTI, no
# static-guard locks, hidden symbols unless exported on purpose, and every
# symbol resolved at link time. Calls between a library's own exported
# functions bind inside it (no PLT hop, inlining allowed); exported data
# stays interposable for callers that copy-relocate it.
function(adb_c_abi_library target)
  adb_warnings(${target})
  target_compile_options(${target} PRIVATE -fvisibility=hidden -fno-semantic-interposition
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fvisibility-inlines-hidden>)
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,-Bsymbolic-functions)
  if(NOT ADB_FUZZ)
    # clang leaves the sanitizer and coverage runtime to the executable.
    target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,-z,defs)
  endif()
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
endfunction()
