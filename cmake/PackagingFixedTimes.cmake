# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged install tree before it makes the ZIP: gives
# every file and folder in it one modification time, so that the ZIP depends only on the files'
# contents (and on the time zone, since the ZIP format's own time field holds local time). The
# time is SOURCE_DATE_EPOCH from the environment when it is set, else the time of the latest
# commit of the source tree (CPACK_TARVON_SOURCE_DIR); without either the files keep their own
# times. CMake sets no file time directly, so the tree is packed into a tar file with that time on
# every entry and unpacked again in its place.

set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
    find_program(git_program git)
    if(git_program)
        execute_process(
            COMMAND "${git_program}" -C "${CPACK_TARVON_SOURCE_DIR}" log -1 --format=%ct
            OUTPUT_VARIABLE epoch
            OUTPUT_STRIP_TRAILING_WHITESPACE
            ERROR_QUIET
            RESULT_VARIABLE git_result)
        if(NOT git_result EQUAL 0)
            set(epoch "")
        endif()
    endif()
endif()
if(epoch STREQUAL "")
    message(STATUS "No SOURCE_DATE_EPOCH and no commit time: the files keep their own times")
    return()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: '${epoch}'")
endif()

# string(TIMESTAMP) writes the time SOURCE_DATE_EPOCH names.
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP when "%Y-%m-%d %H:%M:%S UTC" UTC)

set(staged "${CPACK_TEMPORARY_DIRECTORY}")
set(tar_file "${CPACK_TOPLEVEL_DIRECTORY}/fixed-times.tar")
file(GLOB entries RELATIVE "${staged}" "${staged}/*")
list(SORT entries)
execute_process(
    COMMAND "${CMAKE_COMMAND}" -E tar cf "${tar_file}" "--mtime=${when}" -- ${entries}
    WORKING_DIRECTORY "${staged}"
    COMMAND_ERROR_IS_FATAL ANY)
# Unpacked into fresh folders, which get their time from the tar file too.
foreach(entry IN LISTS entries)
    file(REMOVE_RECURSE "${staged}/${entry}")
endforeach()
execute_process(
    COMMAND "${CMAKE_COMMAND}" -E tar xf "${tar_file}"
    WORKING_DIRECTORY "${staged}"
    COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE "${tar_file}")
