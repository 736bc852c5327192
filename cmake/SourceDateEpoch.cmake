# tarvon_source_date_epoch(OUT SOURCE_DIR): the one time that the build writes into its outputs,
# in seconds since 1970, so that the same sources give the same bytes wherever and whenever they
# are built: SOURCE_DATE_EPOCH from the environment when it is set; else the commit time that git
# archive wrote into cmake/commit_time.txt (export-subst) of a tree made by it; else the time of
# the latest commit of SOURCE_DIR; else a fixed time, 1980-01-02 00:00:00 UTC (a ZIP entry cannot
# be older than 1980). Usable from scripts (cmake -P) too.
include_guard(GLOBAL)

function(tarvon_source_date_epoch out source_dir)
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    if(epoch STREQUAL "" AND EXISTS "${source_dir}/cmake/commit_time.txt")
        # In a checkout the file holds git's placeholder, which is no number.
        file(STRINGS "${source_dir}/cmake/commit_time.txt" archived LIMIT_COUNT 1)
        if(archived MATCHES "^[0-9]+$")
            set(epoch "${archived}")
        endif()
    endif()
    if(epoch STREQUAL "")
        find_program(TARVON_GIT git)
        if(TARVON_GIT)
            execute_process(
                COMMAND "${TARVON_GIT}" -C "${source_dir}" log -1 --format=%ct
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
        set(epoch 315619200)
    endif()
    if(NOT epoch MATCHES "^[0-9]+$")
        message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: '${epoch}'")
    endif()
    set(${out} "${epoch}" PARENT_SCOPE)
endfunction()
