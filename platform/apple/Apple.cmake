# The Apple backend: on Apple, lyrebend_add_plugin (packaging/Identity.cmake) builds these
# Objective-C++ files (ARC) into each plug-in's shared code in place of the stand-in, and links the
# frameworks they call.
file(GLOB LYREBEND_APPLE_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.mm)

set(LYREBEND_APPLE_PLATFORM_LIBRARIES
    "-framework AudioToolbox"
    "-framework AVFAudio"
    "-framework AVFoundation"
    "-framework CoreAudioKit"
    "-framework AppKit"
    "-framework Foundation")
