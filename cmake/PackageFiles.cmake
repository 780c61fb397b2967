# What Debian asks of the package beside the programs: the copyright file, the changelog, manual
# pages (gzip -9n), the lintian overrides and the AppStream metadata. Included from Packaging.cmake,
# after the program targets exist.
set(TEVORO_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(TEVORO_PKG_DIR ${CMAKE_BINARY_DIR}/package-files)
set(TEVORO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tevoro-update)
find_program(GZIP_EXECUTABLE gzip)
find_program(HELP2MAN_EXECUTABLE help2man)
find_program(DPKG_PARSECHANGELOG_EXECUTABLE dpkg-parsechangelog)

# Files compressed at build time, as Debian wants them: best compression, no name or time stamp.
set(TEVORO_PKG_GZ_FILES "")
function(tevoro_gzip input output)
    add_custom_command(OUTPUT ${output}
        COMMAND ${GZIP_EXECUTABLE} -9n -c ${input} > ${output}
        DEPENDS ${input}
        COMMENT "gzip -9n ${output}")
    set(TEVORO_PKG_GZ_FILES ${TEVORO_PKG_GZ_FILES} ${output} PARENT_SCOPE)
endfunction()

# The package's own files go only where it can be built: a Linux host with gzip.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR CMAKE_CROSSCOMPILING OR NOT GZIP_EXECUTABLE)
    return()
endif()
file(MAKE_DIRECTORY ${TEVORO_PKG_DIR})

# The version has no Debian revision, so this is a native package: its changelog is changelog.gz.
tevoro_gzip(${TEVORO_DEBIAN_DIR}/changelog ${TEVORO_PKG_DIR}/changelog.gz)
install(FILES ${TEVORO_PKG_DIR}/changelog.gz ${TEVORO_DEBIAN_DIR}/copyright
    DESTINATION ${TEVORO_DOC_DIR})
# lintian overrides, one line of reason above each, only if there is any: today lintian reports no
# error and no warning on the package, so there is none.
if(EXISTS ${TEVORO_DEBIAN_DIR}/tevoro-update.lintian-overrides)
    install(FILES ${TEVORO_DEBIAN_DIR}/tevoro-update.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tevoro-update)
endif()

# Manual pages. The dialogs' are written by hand (res/man); tevoro-flash's is made from its own
# --help-all and --version by help2man, so it always lists the options the program takes.
foreach(program tevoro-update tevoro-update-sim)
    if(TARGET ${program})
        tevoro_gzip(${PROJECT_SOURCE_DIR}/res/man/${program}.1 ${TEVORO_PKG_DIR}/${program}.1.gz)
        install(FILES ${TEVORO_PKG_DIR}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
endforeach()
if(TARGET tevoro-flash)
    if(HELP2MAN_EXECUTABLE)
        # The page's date is the release's (the changelog's), so a rebuild gives the same page.
        set(epoch_env "")
        if(DPKG_PARSECHANGELOG_EXECUTABLE)
            execute_process(
                COMMAND ${DPKG_PARSECHANGELOG_EXECUTABLE} -l ${TEVORO_DEBIAN_DIR}/changelog
                        -S Timestamp
                OUTPUT_VARIABLE release_epoch OUTPUT_STRIP_TRAILING_WHITESPACE)
            if(release_epoch MATCHES "^[0-9]+$")
                set(epoch_env SOURCE_DATE_EPOCH=${release_epoch})
            endif()
        endif()
        # help2man runs tevoro-flash through a wrapper that lays out the commands' help for it.
        set(TEVORO_FLASH $<TARGET_FILE:tevoro-flash>)
        configure_file(${CMAKE_CURRENT_LIST_DIR}/tevoro-flash-help.sh.in
            ${TEVORO_PKG_DIR}/tevoro-flash-help.sh.gen @ONLY)
        file(GENERATE OUTPUT ${TEVORO_PKG_DIR}/help2man/tevoro-flash
            INPUT ${TEVORO_PKG_DIR}/tevoro-flash-help.sh.gen
            FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                             WORLD_READ WORLD_EXECUTE)
        set(include_file ${PROJECT_SOURCE_DIR}/res/man/tevoro-flash.h2m)
        add_custom_command(OUTPUT ${TEVORO_PKG_DIR}/tevoro-flash.1
            COMMAND ${CMAKE_COMMAND} -E env ${epoch_env} LC_ALL=C.UTF-8 TERM=dumb
                    ${HELP2MAN_EXECUTABLE} --no-info --help-option=--help-all
                    --name "flash the firmware of the Tevoro USB game controller"
                    --section 1 --source "Tevoro Update ${PROJECT_VERSION}"
                    --include ${include_file}
                    --output ${TEVORO_PKG_DIR}/tevoro-flash.1
                    ${TEVORO_PKG_DIR}/help2man/tevoro-flash
            DEPENDS tevoro-flash ${include_file} ${TEVORO_PKG_DIR}/help2man/tevoro-flash
            COMMENT "help2man tevoro-flash.1"
            VERBATIM)
        tevoro_gzip(${TEVORO_PKG_DIR}/tevoro-flash.1 ${TEVORO_PKG_DIR}/tevoro-flash.1.gz)
        install(FILES ${TEVORO_PKG_DIR}/tevoro-flash.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    else()
        message(WARNING "help2man not found: no manual page for tevoro-flash "
                        "(bash scripts/setup.sh installs it)")
    endif()
endif()

# AppStream metadata, for software centres; its id names the .desktop file it launches.
if(TARGET tevoro-update)
    install(FILES ${PROJECT_SOURCE_DIR}/res/org.tevoro_update.TevoroUpdate.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

add_custom_target(tevoro_package_files ALL DEPENDS ${TEVORO_PKG_GZ_FILES})
