# Installation: the library, the two platform layers it links and their
# headers, a CMake package (find_package(dodude_zu CONFIG), targets
# dodude_zu::dodude_zu, dodude_zu::avl, dodude_zu::tolvar) and pkg-config
# files (dodude_zu.pc, and dodude_zu-tolvar.pc, dodude_zu-avl.pc for the
# platform layers). Every path in the package and the pkg-config file is
# relative to where they are installed, so `cmake --install --prefix P` and
# DESTDIR both give a usable tree.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The headers share one directory of their own: avl.h and tolvar.h are
# common names that must not land in a shared include directory.
set(ADB_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/dodude_zu)
set(ADB_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/dodude_zu)

# The same names for a parent project that adds this one with add_subdirectory.
add_library(dodude_zu::dodude_zu ALIAS dodude_zu)
add_library(dodude_zu::avl ALIAS avl)
add_library(dodude_zu::tolvar ALIAS tolvar)

# dodude_zu.so finds the platform layers beside itself wherever the tree is
# installed. The platform layers need nothing but libc.
set_target_properties(dodude_zu PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS dodude_zu avl tolvar
  EXPORT dodude_zuTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${ADB_INSTALL_INCLUDEDIR})
install(FILES
    ${PROJECT_SOURCE_DIR}/utils/associative_db/include/adb.h
    ${PROJECT_SOURCE_DIR}/utils/associative_db/include/adb_blocks.h
    ${PROJECT_SOURCE_DIR}/utils/associative_db/include/adb.hpp
    ${PROJECT_SOURCE_DIR}/platform/avl/include/avl.h
    ${PROJECT_SOURCE_DIR}/platform/tolvar/include/tolvar.h
  DESTINATION ${ADB_INSTALL_INCLUDEDIR})

# dodude_zu links the platform layers and GLib privately: adb.h includes
# neither glib.h nor avl.h, and the library's own NEEDED entries and run path
# load them. Consumers that call the layers themselves link dodude_zu::avl or
# dodude_zu::tolvar.
install(EXPORT dodude_zuTargets
  NAMESPACE dodude_zu::
  DESTINATION ${ADB_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/dodude_zuConfig.cmake.in
  ${PROJECT_BINARY_DIR}/dodude_zuConfig.cmake
  INSTALL_DESTINATION ${ADB_INSTALL_CMAKEDIR})
# The version file also records the word size of the libraries: a 32-bit
# build (-m32 as a compile option) must not be taken by a 64-bit consumer.
function(adb_write_version_file)
  if(ADB_M32)
    set(CMAKE_SIZEOF_VOID_P 4)
  endif()
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/dodude_zuConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
endfunction()
adb_write_version_file()
install(FILES
    ${PROJECT_BINARY_DIR}/dodude_zuConfig.cmake
    ${PROJECT_BINARY_DIR}/dodude_zuConfigVersion.cmake
  DESTINATION ${ADB_INSTALL_CMAKEDIR})

# pkg-config: the prefix is found from the .pc file's own directory.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ADB_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ADB_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(ADB_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}/dodude_zu")
else()
  file(RELATIVE_PATH _adb_pc_up /_/${CMAKE_INSTALL_LIBDIR}/pkgconfig /_)
  string(REGEX REPLACE "/$" "" _adb_pc_up "${_adb_pc_up}")
  set(ADB_PC_PREFIX "\${pcfiledir}/${_adb_pc_up}")
  set(ADB_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(ADB_PC_INCLUDEDIR "\${prefix}/${ADB_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/dodude_zu.pc.in ${PROJECT_BINARY_DIR}/dodude_zu.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dodude_zu.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# dodude_zu.so links the platform layers privately; a program that calls one
# itself asks for it by name: pkg-config --libs dodude_zu-tolvar (or -avl).
foreach(ADB_PC_LAYER IN ITEMS tolvar avl)
  if(ADB_PC_LAYER STREQUAL "tolvar")
    set(ADB_PC_LAYER_WHAT "The diagnostics layer (event history, debug print)")
  else()
    set(ADB_PC_LAYER_WHAT "The AVL tree layer")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/dodude_zu-layer.pc.in ${PROJECT_BINARY_DIR}/dodude_zu-${ADB_PC_LAYER}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/dodude_zu-${ADB_PC_LAYER}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
