# The Debian package: `cpack -G DEB` in a build directory. It holds tevoro-update, tevoro-update-sim,
# tevoro-flash, the udev rule, the .desktop file and the icons (their install rules sit beside their
# targets), and the files Debian asks of a package: copyright, changelog, manual pages, AppStream
# metadata (cmake/PackageFiles.cmake). `bash scripts/package-test.sh` lints, installs and removes it.
include(${CMAKE_CURRENT_LIST_DIR}/PackageFiles.cmake)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tevoro-update")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Tevoro Update developers")
set(CPACK_PACKAGE_CONTACT "Tevoro Update developers <maintainers@tevoro-update.org>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://tevoro-update.org/")
# The synopsis; CPack puts it on the Description line and the text below on the lines after it
# (one string: each line gets its leading space from CPack, lines of at most 79 characters).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for the Tevoro USB game controller")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
tevoro-update is a small dialog that re-flashes the Tevoro game controller
(USB 1209:3208, started in boot mode with LB + RB held) from a *.dat firmware
image: it checks the image, erases the flash, writes the new firmware with a
progress bar, checks every 4 KiB block and restarts the controller. Every
update writes a log.

tevoro-flash runs the same update from a terminal or a script, with exit codes
and JSON output; tevoro-update-sim is the dialog on a simulated controller. A
udev rule lets the user at the seat use the controller without root.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
# Run-time dependencies come from the binaries themselves (dpkg-shlibdeps); udev for the rule.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's own Chinese texts (file dialog, standard buttons) for the Chinese UI: a data package, so
# dpkg-shlibdeps cannot see it; CPack adds the shared-library dependencies it finds after it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
# postinst lets a controller that is already plugged in pick up the udev rule without a reboot;
# postrm drops the rule from the running udev once the package has removed it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/debian/postinst;${CMAKE_CURRENT_LIST_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
