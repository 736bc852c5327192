# Writes the export catalogue's table (export_catalogue.h): for each system DLL the runner knows,
# the functions its import library in the toolchain lists, in byte order. Run at build time:
#   cmake -DNM=<nm> -DLIBRARY_DIR=<dir> -DOUTPUT=<file.cpp> -P export_catalogue.cmake
# An import library's members each define __imp_NAME for one export NAME of the DLL.
cmake_minimum_required(VERSION 3.25)

# The DLL as the catalogue names it, and its import library lib<name>.a.
set(dlls "ADVAPI32.dll:advapi32" "KERNEL32.dll:kernel32" "msvcrt.dll:msvcrt" "ole32.dll:ole32"
         "OLEAUT32.dll:oleaut32" "USER32.dll:user32")

set(tables "")
set(entries "")
foreach(dll IN LISTS dlls)
    string(REPLACE ":" ";" parts "${dll}")
    list(GET parts 0 dll_name)
    list(GET parts 1 library)
    set(archive "${LIBRARY_DIR}/lib${library}.a")
    execute_process(COMMAND "${NM}" "${archive}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status
                    ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "export catalogue: ${NM} ${archive} failed: ${errors}")
    endif()
    # Names of C functions and of C++ members ('?', '@', '$'); nothing that needs escaping.
    string(REGEX MATCHALL " I __imp_[A-Za-z0-9_?@$]+\n" lines "${symbols}")
    set(names "")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^ I __imp_([^\n]+)\n$" "\\1" name "${line}")
        list(APPEND names "${name}")
    endforeach()
    list(REMOVE_DUPLICATES names)
    list(SORT names COMPARE STRING CASE SENSITIVE)
    list(LENGTH names count)
    if(count EQUAL 0)
        message(FATAL_ERROR "export catalogue: ${archive} lists no exports")
    endif()
    set(table "constexpr std::string_view k${library}[] = {\n")
    foreach(name IN LISTS names)
        string(APPEND table "    \"${name}\",\n")
    endforeach()
    string(APPEND table "};\n\n")
    string(APPEND tables "${table}")
    string(APPEND entries "    {\"${dll_name}\", k${library}},\n")
endforeach()

file(CONFIGURE OUTPUT "${OUTPUT}.new" @ONLY CONTENT [=[
// Generated at build time by pe_runner/system/export_catalogue.cmake from the toolchain's import
// libraries; do not edit.
#include "pe_runner/system/export_catalogue.h"

namespace pe_runner {

namespace {

@tables@constexpr CatalogueDll kDlls[] = {
@entries@};

}  // namespace

std::span<const CatalogueDll> CatalogueDlls() {
    return kDlls;
}

}  // namespace pe_runner
]=])
# Rewritten only when it changed, so that an unchanged toolchain rebuilds nothing.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
