# Import libraries of the Windows build that mingw's own import libraries cannot stand in for, made
# with dlltool from the module-definition files in module/:
#   tarvon::oleaut32_ordinals  VarUI4FromStr from OLEAUT32.dll by ordinal 277 and no name. Link it
#                              in place of oleaut32: where both are linked, the first that the
#                              linker reaches resolves the symbol.
# Each is an INTERFACE library that links the archive and builds it first. Only functions that the
# system DLLs export belong here: tests/win64 checks every import against mingw's own libraries.
include_guard(GLOBAL)

if(NOT WIN32)
    return()
endif()

find_program(TARVON_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)

set(TARVON_IMPORT_LIBRARY_DIR "${PROJECT_BINARY_DIR}/imports")
file(MAKE_DIRECTORY "${TARVON_IMPORT_LIBRARY_DIR}")

# tarvon_add_import_library(NAME DEF_FILE): tarvon::NAME, linking libNAME.a made from DEF_FILE.
function(tarvon_add_import_library name def_file)
    set(archive "lib${name}.a")
    # Run in the output folder with a bare archive name: dlltool names the import descriptor's
    # symbols after the -l argument, and they should not carry a build path.
    add_custom_command(
        OUTPUT "${TARVON_IMPORT_LIBRARY_DIR}/${archive}"
        COMMAND "${TARVON_DLLTOOL}" --machine i386:x86-64 -d "${def_file}" -l "${archive}"
        WORKING_DIRECTORY "${TARVON_IMPORT_LIBRARY_DIR}"
        DEPENDS "${def_file}"
        COMMENT "Building import library ${archive}"
        VERBATIM)
    add_custom_target(tarvon_${name}_archive DEPENDS "${TARVON_IMPORT_LIBRARY_DIR}/${archive}")
    add_library(tarvon_${name} INTERFACE)
    add_library(tarvon::${name} ALIAS tarvon_${name})
    target_link_libraries(tarvon_${name} INTERFACE "${TARVON_IMPORT_LIBRARY_DIR}/${archive}")
    add_dependencies(tarvon_${name} tarvon_${name}_archive)
endfunction()

cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH tarvon_source_root)
tarvon_add_import_library(oleaut32_ordinals "${tarvon_source_root}/module/oleaut32_ordinals.def")
