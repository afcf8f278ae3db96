# Installation: the shared library (with its SONAME) and the static one, the
# headers, pkg-config and CMake package files, the tools, their documentation
# and manual pages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(pelodrine_shared PROPERTIES EXPORT_NAME pelodrine)
set_target_properties(pelodrine_static PROPERTIES EXPORT_NAME pelodrine_static)
# A static library written in C++ needs the C++ runtime in a C program's link.
target_link_libraries(pelodrine_static INTERFACE stdc++ m)

install(TARGETS pelodrine_shared pelodrine_static EXPORT PelodrineTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/pelodrine/pelodrine.h ${CMAKE_SOURCE_DIR}/include/pelodrine/pelodrine.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pelodrine)

set(PELODRINE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Pelodrine)
install(EXPORT PelodrineTargets NAMESPACE Pelodrine:: DESTINATION ${PELODRINE_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/PelodrineConfig.cmake.in
  ${CMAKE_BINARY_DIR}/generated/PelodrineConfig.cmake INSTALL_DESTINATION ${PELODRINE_CMAKE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/PelodrineConfigVersion.cmake
  VERSION ${PELODRINE_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/generated/PelodrineConfig.cmake
  ${CMAKE_BINARY_DIR}/generated/PelodrineConfigVersion.cmake DESTINATION ${PELODRINE_CMAKE_DIR})

# The file finds the prefix from where it lies, so the tree may be installed
# under any prefix (cmake --install --prefix) or moved.
file(RELATIVE_PATH PELODRINE_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_SOURCE_DIR}/cmake/pelodrine.pc.in ${CMAKE_BINARY_DIR}/generated/pelodrine.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/pelodrine.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The programs: the console player and every tool built from tools/.
set(PELODRINE_PROGRAMS pelodrine_player)
foreach(dir IN LISTS tool_dirs)
  get_filename_component(tool ${dir} NAME)
  # The fixture tool makes test songs; it is not for users.
  if(TARGET pelodrine-${tool} AND NOT tool STREQUAL "fixture")
    list(APPEND PELODRINE_PROGRAMS pelodrine-${tool})
  endif()
endforeach()
install(TARGETS ${PELODRINE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
  FILES_MATCHING PATTERN "*.md" PATTERN "man" EXCLUDE)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
if(EXISTS ${CMAKE_SOURCE_DIR}/docs/man)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/man/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    FILES_MATCHING PATTERN "*.1")
endif()
