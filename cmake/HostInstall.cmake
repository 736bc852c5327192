# What the host build installs (cmake --install): the tools in bin/, and in lib/ the host twin of
# the library and the platform library that both use. Installed programs find the platform
# library relative to themselves, so that the tree works wherever it is put. The Windows build's
# install tree is that of its package (Packaging.cmake).
include(GNUInstallDirs)

set(tools regscript regsvr evtfmt)
set_target_properties(${tools} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
set_target_properties(TarvonEventLogMessages PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${tools} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tools)
install(TARGETS TarvonEventLogMessages tarvon_platform
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime)
