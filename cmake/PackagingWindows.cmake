# The Windows packages, made by `cpack` in the mingw build directory (tests/dialog_win32/
# package-test.sh checks them):
#   tevoro-update-<version>-win64.zip  one folder: tevoro-update.exe, tevoro-update-sim.exe,
#                                      tevoro-flash.exe, the sample scenarios, README.txt, COPYING.txt
#   tevoro-update-<version>-win64.exe  an NSIS installer of the same files but the simulated
#                                      dialog, with a Start-menu entry and an uninstaller
# Only the install components "windows" and "simulator" below are packed (the simulator in the zip
# only: cmake/PackagingWindowsPerGenerator.cmake); the other install rules describe the Linux
# layout (bin/, share/) and stay out.

install(TARGETS tevoro-update tevoro-flash RUNTIME DESTINATION . COMPONENT windows)
install(TARGETS tevoro-update-sim RUNTIME DESTINATION . COMPONENT simulator)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/scenarios/
    DESTINATION scenarios COMPONENT windows
    FILES_MATCHING PATTERN "*.json")
install(FILES ${PROJECT_SOURCE_DIR}/res/win32/README.txt DESTINATION . COMPONENT windows)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
    DESTINATION . RENAME COPYING.txt COMPONENT windows)

set(CPACK_GENERATOR "ZIP;NSIS")
# The installer is for users: the dialog on a simulated controller, which looks like the real one,
# is not among its programs. The zip, for trying and testing, has it.
set(CPACK_TEVORO_INSTALLER_PROJECT "${CMAKE_BINARY_DIR};${PROJECT_NAME};windows;/")
set(CPACK_TEVORO_SIMULATOR_PROJECT "${CMAKE_BINARY_DIR};${PROJECT_NAME};simulator;/")
set(CPACK_INSTALL_CMAKE_PROJECTS ${CPACK_TEVORO_INSTALLER_PROJECT} ${CPACK_TEVORO_SIMULATOR_PROJECT})
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/PackagingWindowsPerGenerator.cmake")
set(CPACK_PACKAGE_NAME "tevoro-update")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Tevoro Update developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updater for the Tevoro USB game controller")
set(CPACK_PACKAGE_FILE_NAME "tevoro-update-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Tevoro Update")
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_CURRENT_LIST_DIR}/debian/copyright")
set(CPACK_STRIP_FILES ON)

# The installer: per machine, into Program Files (the 64-bit folder), a Start-menu entry for the
# dialog (and the uninstaller's), the program's icon for the installer and Apps & features. The
# uninstaller also removes the log the programs write beside themselves (1.txt; an administrator's
# runs can write there) and nothing else the installer did not put there.
set(CPACK_NSIS_PACKAGE_NAME "Tevoro Update")
set(CPACK_NSIS_DISPLAY_NAME "Tevoro Update ${PROJECT_VERSION}")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY ".")
set(CPACK_PACKAGE_EXECUTABLES "tevoro-update" "Tevoro Update")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Tevoro Update")
# CPack writes the value into its configuration file as it is and reads it back: a backslash is
# written as four here, and NSIS gets 'single' quotes. The installer's own key under the vendor's
# is deleted here already (the uninstaller reads nothing from it), so that the vendor's key, then
# empty, goes too.
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS
    "Delete '$INSTDIR\\\\1.txt'"
    "DeleteRegKey SHCTX 'Software\\\\${CPACK_PACKAGE_VENDOR}\\\\${CPACK_PACKAGE_INSTALL_REGISTRY_KEY}'"
    "DeleteRegKey /ifempty SHCTX 'Software\\\\${CPACK_PACKAGE_VENDOR}'")
string(REPLACE ";" "\n" CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "${CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS}")
set(CPACK_NSIS_MUI_ICON "${TEVORO_WIN32_RES_DIR}/tevoro-update.ico")
set(CPACK_NSIS_MUI_UNIICON "${TEVORO_WIN32_RES_DIR}/tevoro-update.ico")
set(CPACK_NSIS_INSTALLED_ICON_NAME "tevoro-update.exe")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# A 64-bit installer for the 64-bit programs: its registry entries are in the 64-bit view, and
# wine64 alone runs it.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_NSIS_URL_INFO_ABOUT "https://tevoro-update.org/")
set(CPACK_NSIS_CONTACT "maintainers@tevoro-update.org")
include(CPack)
