# Installation and release packages. cmake --install puts vorlix in bin/ and its man page in
# share/man/man1/. cpack in a build tree makes the release package of that tree's platform:
#   Linux:   vorlix-<version>-linux-x86_64.tar.gz (bin/vorlix, the man page, README and samples)
#   Windows: vorlix-<version>-win64.zip (vorlix.exe, README.txt and the sample archives)
# The version is the project's, set in the top-level CMakeLists.txt.

set(VORLIX_SAMPLE_ARCHIVES samples/sample.zpk samples/sample.zdx samples/sample.dat)

if(WIN32)
  # Everything at the top of the zip's folder: a modder unpacks it and runs vorlix.exe there. The
  # README goes as plain text, which Notepad opens with a double click.
  install(TARGETS vorlix RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION . RENAME README.txt)
  install(FILES ${VORLIX_SAMPLE_ARCHIVES} DESTINATION samples)
  set(CPACK_GENERATOR ZIP)
  set(VORLIX_PACKAGE_SYSTEM win64)
else()
  include(GNUInstallDirs)
  install(TARGETS vorlix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES doc/vorlix.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${VORLIX_SAMPLE_ARCHIVES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/samples)
  set(CPACK_GENERATOR TGZ)
  # The Windows release executable is stripped when it is linked (cmake/windows.cmake).
  set(CPACK_STRIP_FILES ON)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" VORLIX_PACKAGE_SYSTEM)
endif()

set(CPACK_PACKAGE_NAME vorlix)
set(CPACK_PACKAGE_VENDOR "the vorlix developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lists, extracts and rebuilds the resource archives of Korvanta")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME vorlix-${PROJECT_VERSION}-${VORLIX_PACKAGE_SYSTEM})
# The files unpack into one folder named like the package.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
