# Installation and release packages. cmake --install puts vorlix in bin/ and its man page in
# share/man/man1/. cpack in a build tree makes the release package of that tree's platform:
#   Linux:   vorlix-<version>-linux-x86_64.tar.gz (bin/vorlix, the man page, README and samples)
#            and vorlix_<version>_amd64.deb (the same below /usr)
#   Windows: vorlix-<version>-win64.zip (vorlix.exe, the Windows README.txt and the sample archives)
# The version is the project's, set in the top-level CMakeLists.txt.

set(VORLIX_SAMPLE_ARCHIVES samples/sample.zpk samples/sample.zdx samples/sample.dat)

if(WIN32)
  # Everything at the top of the zip's folder: a modder unpacks it and runs vorlix.exe there. The
  # README is a Windows text of its own, with CR LF, which Notepad opens with a double click.
  install(TARGETS vorlix RUNTIME DESTINATION .)
  configure_file(doc/README-windows.txt ${CMAKE_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION .)
  install(FILES ${VORLIX_SAMPLE_ARCHIVES} DESTINATION samples)
  set(CPACK_GENERATOR ZIP)
  set(VORLIX_PACKAGE_SYSTEM win64)
else()
  include(GNUInstallDirs)
  install(TARGETS vorlix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES doc/vorlix.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${VORLIX_SAMPLE_ARCHIVES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/samples)
  # And a Debian package for apt: vorlix_<version>_amd64.deb, installed below /usr, depending on
  # the packages of the libraries it links (zlib1g among them), as dpkg-shlibdeps finds them.
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # After the summary line, which CPack puts first.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vorlix lists and extracts the files of a Korvanta archive (a ZDX index with its ZPK chunk store,
or a one-file DAT) and rebuilds archives from a folder, byte for byte.")
  # The Windows release executable is stripped when it is linked (cmake/windows.cmake).
  set(CPACK_STRIP_FILES ON)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" VORLIX_PACKAGE_SYSTEM)
endif()

set(CPACK_PACKAGE_NAME vorlix)
set(CPACK_PACKAGE_VENDOR "the vorlix developers")
set(CPACK_PACKAGE_CONTACT "the vorlix developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lists, extracts and rebuilds the resource archives of Korvanta")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME vorlix-${PROJECT_VERSION}-${VORLIX_PACKAGE_SYSTEM})
# The files unpack into one folder named like the package.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
