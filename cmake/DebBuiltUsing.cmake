# Run by CPack once it has written the Debian packages (CPACK_POST_BUILD_SCRIPTS): adds the
# Built-Using field (CPACK_PW_BUILT_USING, set in Install.cmake), for which CPack's DEB generator
# has no variable, after the Depends field of each package's control file, and packs it again.
# The files and their owner (root) stay as they were.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    set(tree ${deb}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-deb could not unpack ${deb}")
    endif()

    file(READ ${tree}/DEBIAN/control control)
    string(REGEX REPLACE "(\nDepends: [^\n]*\n)" "\\1Built-Using: ${CPACK_PW_BUILT_USING}\n" control "${control}")
    if(NOT control MATCHES "\nBuilt-Using: ")
        message(FATAL_ERROR "${deb} has no Depends field to put Built-Using after")
    endif()
    file(WRITE ${tree}/DEBIAN/control "${control}")

    execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${deb}
        OUTPUT_QUIET RESULT_VARIABLE status)
    file(REMOVE_RECURSE ${tree})
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-deb could not pack ${deb} again")
    endif()
endforeach()
