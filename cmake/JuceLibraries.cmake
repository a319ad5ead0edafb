# JUCE's modules, compiled once per build tree into a few static libraries.
#
# A JUCE module target hands its sources to every target that links it, so every plug-in build,
# program and test would compile the modules again (minutes each on two cores). Here the sources
# are taken off the module targets and compiled only into the libraries lyrebend_add_juce_library
# makes. Linking a module target (as JUCE's own plug-in functions do) then brings its headers,
# settings and system libraries, never its code.

# The JUCE modules among <names...> and everything they depend on, alias names resolved.
function(_lyrebend_juce_module_closure out)
    set(pending ${ARGN})
    set(modules)

    while(pending)
        list(POP_FRONT pending name)

        if(NOT TARGET ${name})
            continue()
        endif()

        get_target_property(aliased ${name} ALIASED_TARGET)
        if(aliased)
            set(name ${aliased})
        endif()

        get_target_property(module_path ${name} INTERFACE_JUCE_MODULE_PATH)
        if(NOT module_path OR name IN_LIST modules)
            continue()
        endif()

        list(APPEND modules ${name})
        get_target_property(dependencies ${name} INTERFACE_LINK_LIBRARIES)
        if(dependencies)
            list(APPEND pending ${dependencies})
        endif()
    endwhile()

    set(${out} ${modules} PARENT_SCOPE)
endfunction()

# Takes the sources off <modules...> and everything they depend on; they are kept for the libraries.
function(lyrebend_take_juce_module_sources)
    _lyrebend_juce_module_closure(modules ${ARGN})

    foreach(module IN LISTS modules)
        get_property(taken GLOBAL PROPERTY LYREBEND_JUCE_SOURCES_TAKEN_${module})
        if(taken)
            continue()
        endif()

        get_target_property(sources ${module} INTERFACE_SOURCES)
        if(NOT sources)
            set(sources "")
        endif()

        set_property(GLOBAL PROPERTY LYREBEND_JUCE_SOURCES_${module} "${sources}")
        set_property(GLOBAL PROPERTY LYREBEND_JUCE_SOURCES_TAKEN_${module} TRUE)
        set_property(TARGET ${module} PROPERTY INTERFACE_SOURCES "")
    endforeach()
endfunction()

# lyrebend_add_juce_library(<name> MODULES <modules...> [LINK <libraries...>]
#                           [DEFINITIONS <settings...>] [PRIVATE_DEFINITIONS <settings...>])
# A static library holding the code of exactly <modules...> (their dependencies must come from
# LINK), compiled with DEFINITIONS, which its users see as well, and PRIVATE_DEFINITIONS.
function(lyrebend_add_juce_library name)
    cmake_parse_arguments(ARG "" "" "MODULES;LINK;DEFINITIONS;PRIVATE_DEFINITIONS" ${ARGN})

    lyrebend_take_juce_module_sources(${ARG_MODULES})
    add_library(${name} STATIC EXCLUDE_FROM_ALL)

    set(holds_graphics FALSE)
    foreach(module IN LISTS ARG_MODULES)
        _lyrebend_juce_module_closure(resolved ${module})
        list(GET resolved 0 resolved)
        get_property(sources GLOBAL PROPERTY LYREBEND_JUCE_SOURCES_${resolved})
        target_sources(${name} PRIVATE ${sources})
        if(resolved STREQUAL "juce_graphics")
            set(holds_graphics TRUE)
        endif()
    endforeach()

    target_link_libraries(${name} PUBLIC ${ARG_MODULES} ${ARG_LINK} juce::juce_recommended_config_flags)

    # Debian's JUCE builds juce_graphics on the system's libpng and libjpeg but links them only
    # into targets its own functions make; JUCE's release compiles its own copies in.
    if(holds_graphics AND TARGET juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
        target_link_libraries(${name} PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
    endif()
    target_compile_definitions(${name} PUBLIC ${ARG_DEFINITIONS} PRIVATE ${ARG_PRIVATE_DEFINITIONS})
    # Linked into plug-in shared objects as well as programs; JUCE hides its symbols in both.
    set_target_properties(${name} PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
endfunction()
