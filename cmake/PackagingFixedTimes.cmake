# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged install tree before it makes the ZIP: gives
# every file and folder in it one modification time, so that the ZIP depends only on the files'
# contents (and on the time zone, since the ZIP format's own time field holds local time). The
# time is that of tarvon_source_date_epoch() (SourceDateEpoch.cmake) for the source tree
# (CPACK_TARVON_SOURCE_DIR): SOURCE_DATE_EPOCH, else the latest commit's, else a fixed one. CMake
# sets no file time directly, so the tree is packed into a tar file with that time on every entry
# and unpacked again in its place.
include("${CMAKE_CURRENT_LIST_DIR}/SourceDateEpoch.cmake")

tarvon_source_date_epoch(epoch "${CPACK_TARVON_SOURCE_DIR}")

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
