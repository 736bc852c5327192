# Fails when a C++ source of the project is not formatted as .clang-format says.
# Run as: cmake -DCLANG_FORMAT=PROGRAM -DSOURCE_DIR=DIR -P CheckFormat.cmake
set(folders module pe_runner platform registrar tests tools)
set(sources)
foreach(folder IN LISTS folders)
    file(GLOB_RECURSE found "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
    list(APPEND sources ${found})
endforeach()
list(SORT sources)
execute_process(
    COMMAND "${CLANG_FORMAT}" --dry-run --Werror --style=file ${sources}
    WORKING_DIRECTORY "${SOURCE_DIR}"
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "clang-format: the files above are not formatted; run clang-format -i on them")
endif()
