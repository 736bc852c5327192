# Run by CPack (CPACK_POST_BUILD_SCRIPTS) on the packages it made: rewrites each ZIP so that it
# depends only on the files' names and contents (fix_zip_entries.py): its entries carry one fixed
# time, that of tarvon_source_date_epoch() (SourceDateEpoch.cmake) for the source tree
# (CPACK_TARVON_SOURCE_DIR), as it is in every time zone, and fixed modes, whatever the umask.
include("${CMAKE_CURRENT_LIST_DIR}/SourceDateEpoch.cmake")

tarvon_source_date_epoch(epoch "${CPACK_TARVON_SOURCE_DIR}")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "\\.zip$")
        execute_process(
            COMMAND "${CPACK_TARVON_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/fix_zip_entries.py"
                    --epoch "${epoch}" "${package}"
            COMMAND_ERROR_IS_FATAL ANY)
    endif()
endforeach()
