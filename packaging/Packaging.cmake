# How Lumora is installed and packed. `cmake --install` puts every program side by side in
# <prefix>/bin: the launcher starts lumoraMain from its own folder (the real one, after any
# symbolic link), so they must stay together. A desktop entry and the icon make Lumora show in
# the desktop's menu. `cpack -G DEB` packs the same files as the Debian package "lumora".

install(FILES ${CMAKE_CURRENT_LIST_DIR}/lumora.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
if(LUMORA_ICON_PNG)
  install(FILES ${LUMORA_ICON_PNG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
  install(FILES ${LUMORA_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

# The programs carry Open Sans (Apache 2.0) and Liberation Mono (SIL Open Font License); both
# licences ask that their text travel with every copy, so the Debian packages' notices do.
foreach(font_package fonts-open-sans fonts-liberation2)
  set(notice /usr/share/doc/${font_package}/copyright)
  if(EXISTS ${notice})
    install(FILES ${notice} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/lumora/fonts RENAME ${font_package}.copyright)
  else()
    message(WARNING "${notice} is missing: the package would carry a font without its licence")
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Lumora")
set(CPACK_PACKAGE_CONTACT "Lumora maintainers <maintainers@users.noreply.c-seed-c643da05.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "telemetry profiler for Flash Player and AIR content")
set(CPACK_PACKAGE_DESCRIPTION
    "Lumora takes the telemetry stream that Flash Player and AIR send on TCP port 7934\n"
    "and shows, frame by frame, where the time and memory go: activity categories,\n"
    "memory, CPU, the sampled call tree and allocations. Includes the launcher\n"
    "(lumoraSplash, in the desktop menu), the profiler (lumoraMain) and the tools\n"
    "lumora-feed and lumora-dump.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are exactly the shared libraries the programs link (dpkg-shlibdeps reads
# them from the binaries); fonts and pictures are inside the executables.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
