# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE): the NSIS installer packs only the
# component "windows", the zip also "simulator" (tevoro-update-sim.exe).
if(CPACK_GENERATOR STREQUAL "NSIS")
    set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_TEVORO_INSTALLER_PROJECT}")
endif()
