# The Qt side: every folder but app/main.cpp goes into one static library that the application,
# the tools and the tests link; main.cpp alone makes the executable.
set(tavrel_gui_dirs app recording captions editing preview export)
set(tavrel_gui_sources)
foreach(dir IN LISTS tavrel_gui_dirs)
    file(GLOB dir_sources CONFIGURE_DEPENDS
        ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.h)
    list(APPEND tavrel_gui_sources ${dir_sources})
endforeach()
list(REMOVE_ITEM tavrel_gui_sources ${CMAKE_SOURCE_DIR}/app/main.cpp)

add_library(tavrel_gui STATIC ${tavrel_gui_sources})
target_include_directories(tavrel_gui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tavrel_gui PUBLIC Qt6::Core Qt6::Gui Qt6::Widgets Qt6::DBus sorbex
                                 PRIVATE tavrel_qt_warnings)

# xcb tells whether a compositing manager runs (without one the capture rectangle shows black);
# without its headers the program builds all the same and simply does not ask.
find_package(PkgConfig REQUIRED)
if(PkgConfig_FOUND)
    pkg_check_modules(XCB QUIET IMPORTED_TARGET xcb)
endif()
if(XCB_FOUND)
    target_link_libraries(tavrel_gui PRIVATE PkgConfig::XCB)
    target_compile_definitions(tavrel_gui PRIVATE TAVREL_HAVE_XCB)
    # Shared-memory image transfer makes the capture loop's grab cheap; without its headers the
    # loop grabs through Qt alone.
    pkg_check_modules(XCB_SHM QUIET IMPORTED_TARGET xcb-shm)
    if(XCB_SHM_FOUND)
        target_link_libraries(tavrel_gui PRIVATE PkgConfig::XCB_SHM)
        target_compile_definitions(tavrel_gui PRIVATE TAVREL_HAVE_XCB_SHM)
    endif()
    # The pointer's image for recordings that show it; without it the option stays disabled.
    pkg_check_modules(XCB_XFIXES QUIET IMPORTED_TARGET xcb-xfixes)
    if(XCB_XFIXES_FOUND)
        target_link_libraries(tavrel_gui PRIVATE PkgConfig::XCB_XFIXES)
        target_compile_definitions(tavrel_gui PRIVATE TAVREL_HAVE_XCB_XFIXES)
    endif()
    # Mouse presses anywhere on the screen, for recordings that show clicks; without it the
    # option stays disabled.
    pkg_check_modules(XCB_XINPUT QUIET IMPORTED_TARGET xcb-xinput)
    if(XCB_XINPUT_FOUND)
        target_link_libraries(tavrel_gui PRIVATE PkgConfig::XCB_XINPUT)
        target_compile_definitions(tavrel_gui PRIVATE TAVREL_HAVE_XCB_XINPUT)
    endif()
endif()

# Screen-cast streams of a Wayland compositor. Public, because the tests' private PipeWire daemon
# feeds its producer nodes through the same library.
pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)
target_link_libraries(tavrel_gui PUBLIC PkgConfig::PIPEWIRE)

# Save As's other formats: animated WebP through libwebp, MP4 and WebM through libav*.
pkg_check_modules(EXPORT_LIBS REQUIRED IMPORTED_TARGET
                  libwebpmux libwebp libavformat libavcodec libavutil libswscale)
target_link_libraries(tavrel_gui PRIVATE PkgConfig::EXPORT_LIBS)

# Frames are kept LZ4-compressed from the moment they are grabbed, and the recording encoder
# keeps the frames it would have to scale or caption again compressed between its two passes.
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
target_link_libraries(tavrel_gui PRIVATE PkgConfig::LZ4)

# The resource set "Image": button images and, below, the two translation tables under /qm.
if(EXISTS ${CMAKE_SOURCE_DIR}/resources/Image.qrc)
    # Image.qrc stays the one list of images; its entries are handed to the target-based form,
    # which links the resources into the static library so they register before main runs.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${CMAKE_SOURCE_DIR}/resources/Image.qrc)
    file(READ ${CMAKE_SOURCE_DIR}/resources/Image.qrc image_qrc)
    string(REGEX MATCHALL "<file>[^<]+</file>" image_entries "${image_qrc}")
    set(image_files)
    foreach(entry IN LISTS image_entries)
        string(REGEX REPLACE "</?file>" "" entry "${entry}")
        list(APPEND image_files ${CMAKE_SOURCE_DIR}/resources/${entry})
    endforeach()
    qt_add_resources(tavrel_gui Image PREFIX /btn BASE ${CMAKE_SOURCE_DIR}/resources
                     FILES ${image_files})
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/resources/en.ts)
    # lupdate must see every folder's sources, not only the target's own list.
    qt_add_translations(tavrel_gui
        TS_FILES ${CMAKE_SOURCE_DIR}/resources/en.ts ${CMAKE_SOURCE_DIR}/resources/cn.ts
        SOURCES ${tavrel_gui_sources}
        RESOURCE_PREFIX /qm)
endif()

if(EXISTS ${CMAKE_SOURCE_DIR}/app/main.cpp)
    qt_add_executable(tavrel ${CMAKE_SOURCE_DIR}/app/main.cpp)
    target_link_libraries(tavrel PRIVATE tavrel_gui tavrel_qt_warnings)

    # cmake --install: the program, its menu entry, the icon the entry names and the AppStream
    # description software centres show.
    include(GNUInstallDirs)
    install(TARGETS tavrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # The command-line tools go beside the program. tools/ is read after this file, so the rule
    # waits until the top directory is done and its targets exist.
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL
                   install TARGETS tavrel-encode tavrel-compress
                   RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${CMAKE_SOURCE_DIR}/resources/tavrel.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${CMAKE_SOURCE_DIR}/resources/image/about.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps
            RENAME tavrel.png)
    install(FILES ${CMAKE_SOURCE_DIR}/resources/org.tavrel.Tavrel.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()
