# The Debian package (tools/package.sh builds it): what `cmake --install` puts under the prefix,
# plus the files Debian policy wants beside a program (manual pages, changelog, copyright), with
# the runtime dependencies read from the binaries by dpkg-shlibdeps.
include(GNUInstallDirs)

# Debian wants manual pages and the changelog compressed, and without a time stamp in the gzip
# header so that two builds of the same sources give the same package.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(tavrel_compressed_docs)
function(tavrel_gzip source output)
    get_filename_component(output_dir ${output} DIRECTORY)
    file(MAKE_DIRECTORY ${output_dir})
    add_custom_command(OUTPUT ${output}
        COMMAND ${GZIP_EXECUTABLE} -9nc ${source} > ${output}
        DEPENDS ${source} VERBATIM)
    set(tavrel_compressed_docs ${tavrel_compressed_docs} ${output} PARENT_SCOPE)
endfunction()

set(tavrel_man_pages tavrel tavrel-encode tavrel-compress)
foreach(page IN LISTS tavrel_man_pages)
    tavrel_gzip(${CMAKE_SOURCE_DIR}/resources/man/${page}.1 ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
    install(FILES ${CMAKE_BINARY_DIR}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
# The package's name, not the project's, names the documentation folder.
tavrel_gzip(${CMAKE_SOURCE_DIR}/resources/doc/changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/doc/changelog.gz ${CMAKE_SOURCE_DIR}/resources/doc/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tavrel)
add_custom_target(tavrel_docs ALL DEPENDS ${tavrel_compressed_docs})

# Everything the package carries, for a build that makes the package without the tests and
# benchmarks (tools/package.sh builds this target alone).
add_custom_target(tavrel_package_contents)
add_dependencies(tavrel_package_contents tavrel tavrel-encode tavrel-compress tavrel_docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrel)
set(CPACK_PACKAGE_VENDOR "The Tavrel developers")
set(CPACK_PACKAGE_CONTACT "The Tavrel developers <support@tavrel.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "record a rectangle of the screen into an animated GIF")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian's permissions whatever the umask of the one who builds.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://tavrel.org)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack puts the summary in front as the synopsis and indents these lines as the control file
# wants; an empty line separates paragraphs.
set(CPACK_PACKAGE_DESCRIPTION "Tavrel records exactly what shows through its see-through capture
window into an animated GIF, at 1 to 25 frames per second. The frame
editor deletes frames, inserts still images, changes frame delays and
places outlined captions; the preview plays the result, compresses it
to 256 down to 16 colours and saves a copy anywhere. Existing GIF files
open in the same editor.

The command-line tools tavrel-encode (still images into a GIF, as a
recording is encoded) and tavrel-compress (the preview's compression)
come with it.

Recording needs an X11 session with a compositing manager.")

include(CPack)
