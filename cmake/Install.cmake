# What `make install` and `make package` install, in Debian's layout below the prefix, in two
# components that become the two Debian packages:
#   cli (package pegelwerk-cli): the command line, with the engine built in
#     bin/pegelwerk-cli, share/man/man1/pegelwerk-cli.1.gz,
#     share/doc/pegelwerk-cli/copyright, changelog.gz
#   window (package pegelwerk, which depends on pegelwerk-cli):
#     bin/pegelwerk                           the window
#     lib/pegelwerk/pegelwerk-webhelper       its web view helper (a private helper, found as
#                                             ../lib/pegelwerk/ from the program's folder)
#     share/applications, share/icons/hicolor/scalable/apps, share/metainfo
#                                             desktop entry, icon and AppStream data, all named
#                                             after the component id org.pegelwerk.Pegelwerk
#     share/man/man1/pegelwerk.1.gz, share/doc/pegelwerk/copyright, changelog.gz
# The packages (CPack, DEB) install the same below /usr.
set(PW_APP_ID org.pegelwerk.Pegelwerk)
set(PW_DATA_DIR ${PROJECT_SOURCE_DIR}/data)
set(PW_DATA_OUT ${CMAKE_BINARY_DIR}/data)

configure_file(${PW_DATA_DIR}/${PW_APP_ID}.metainfo.xml.in ${PW_DATA_OUT}/${PW_APP_ID}.metainfo.xml @ONLY)

# Manual pages and the changelog, gzipped as Debian ships them (-n: no name or time stamp, so the
# bytes repeat).
set(PW_GZIPPED)
foreach(page pegelwerk.1 pegelwerk-cli.1)
    configure_file(${PW_DATA_DIR}/man/${page}.in ${PW_DATA_OUT}/man/${page} @ONLY)
endforeach()
foreach(file man/pegelwerk.1 man/pegelwerk-cli.1 debian/changelog)
    get_filename_component(folder ${file} DIRECTORY)
    if(folder STREQUAL "man")
        set(input ${PW_DATA_OUT}/${file})
    else()
        set(input ${PW_DATA_DIR}/${file})
    endif()
    add_custom_command(
        OUTPUT ${PW_DATA_OUT}/${file}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PW_DATA_OUT}/${folder}
        COMMAND gzip -9 -n -c ${input} > ${PW_DATA_OUT}/${file}.gz
        DEPENDS ${input}
        VERBATIM)
    list(APPEND PW_GZIPPED ${PW_DATA_OUT}/${file}.gz)
endforeach()
add_custom_target(pw_man_pages ALL DEPENDS ${PW_GZIPPED})

if(TARGET pegelwerk)
    install(TARGETS pegelwerk_cli RUNTIME DESTINATION bin COMPONENT cli)
    install(TARGETS pegelwerk RUNTIME DESTINATION bin COMPONENT window)
    install(TARGETS pegelwerk_webhelper RUNTIME DESTINATION lib/pegelwerk COMPONENT window)
endif()
install(FILES ${PW_DATA_OUT}/man/pegelwerk-cli.1.gz DESTINATION share/man/man1 COMPONENT cli)
install(FILES ${PW_DATA_OUT}/man/pegelwerk.1.gz DESTINATION share/man/man1 COMPONENT window)
install(FILES ${PW_DATA_DIR}/${PW_APP_ID}.desktop DESTINATION share/applications COMPONENT window)
install(FILES ${PW_DATA_DIR}/${PW_APP_ID}.svg DESTINATION share/icons/hicolor/scalable/apps COMPONENT window)
install(FILES ${PW_DATA_OUT}/${PW_APP_ID}.metainfo.xml DESTINATION share/metainfo COMPONENT window)
# Each package's own copyright file (machine-readable) and changelog, as Debian's policy asks.
install(FILES ${PW_DATA_DIR}/debian/copyright ${PW_DATA_OUT}/debian/changelog.gz
    DESTINATION share/doc/pegelwerk-cli COMPONENT cli)
install(FILES ${PW_DATA_DIR}/debian/copyright ${PW_DATA_OUT}/debian/changelog.gz
    DESTINATION share/doc/pegelwerk COMPONENT window)

# The Debian packages, build/pegelwerk-cli_<version>_amd64.deb and build/pegelwerk_<version>_amd64.deb,
# one per component. dpkg-shlibdeps works out the versioned Depends on the libraries each
# package's programs link; the lists below add what they need beyond those: the programs they
# start (lame for MP3s; zenity for folder dialogs, xdg-open and dbus-send for links and revealing
# a file) and the X11 extension libraries that JUCE opens itself at run time.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli window)
set(CPACK_PACKAGE_NAME pegelwerk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Pegelwerk")
set(CPACK_PACKAGE_CONTACT "The Pegelwerk developers <developers@pegelwerk.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE pegelwerk)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_CLI_PACKAGE_NAME pegelwerk-cli)
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "lame")
set(CPACK_DEBIAN_CLI_DESCRIPTION "bring a batch of audio tracks to one loudness (command line)
pegelwerk-cli brings a batch of audio tracks (WAV, AIFF, FLAC, MP3) to one
target loudness. It measures each track's loudest three-second window
(BS.1770 K-weighting) and its sample peak, then rewrites the track with a
plain gain or a calibrated look-ahead limiter, or skips it with a reason.
Results are committed atomically, optionally after a backup.
.
This package holds the command-line program for terminals and scripts. The
window is in the package pegelwerk.")

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME pegelwerk)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS
    "pegelwerk-cli (= ${PROJECT_VERSION}), libx11-6, libxext6, libxrandr2, libxinerama1, libxcursor1, libxss1, \
zenity, xdg-utils, dbus-bin")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION "bring a batch of audio tracks to one loudness
Pegelwerk brings a batch of audio tracks (WAV, AIFF, FLAC, MP3) to one target
loudness. It measures each track's loudest three-second window (BS.1770
K-weighting) and its sample peak, then rewrites the track with a plain gain
or a calibrated look-ahead limiter, or skips it with a reason. Results are
committed atomically, optionally after a backup.
.
This package holds the program with its window. The command-line program
pegelwerk-cli is in the package of that name.")

# Built-Using names the source package of the JUCE modules compiled into both packages' programs.
# CPack's DEB generator has no field for it; DebBuiltUsing.cmake adds it once the packages exist.
execute_process(COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version})" juce-modules-source
    OUTPUT_VARIABLE CPACK_PW_BUILT_USING RESULT_VARIABLE status ERROR_QUIET)
if(NOT status EQUAL 0 OR CPACK_PW_BUILT_USING STREQUAL "")
    message(FATAL_ERROR "The Debian package juce-modules-source is not installed (scripts/install-deps.sh build)")
endif()
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebBuiltUsing.cmake)
include(CPack)
