# The targets format (rewrites every C++ source as .clang-format says) and format-check (fails
# when one differs), where clang-format is installed; the build needs neither.
find_program(CLANG_FORMAT_PROGRAM clang-format)
if(NOT CLANG_FORMAT_PROGRAM)
    message(STATUS "clang-format not found: no format and format-check targets")
    return()
endif()

set(format_command "${CMAKE_COMMAND}" "-DCLANG_FORMAT=${CLANG_FORMAT_PROGRAM}"
    "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}")
set(format_script -P "${CMAKE_CURRENT_LIST_DIR}/CheckFormat.cmake")
add_custom_target(format
    COMMAND ${format_command} -DFIX=ON ${format_script}
    COMMENT "Formatting the C++ sources with ${CLANG_FORMAT_PROGRAM}"
    VERBATIM)
add_custom_target(format-check
    COMMAND ${format_command} ${format_script}
    COMMENT "Checking the format of the C++ sources"
    VERBATIM)
