# Run by CPack (CPACK_POST_BUILD_SCRIPTS) after the ZIP: makes the Windows Installer package
# TarvonEventLogMessages-<version>-x64.msi beside it with wixl, from packaging/
# TarvonEventLogMessages.wxs and the fragment that the host's regsvr harvests from the library as
# built: "regsvr --plan --format wix", run through the Windows-image runner with the library
# presented at its installed path, against packaging/windows-x64-base.reg. The package writes the
# registration through its Registry table; nothing registers itself.
#
# wixl leaves the File table's version empty, so msibuild writes the library's version and
# language there (the file is versioned, so it has no MsiFileHash row). wixl gives every build a
# new package code and the summary the time of the build, also with SOURCE_DATE_EPOCH set: the
# summary is exported, given a package code derived from what went into the package and the
# build's one time (SourceDateEpoch.cmake), and imported again. The cabinet holds the library
# with that time too. So the same inputs give the same bytes.
set(source "${CPACK_TARVON_SOURCE_DIR}")
set(version "${CPACK_PACKAGE_VERSION}")
set(library "${CPACK_TARVON_LIBRARY}")
set(work "${CPACK_TOPLEVEL_DIRECTORY}/msi")
set(msi "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_NAME}-${version}-x64.msi")

foreach(tool IN ITEMS CPACK_TARVON_REGSVR CPACK_TARVON_WIXL CPACK_TARVON_MSIBUILD
        CPACK_TARVON_MSIINFO)
    if(NOT EXISTS "${${tool}}")
        message(FATAL_ERROR "The MSI package needs ${${tool}}: build the host preset first "
            "(regsvr), and install wixl and msitools (scripts/bootstrap).")
    endif()
endforeach()

file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
# The plan saves nothing; a copy keeps even a lock file out of the source tree.
file(COPY_FILE "${source}/packaging/windows-x64-base.reg" "${work}/base.reg")
execute_process(
    COMMAND "${CPACK_TARVON_REGSVR}" --plan --format wix --output "${work}/registration.wxs"
        --hive "${work}/base.reg" --as "C:\\Program Files\\Tarvon\\TarvonEventLogMessages.dll"
        "${library}"
    COMMAND_ERROR_IS_FATAL ANY)

# Name-based codes: the product code follows the version, the package code what is packaged.
set(namespace 7c0f4d1e-5a8b-4f62-9e3d-2b6a1c8f0e94)
string(UUID product_code NAMESPACE ${namespace} NAME "product ${version}" TYPE SHA1 UPPER)
file(SHA256 "${library}" library_hash)
file(SHA256 "${source}/packaging/TarvonEventLogMessages.wxs" product_hash)
file(SHA256 "${work}/registration.wxs" fragment_hash)
string(UUID package_code NAMESPACE ${namespace}
    NAME "package ${version} ${library_hash} ${product_hash} ${fragment_hash}" TYPE SHA1 UPPER)

# wixl finds a source file only by a relative path: the library is packed from a copy in work,
# which gets the one time of the build (SourceDateEpoch.cmake), since the cabinet keeps it.
include("${CMAKE_CURRENT_LIST_DIR}/SourceDateEpoch.cmake")
tarvon_source_date_epoch(epoch "${source}")
file(COPY_FILE "${library}" "${work}/TarvonEventLogMessages.dll")
execute_process(COMMAND touch -d "@${epoch}" "${work}/TarvonEventLogMessages.dll"
    COMMAND_ERROR_IS_FATAL ANY)
# The cabinet keeps a file's time as local time: wixl runs in UTC, so that the time zone of the
# build does not reach it.
execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC "${CPACK_TARVON_WIXL}" -a x64 -D "Version=${version}" -D "ProductCode={${product_code}}"
        -D "Library=TarvonEventLogMessages.dll" -o package.msi
        "${source}/packaging/TarvonEventLogMessages.wxs" registration.wxs
    WORKING_DIRECTORY "${work}"
    COMMAND_ERROR_IS_FATAL ANY)
# The summary with the package code and the build's one time in place of wixl's, imported back.
execute_process(
    COMMAND "${CPACK_TARVON_MSIINFO}" export package.msi _SummaryInformation
    WORKING_DIRECTORY "${work}"
    OUTPUT_VARIABLE summary
    COMMAND_ERROR_IS_FATAL ANY)
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP when "%Y/%m/%d %H:%M:%S" UTC)
string(REGEX REPLACE "\n9\t[^\r\n]*" "\n9\t{${package_code}}" summary "${summary}")
string(REGEX REPLACE "\n(1[23])\t[^\r\n]*" "\n\\1\t${when}" summary "${summary}")
file(WRITE "${work}/_SummaryInformation.idt" "${summary}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC "${CPACK_TARVON_MSIBUILD}" package.msi
        -q "UPDATE `File` SET `Version` = '${version}', `Language` = '1033' WHERE `File` = 'TarvonEventLogMessages.dll'"
        -q "DELETE FROM `MsiFileHash` WHERE `File_` = 'TarvonEventLogMessages.dll'"
        -i _SummaryInformation.idt
    WORKING_DIRECTORY "${work}"
    COMMAND_ERROR_IS_FATAL ANY)
file(RENAME "${work}/package.msi" "${msi}")
message(STATUS "CPack: - package: ${msi} generated.")
