# The Apple backend: on Apple, lyrebend_add_plugin (packaging/Identity.cmake) builds these
# Objective-C++ files (ARC) into each plug-in's shared code in place of the stand-in, and links the
# frameworks they call.
file(GLOB LYREBEND_APPLE_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.mm)

# AVFAudio's classes are reached through AVFoundation, which re-exports them: AVFAudio is a
# framework of its own only from macOS 11, inside AVFoundation before.
set(LYREBEND_APPLE_PLATFORM_LIBRARIES
    "-framework AudioToolbox"
    "-framework AVFoundation"
    "-framework CoreAudioKit"
    "-framework AppKit"
    "-framework Foundation")
