# The Qt side: every folder but app/main.cpp goes into one static library that the application,
# the tools and the tests link; main.cpp alone makes the executable.
set(tavrel_gui_dirs app recording captions editing preview)
set(tavrel_gui_sources)
foreach(dir IN LISTS tavrel_gui_dirs)
    file(GLOB dir_sources CONFIGURE_DEPENDS
        ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.h)
    list(APPEND tavrel_gui_sources ${dir_sources})
endforeach()
list(REMOVE_ITEM tavrel_gui_sources ${CMAKE_SOURCE_DIR}/app/main.cpp)

add_library(tavrel_gui STATIC ${tavrel_gui_sources})
target_include_directories(tavrel_gui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tavrel_gui PUBLIC Qt6::Core Qt6::Gui Qt6::Widgets sorbex
                                 PRIVATE tavrel_qt_warnings)

# The resource set "Image": button images and, below, the two translation tables under /qm.
if(EXISTS ${CMAKE_SOURCE_DIR}/resources/Image.qrc)
    qt_add_resources(tavrel_gui Image_qrc ${CMAKE_SOURCE_DIR}/resources/Image.qrc)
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
endif()
