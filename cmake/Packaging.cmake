# The Debian package: `cpack -G DEB` in a build directory. It holds tevoro-update, tevoro-flash, the
# udev rule, the .desktop file and the icons (their install rules sit beside their targets).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tevoro-update")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tevoro")
set(CPACK_PACKAGE_CONTACT "Tevoro Update maintainers <tevoro-update@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updater for the Tevoro USB game controller")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Firmware updater for the Tevoro USB game controller\n"
    " tevoro-update is a small dialog that finds the controller (USB 1209:3208, started in\n"
    " boot mode with LB + RB held), checks a *.dat firmware image and flashes it with a\n"
    " progress bar and a block-by-block check. tevoro-flash does the same from a terminal\n"
    " and from scripts. A udev rule lets the user at the seat use the controller without root.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
# Run-time dependencies come from the binaries themselves (dpkg-shlibdeps); udev for the rule.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
# Lets a controller that is already plugged in pick up the udev rule without a reboot.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_LIST_DIR}/debian/postinst")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
