# The Windows packages, made by `cpack` in the mingw build directory (scripts/test.sh checks them):
#   tevoro-update-<version>-win64.zip  one folder: tevoro-update.exe, tevoro-update-sim.exe,
#                                      tevoro-flash.exe, the sample scenarios, README.txt, COPYING.txt
#   tevoro-update-<version>-win64.exe  an NSIS installer of the same files, with Start-menu
#                                      entries and an uninstaller
# Only the install component "windows" below is packed; the other install rules describe the
# Linux layout (bin/, share/) and stay out.

install(TARGETS tevoro-update tevoro-update-sim tevoro-flash
    RUNTIME DESTINATION . COMPONENT windows)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/scenarios/
    DESTINATION scenarios COMPONENT windows
    FILES_MATCHING PATTERN "*.json")
install(FILES ${PROJECT_SOURCE_DIR}/res/win32/README.txt DESTINATION . COMPONENT windows)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
    DESTINATION . RENAME COPYING.txt COMPONENT windows)

set(CPACK_GENERATOR "ZIP;NSIS")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};windows;/")
set(CPACK_PACKAGE_NAME "tevoro-update")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Tevoro Update developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updater for the Tevoro USB game controller")
set(CPACK_PACKAGE_FILE_NAME "tevoro-update-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Tevoro Update")
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_CURRENT_LIST_DIR}/debian/copyright")
set(CPACK_STRIP_FILES ON)

# The installer: per machine, into Program Files (the 64-bit folder), Start-menu entries for the
# dialog and the simulated dialog, the program's icon for the installer and Apps & features.
set(CPACK_NSIS_PACKAGE_NAME "Tevoro Update")
set(CPACK_NSIS_DISPLAY_NAME "Tevoro Update ${PROJECT_VERSION}")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY ".")
set(CPACK_PACKAGE_EXECUTABLES
    "tevoro-update" "Tevoro Update"
    "tevoro-update-sim" "Tevoro Update (simulated controller)")
set(CPACK_NSIS_MUI_ICON "${TEVORO_WIN32_RES_DIR}/tevoro-update.ico")
set(CPACK_NSIS_MUI_UNIICON "${TEVORO_WIN32_RES_DIR}/tevoro-update.ico")
set(CPACK_NSIS_INSTALLED_ICON_NAME "tevoro-update.exe")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_NSIS_URL_INFO_ABOUT "https://tevoro-update.org/")
set(CPACK_NSIS_CONTACT "maintainers@tevoro-update.org")
include(CPack)
