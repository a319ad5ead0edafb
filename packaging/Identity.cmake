# The identity of the two builds. Everything a host reads about the plug-in comes from here.

set(LYREBEND_COMPANY_NAME    "Quillet")
set(LYREBEND_COMPANY_WEBSITE "https://www.quillet.audio")
set(LYREBEND_COMPANY_EMAIL   "support@quillet.audio")
set(LYREBEND_MANUFACTURER_CODE Qult)
set(LYREBEND_PLUGIN_CODE       LBVS)

# JUCE's modules in every build of the plug-in (and, but for juce_audio_processors, in the tools),
# with the same settings everywhere.
set(LYREBEND_JUCE_BASE_MODULES
    juce::juce_core
    juce::juce_events
    juce::juce_data_structures
    juce::juce_graphics
    juce::juce_gui_basics
    juce::juce_gui_extra
    juce::juce_audio_basics)
set(LYREBEND_JUCE_MODULE_SETTINGS
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_MODAL_LOOPS_PERMITTED=0)

# Compiled once per build tree: the modules without plug-in code, then juce_audio_processors as
# the plug-in builds want it (no hosting). The identity macros (JucePlugin_*) stay out of them: on
# Linux no code in these modules reads them.
lyrebend_add_juce_library(lyrebend_juce
    MODULES ${LYREBEND_JUCE_BASE_MODULES}
    DEFINITIONS ${LYREBEND_JUCE_MODULE_SETTINGS})
lyrebend_add_juce_library(lyrebend_juce_processors
    MODULES juce::juce_audio_processors
    LINK lyrebend_juce)

# The JUCE code one plug-in build links, in <out_var>.
function(_lyrebend_plugin_juce out_var target plugin_name format)
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
        set(${out_var} lyrebend_juce_processors PARENT_SCOPE)
        return()
    endif()

    # On macOS and Windows JUCE's accessibility code compiles the plug-in's name into
    # juce_gui_basics (the title of an untitled plug-in window), and its Windows code asks whether
    # the plug-in client is there: each build gets modules of its own.
    lyrebend_add_juce_library(${target}_juce
        MODULES ${LYREBEND_JUCE_BASE_MODULES} juce::juce_audio_processors juce::juce_audio_plugin_client
        DEFINITIONS ${LYREBEND_JUCE_MODULE_SETTINGS}
        PRIVATE_DEFINITIONS JucePlugin_Name="${plugin_name}" JucePlugin_Build_${format}=1)
    set(${out_var} ${target}_juce PARENT_SCOPE)
endfunction()

set(LYREBEND_PRODUCT_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../plugin/PluginProcessor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../plugin/ProcessorParameters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../plugin/MessageThreadCourier.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../plugin/PluginEditor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../bridge/AUBridge.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../bridge/AUBridgeViews.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../bridge/AudioBufferLists.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../bridge/LyrebendAULoader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../bridge/ParameterMap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../bridge/InstrumentPublication.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../bridge/LoadStates.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../bridge/RenderFailures.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../bridge/StateRecordSlot.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../bridge/ViewRequest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../bridge/LoaderWatch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../bridge/LoaderUpkeep.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../bridge/StateRecord.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../diagnostics/Log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../diagnostics/Threads.cpp)

# lyrebend_objc_prefix(<out> <target> <format>): what this build's Objective-C class names begin
# with, its identity and version (Lyrebend_VST3_1_0_0_).
function(lyrebend_objc_prefix out target format)
    string(REPLACE "." "_" version "${PROJECT_VERSION}")
    set(${out} "${target}_${format}_${version}_" PARENT_SCOPE)
endfunction()

# lyrebend_add_plugin(<target> VST3|AU): one build of the plug-in. <target> is the shared-code
# library (JUCE's modules plus the product); the format wrapper is <target>_<format>.
function(lyrebend_add_plugin target format)
    # JUCE merges the text of these property lists (not a file), with the deployment target in.
    foreach(plist Lyrebend LyrebendAU)
        file(READ ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${plist}-Info.plist text)
        string(CONFIGURE "${text}" text @ONLY)
        set(plist_${plist} "${text}")
    endforeach()
    set(lyrebend_vst3_plist "${plist_Lyrebend}")
    set(lyrebend_au_plist "${plist_LyrebendAU}")

    if(format STREQUAL "VST3")
        juce_add_plugin(${target}
            PRODUCT_NAME "Lyrebend"
            PLUGIN_NAME "Lyrebend"
            VERSION 1.0.0
            COMPANY_NAME "${LYREBEND_COMPANY_NAME}"
            COMPANY_WEBSITE "${LYREBEND_COMPANY_WEBSITE}"
            COMPANY_EMAIL "${LYREBEND_COMPANY_EMAIL}"
            PLUGIN_MANUFACTURER_CODE ${LYREBEND_MANUFACTURER_CODE}
            PLUGIN_CODE ${LYREBEND_PLUGIN_CODE}
            BUNDLE_ID com.quillet.lyrebend.vst3
            IS_SYNTH TRUE
            NEEDS_MIDI_INPUT TRUE
            NEEDS_MIDI_OUTPUT TRUE
            IS_MIDI_EFFECT FALSE
            VST3_CATEGORIES Instrument Synth
            PLIST_TO_MERGE "${lyrebend_vst3_plist}"
            HARDENED_RUNTIME_ENABLED TRUE
            COPY_PLUGIN_AFTER_BUILD FALSE
            FORMATS VST3)
        # JUCE 8 refuses to replace a VST2 version with hashed parameter IDs unless told that no
        # VST2 version with other IDs exists; none was ever released, and the hashed IDs are the
        # identity. JUCE 7 does not know the setting.
        target_compile_definitions(${target} PUBLIC
            JUCE_VST3_CAN_REPLACE_VST2=1
            JUCE_VST3_EMULATE_MIDI_CC_WITH_PARAMETERS=1
            JUCE_FORCE_USE_LEGACY_PARAM_IDS=0
            JUCE_USE_STUDIO_ONE_COMPATIBLE_PARAMETERS=1
            JUCE_IGNORE_VST3_MISMATCHED_PARAMETER_ID_WARNING=1)
        set(plugin_name Lyrebend)
        # JUCE's wrapper wants the VST2 bank layout for its VST2-compatible state container.
        target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/include)
    elseif(format STREQUAL "AU")
        # Off Apple the Audio Unit wrapper cannot be built. JUCE insists on one format, so the
        # shared code is configured with a VST3 wrapper that is never built: the processor's
        # behaviour under this identity can still be tested.
        if(APPLE)
            set(au_formats FORMATS AU)
        else()
            set(au_formats FORMATS VST3)
        endif()
        juce_add_plugin(${target}
            PRODUCT_NAME "LyrebendAU"
            PLUGIN_NAME "LyrebendAU"
            VERSION 1.0.0
            PLUGIN_MANUFACTURER_CODE ${LYREBEND_MANUFACTURER_CODE}
            PLUGIN_CODE ${LYREBEND_PLUGIN_CODE}
            BUNDLE_ID com.quillet.lyrebend.au
            IS_SYNTH TRUE
            NEEDS_MIDI_INPUT TRUE
            NEEDS_MIDI_OUTPUT TRUE
            IS_MIDI_EFFECT FALSE
            EDITOR_WANTS_KEYBOARD_FOCUS FALSE
            AU_MAIN_TYPE kAudioUnitType_MusicDevice
            AU_EXPORT_PREFIX LyrebendAUAU
            AU_SANDBOX_SAFE TRUE
            PLIST_TO_MERGE "${lyrebend_au_plist}"
            COPY_PLUGIN_AFTER_BUILD FALSE
            ${au_formats})
        target_compile_definitions(${target} PUBLIC
            JUCE_FORCE_USE_LEGACY_PARAM_IDS=0
            JUCE_USE_STUDIO_ONE_COMPATIBLE_PARAMETERS=1)
        set(plugin_name LyrebendAU)
        if(APPLE)
            # JUCE registers the component as "<company>: <plugin>", and no company name is compiled
            # into this build: the bundle's AudioComponents entry gets its registered name here. The
            # bundle is signed again (ad hoc) because its Info.plist changed.
            add_custom_command(TARGET ${target}_AU POST_BUILD
                COMMAND plutil -replace AudioComponents.0.name -string "${LYREBEND_COMPANY_NAME}: LyrebendAU"
                        "$<TARGET_BUNDLE_CONTENT_DIR:${target}_AU>/Info.plist"
                COMMAND codesign --force --sign - "$<TARGET_BUNDLE_DIR:${target}_AU>"
                VERBATIM)
        else()
            set_target_properties(${target}_VST3 PROPERTIES EXCLUDE_FROM_ALL TRUE)
        endif()
    else()
        message(FATAL_ERROR "lyrebend_add_plugin: unknown format ${format}")
    endif()

    # The platform backend: the real frameworks on Apple (platform/apple/Apple.cmake), the
    # stand-in elsewhere.
    if(LYREBEND_BACKEND STREQUAL "apple")
        set(platform_sources ${LYREBEND_APPLE_PLATFORM_SOURCES})
        set(platform_libraries ${LYREBEND_APPLE_PLATFORM_LIBRARIES})
    else()
        set(platform_sources ${LYREBEND_PLATFORM_SOURCES})
        set(platform_libraries ${LYREBEND_PLATFORM_LIBRARIES})
    endif()

    target_sources(${target} PRIVATE ${LYREBEND_PRODUCT_SOURCES} ${platform_sources})
    target_include_directories(${target} PUBLIC
        ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..
        ${LYREBEND_PLATFORM_INCLUDE_DIR})
    # The modules' headers and settings come with the library that holds their code.
    _lyrebend_plugin_juce(juce_library ${target} ${plugin_name} ${format})
    target_link_libraries(${target}
        PRIVATE ${juce_library} ${platform_libraries}
        PUBLIC juce::juce_recommended_config_flags)
    # Warnings on for our own sources only; JUCE's are not ours to fix.
    set_source_files_properties(${LYREBEND_PRODUCT_SOURCES} ${platform_sources}
        TARGET_DIRECTORY ${target}
        PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra;-Wshadow;-Wno-unused-parameter")
    if(LYREBEND_BACKEND STREQUAL "apple")
        # Objective-C classes of one name in one process clash: each build names its own
        # (platform/apple/ClassNames.h).
        lyrebend_objc_prefix(objc_prefix ${target} ${format})
        target_compile_definitions(${target} PRIVATE LYREBEND_OBJC_PREFIX=${objc_prefix})
        # A call newer than the deployment target, unguarded, would not load on older systems.
        set_property(SOURCE ${platform_sources} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS
                     -fobjc-arc -Werror=unguarded-availability-new)
    endif()
endfunction()

# Compile and link flags a separate program needs to use <target>'s code and JUCE headers.
function(lyrebend_link_product consumer target)
    target_include_directories(${consumer} PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${consumer} PRIVATE
        $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS> JUCE_SHARED_CODE=1)
    target_link_libraries(${consumer} PRIVATE ${target})
endfunction()
