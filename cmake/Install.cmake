# What `make install` and `make package` install, in Debian's layout below the prefix:
#   bin/pegelwerk, bin/pegelwerk-cli        the window and the command-line program
#   lib/pegelwerk/pegelwerk-webhelper       the window's web view helper (a private helper,
#                                           found as ../lib/pegelwerk/ from the program's folder)
#   share/applications, share/icons/hicolor/scalable/apps, share/metainfo
#                                           desktop entry, icon and AppStream data, all named
#                                           after the component id org.pegelwerk.Pegelwerk
#   share/man/man1/pegelwerk.1.gz, pegelwerk-cli.1.gz
#   share/doc/pegelwerk/copyright
# The package (CPack, DEB) installs the same below /usr.
set(PW_APP_ID org.pegelwerk.Pegelwerk)
set(PW_DATA_DIR ${PROJECT_SOURCE_DIR}/data)
set(PW_DATA_OUT ${CMAKE_BINARY_DIR}/data)

configure_file(${PW_DATA_DIR}/${PW_APP_ID}.metainfo.xml.in ${PW_DATA_OUT}/${PW_APP_ID}.metainfo.xml @ONLY)

# Manual pages, gzipped as Debian ships them (-n: no name or time stamp, so the bytes repeat).
set(PW_MAN_PAGES)
foreach(page pegelwerk.1 pegelwerk-cli.1)
    configure_file(${PW_DATA_DIR}/man/${page}.in ${PW_DATA_OUT}/man/${page} @ONLY)
    add_custom_command(
        OUTPUT ${PW_DATA_OUT}/man/${page}.gz
        COMMAND gzip -9 -n -c ${PW_DATA_OUT}/man/${page} > ${PW_DATA_OUT}/man/${page}.gz
        DEPENDS ${PW_DATA_OUT}/man/${page}
        VERBATIM)
    list(APPEND PW_MAN_PAGES ${PW_DATA_OUT}/man/${page}.gz)
endforeach()
add_custom_target(pw_man_pages ALL DEPENDS ${PW_MAN_PAGES})

if(TARGET pegelwerk)
    install(TARGETS pegelwerk pegelwerk_cli RUNTIME DESTINATION bin)
    install(TARGETS pegelwerk_webhelper RUNTIME DESTINATION lib/pegelwerk)
endif()
install(FILES ${PW_DATA_DIR}/${PW_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${PW_DATA_DIR}/${PW_APP_ID}.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${PW_DATA_OUT}/${PW_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${PW_MAN_PAGES} DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION share/doc/pegelwerk RENAME copyright)

# The Debian package: build/pegelwerk_<version>_amd64.deb. Depends names the packages of the
# libraries the programs link (objdump -p) and load at run time (JUCE opens the X11 extension
# libraries itself), and the programs they start: lame, zenity (folder dialogs), xdg-open and
# dbus-send (links, revealing a file).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pegelwerk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Pegelwerk")
set(CPACK_PACKAGE_CONTACT "Pegelwerk developers <pegelwerk@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bring a batch of audio tracks to one loudness")
set(CPACK_PACKAGE_DESCRIPTION
    "Pegelwerk brings a batch of audio tracks (WAV, AIFF, FLAC, MP3) to one target loudness.
It measures each track's loudest three-second window (BS.1770 K-weighting) and its sample
peak, then rewrites the track with a plain gain or a calibrated look-ahead limiter, or skips
it with a reason. Results are committed atomically, optionally after a backup.
.
This package holds the program with its window (pegelwerk) and the command-line program
pegelwerk-cli for terminals and scripts.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libgcc-s1, libstdc++6, zlib1g, libflac12, libmpg123-0, libtag1v5-vanilla, libyaml-cpp0.7, \
libpng16-16, libjpeg62-turbo, libfreetype6, \
libx11-6, libxext6, libxrandr2, libxinerama1, libxcursor1, libxss1, \
libglib2.0-0, libgtk-3-0, libwebkit2gtk-4.1-0, libjavascriptcoregtk-4.1-0, \
lame, zenity, xdg-utils, dbus-bin")
include(CPack)
