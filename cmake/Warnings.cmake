# Warnings for our own code. Qt's headers come in as system includes through the imported
# targets, so they do not add to these.
add_library(tavrel_warnings INTERFACE)
target_compile_options(tavrel_warnings INTERFACE -Wall -Wextra -Wshadow)

# The Qt side additionally keeps C casts and non-virtual destructors out; the engine is written
# in a plainer style and works with byte buffers where C casts would only add noise to fix.
add_library(tavrel_qt_warnings INTERFACE)
target_link_libraries(tavrel_qt_warnings INTERFACE tavrel_warnings)
target_compile_options(tavrel_qt_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor>)
