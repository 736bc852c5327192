# Checks, or with FIX=ON rewrites, every C++ source of the project as .clang-format says; the
# check fails naming the files that differ.
# Run as: cmake -DCLANG_FORMAT=PROGRAM -DSOURCE_DIR=DIR [-DFIX=ON] -P CheckFormat.cmake
set(folders module pe_runner platform registrar tests tools)
set(sources)
foreach(folder IN LISTS folders)
    file(GLOB_RECURSE found "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
    list(APPEND sources ${found})
endforeach()
list(SORT sources)
if(FIX)
    execute_process(
        COMMAND "${CLANG_FORMAT}" -i --style=file ${sources}
        WORKING_DIRECTORY "${SOURCE_DIR}"
        COMMAND_ERROR_IS_FATAL ANY)
    return()
endif()
execute_process(
    COMMAND "${CLANG_FORMAT}" --dry-run --Werror --style=file ${sources}
    WORKING_DIRECTORY "${SOURCE_DIR}"
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "clang-format: the files above are not formatted; run the format target")
endif()
