# What the Windows build installs, and the ZIP package that CPack makes of it. Nothing on the host
# build, whose library is only the twin for the tests.
#
# Install tree (cmake --install, or the package):
#   README.txt                       packaging/README-installers.txt, with CR LF line ends
#   bin/TarvonEventLogMessages.dll   the library, byte for byte as built (stripped)
#   bin/TarvonEventLogMessages.dll.debug   its symbol file, component "debug" (not in the ZIP;
#                                    cmake --install --component runtime leaves it out)
# The ZIP, <binary dir>/TarvonEventLogMessages-<version>-win64.zip, holds that tree below one top
# folder of the same name without ".zip", so that it unpacks into a folder of its own.
#
# Beside it, TarvonEventLogMessages-<version>-x64.msi, the Windows Installer package
# (PackagingMsi.cmake), which needs the host build's regsvr (TARVON_HOST_REGSVR) to harvest the
# registration.
#
# Variables for the tests: TARVON_PACKAGE_FILE (the ZIP's full path), TARVON_PACKAGE_TOP_FOLDER,
# TARVON_MSI_FILE.

if(NOT WIN32)
    return()
endif()

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The library only: the import library that the linker writes beside it is of no use, since
# nothing links against a library whose exports are its two registration functions.
install(TARGETS TarvonEventLogMessages RUNTIME DESTINATION bin COMPONENT runtime)
install(FILES "$<TARGET_FILE:TarvonEventLogMessages>.debug" DESTINATION bin COMPONENT debug)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/README-installers.txt"
    DESTINATION . RENAME README.txt COMPONENT runtime)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The ZIP holds the runtime component only: the symbol file stays out.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};runtime;/")
set(CPACK_STRIP_FILES OFF)
set(CPACK_VERBATIM_VARIABLES ON)
# Entries carry one fixed time and fixed modes, so that the same files give the same ZIP in every
# time zone and under any umask (see the script).
list(APPEND CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PackagingFixedEntries.cmake")
set(CPACK_TARVON_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_TARVON_PYTHON "${TARVON_PYTHON}")

# The MSI, made after the ZIP.
set(TARVON_HOST_REGSVR "${PROJECT_SOURCE_DIR}/build/host/bin/regsvr" CACHE FILEPATH
    "The host build's regsvr, which harvests the registration for the MSI")
find_program(TARVON_WIXL wixl)
find_program(TARVON_MSIBUILD msibuild)
find_program(TARVON_MSIINFO msiinfo)
list(APPEND CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PackagingMsi.cmake")
set(CPACK_TARVON_REGSVR "${TARVON_HOST_REGSVR}")
set(CPACK_TARVON_WIXL "${TARVON_WIXL}")
set(CPACK_TARVON_MSIBUILD "${TARVON_MSIBUILD}")
set(CPACK_TARVON_MSIINFO "${TARVON_MSIINFO}")
set(CPACK_TARVON_LIBRARY "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/TarvonEventLogMessages.dll")

# Before include(CPack), which leaves CPACK_PACKAGE_FILE_NAME set to the source package's name.
set(TARVON_PACKAGE_TOP_FOLDER "${CPACK_PACKAGE_FILE_NAME}")
set(TARVON_PACKAGE_FILE "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip")
set(TARVON_MSI_FILE "${CPACK_PACKAGE_DIRECTORY}/${PROJECT_NAME}-${PROJECT_VERSION}-x64.msi")
include(CPack)
