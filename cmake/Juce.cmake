# Which JUCE the tree builds against: the installed package (Debian's JUCE 7), or a JUCE release
# tarball named by LYREBEND_JUCE_ARCHIVE, checked against LYREBEND_JUCE_ARCHIVE_SHA256 and unpacked
# into this build tree (never into the sources). Sets LYREBEND_JUCE_VERSION either way.

set(LYREBEND_JUCE_ARCHIVE "" CACHE FILEPATH
    "A JUCE release tarball to build against instead of the installed JUCE package")
set(LYREBEND_JUCE_ARCHIVE_SHA256 "" CACHE STRING "The SHA-256 that LYREBEND_JUCE_ARCHIVE must have")

if(LYREBEND_JUCE_ARCHIVE STREQUAL "")
    find_package(JUCE CONFIG REQUIRED)
    set(LYREBEND_JUCE_VERSION ${JUCE_VERSION})
    # Fetched (LYREBEND_FETCH_JUCE) rather than installed: the version is in its sources.
    if(LYREBEND_JUCE_VERSION STREQUAL "" AND DEFINED juce_SOURCE_DIR)
        file(STRINGS ${juce_SOURCE_DIR}/CMakeLists.txt project_line REGEX "^project\\(JUCE VERSION ")
        string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" LYREBEND_JUCE_VERSION "${project_line}")
    endif()
    return()
endif()

if(NOT EXISTS "${LYREBEND_JUCE_ARCHIVE}")
    message(FATAL_ERROR "LYREBEND_JUCE_ARCHIVE: no such file: ${LYREBEND_JUCE_ARCHIVE}")
endif()
if(LYREBEND_JUCE_ARCHIVE_SHA256 STREQUAL "")
    message(FATAL_ERROR "LYREBEND_JUCE_ARCHIVE needs LYREBEND_JUCE_ARCHIVE_SHA256")
endif()

file(SHA256 "${LYREBEND_JUCE_ARCHIVE}" archive_sha256)
string(TOLOWER "${LYREBEND_JUCE_ARCHIVE_SHA256}" expected_sha256)
if(NOT archive_sha256 STREQUAL expected_sha256)
    message(FATAL_ERROR "${LYREBEND_JUCE_ARCHIVE} has SHA-256 ${archive_sha256}, not ${expected_sha256}")
endif()

# Unpacked once per archive; the stamp says which one is there.
set(juce_source_dir ${CMAKE_BINARY_DIR}/juce-src)
set(juce_stamp ${CMAKE_BINARY_DIR}/juce-src.sha256)
set(unpacked_sha256 "")
if(EXISTS ${juce_stamp})
    file(READ ${juce_stamp} unpacked_sha256)
endif()

if(NOT unpacked_sha256 STREQUAL archive_sha256 OR NOT EXISTS ${juce_source_dir}/CMakeLists.txt)
    message(STATUS "Unpacking ${LYREBEND_JUCE_ARCHIVE}")
    file(REMOVE_RECURSE ${juce_source_dir} ${juce_source_dir}.unpacking)
    file(ARCHIVE_EXTRACT INPUT "${LYREBEND_JUCE_ARCHIVE}" DESTINATION ${juce_source_dir}.unpacking)
    file(GLOB top_level LIST_DIRECTORIES true ${juce_source_dir}.unpacking/*)
    list(LENGTH top_level top_level_count)
    if(NOT top_level_count EQUAL 1 OR NOT EXISTS ${top_level}/CMakeLists.txt)
        message(FATAL_ERROR "${LYREBEND_JUCE_ARCHIVE} does not hold one JUCE folder")
    endif()
    file(RENAME ${top_level} ${juce_source_dir})
    file(REMOVE_RECURSE ${juce_source_dir}.unpacking)
    file(WRITE ${juce_stamp} ${archive_sha256})
endif()

# JUCE builds its helper program, juceaide, while this is configured (once per build tree).
add_subdirectory(${juce_source_dir} ${CMAKE_BINARY_DIR}/juce-build EXCLUDE_FROM_ALL)

file(STRINGS ${juce_source_dir}/CMakeLists.txt project_line REGEX "^project\\(JUCE VERSION ")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" LYREBEND_JUCE_VERSION "${project_line}")
if(LYREBEND_JUCE_VERSION STREQUAL "")
    message(FATAL_ERROR "cannot read the JUCE version from ${juce_source_dir}/CMakeLists.txt")
endif()
message(STATUS "JUCE ${LYREBEND_JUCE_VERSION} from ${LYREBEND_JUCE_ARCHIVE}")
