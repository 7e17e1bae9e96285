# Installation and the Debian packages, by component:
#   cli  orvistarctl, its manual, shell completion, the route protocol names
#        and the shared record's folder (package orvistar-cli);
#   gui  the desktop program, its manual, desktop entry, AppStream metadata
#        and icons (package orvistar, which depends on orvistar-cli).
# cpack -G DEB in the build directory makes one package per component; a
# build with -DORV_BUILD_GUI=OFF makes orvistar-cli alone.
include(GNUInstallDirs)

# Manual pages from their scdoc sources, compressed as Debian installs them.
find_program(SCDOC scdoc)
find_program(GZIP gzip REQUIRED)
function(orv_manual name component)
  if(NOT SCDOC)
    message(WARNING "scdoc not found: the manual ${name}(1) is not built")
    return()
  endif()
  set(src ${CMAKE_SOURCE_DIR}/docs/man/${name}.1.scd)
  set(out ${CMAKE_BINARY_DIR}/man/${name}.1)
  add_custom_command(OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${SCDOC} < ${src} > ${out}
    COMMAND ${GZIP} -9nf ${out}
    DEPENDS ${src} VERBATIM)
  add_custom_target(man_${name} ALL DEPENDS ${out}.gz)
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

# The changelog and copyright of a package (a native one: the version has no
# Debian revision).
function(orv_package_docs package component)
  set(dir ${CMAKE_BINARY_DIR}/packaging/${package})
  configure_file(${CMAKE_SOURCE_DIR}/resources/packaging/changelog ${dir}/changelog @ONLY)
  add_custom_command(OUTPUT ${dir}/changelog.gz
    COMMAND ${GZIP} -9nf -k ${dir}/changelog
    DEPENDS ${dir}/changelog VERBATIM)
  add_custom_target(docs_${package} ALL DEPENDS ${dir}/changelog.gz)
  install(FILES ${dir}/changelog.gz ${CMAKE_SOURCE_DIR}/resources/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()
set(VERSION ${PROJECT_VERSION})

# ---- orvistar-cli ----
install(TARGETS orvistarctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
orv_manual(orvistarctl cli)
install(FILES resources/completion/orvistarctl.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME orvistarctl COMPONENT cli)
install(FILES resources/completion/_orvistarctl DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
        COMPONENT cli)
# Names for the two route protocols, so that `ip route` prints them.
# (/etc whatever the prefix: that is where ip reads them.)
install(FILES resources/packaging/orvistar.rt_protos.conf DESTINATION /etc/iproute2/rt_protos.d
        RENAME orvistar.conf COMPONENT cli)
# The shared record of device entries: its folder at boot and its group.
install(FILES resources/tmpfiles/orvistar.conf DESTINATION lib/tmpfiles.d COMPONENT cli)
install(FILES resources/tmpfiles/orvistar-sysusers.conf DESTINATION lib/sysusers.d RENAME orvistar.conf
        COMPONENT cli)
orv_package_docs(orvistar-cli cli)

# ---- orvistar (the window) ----
if(ORV_BUILD_GUI)
  # The program with its banner in lib/orvistar (it finds "image/bar.jpg"
  # beside itself) and a link in bin.
  set(ORV_PKGLIBDIR ${CMAKE_INSTALL_LIBDIR}/orvistar)
  install(TARGETS orvistar RUNTIME DESTINATION ${ORV_PKGLIBDIR} COMPONENT gui)
  install(FILES resources/image/bar.jpg DESTINATION ${ORV_PKGLIBDIR}/image COMPONENT gui)
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(CREATE_LINK \"../${ORV_PKGLIBDIR}/orvistar\"
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvistar\" SYMBOLIC)" COMPONENT gui)
  orv_manual(orvistar gui)
  foreach(size 16 24 32 48 64 128 256)
    install(FILES resources/icons/orvistar-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME orvistar.png COMPONENT gui)
  endforeach()
  install(FILES resources/icons/orvistar.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          COMPONENT gui)
  install(FILES resources/org.orvistar.Orvistar.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT gui)
  install(FILES resources/org.orvistar.Orvistar.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
          COMPONENT gui)
  orv_package_docs(orvistar gui)
endif()

set(CPACK_PACKAGE_NAME orvistar)
set(CPACK_PACKAGE_VENDOR "Orvistar")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orvistar maintainers <maintainers@orvistar.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "administration of K7710 and Tramix 4410 RTUs")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://orvistar.org/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_CLI_PACKAGE_NAME orvistar-cli)
# The route protocol names are the administrator's to change.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/cli-control/conffiles "/etc/iproute2/rt_protos.d/orvistar.conf\n")
set(CPACK_DEBIAN_CLI_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/cli-control/conffiles)
set(CPACK_DEBIAN_CLI_DESCRIPTION "administration of K7710 and Tramix 4410 RTUs (command line)
 orvistarctl finds the K7710 wireless RTUs and Tramix 4410 RTU controllers
 on the local network and runs maintenance on them: firmware upgrade,
 configuration export and import, address change, restart and reset,
 several devices at once. Devices on a foreign subnet are reached through
 host routes it adds and removes. It needs neither Qt nor X.")
set(CPACK_DEBIAN_GUI_PACKAGE_NAME orvistar)
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "orvistar-cli (= ${PROJECT_VERSION})")
# The device console runs a terminal with a telnet client.
set(CPACK_DEBIAN_GUI_PACKAGE_RECOMMENDS "xterm, inetutils-telnet | telnet")
set(CPACK_DEBIAN_GUI_DESCRIPTION "administration of K7710 and Tramix 4410 RTUs (desktop program)
 Orvistar finds the K7710 wireless RTUs and Tramix 4410 RTU controllers on
 the local network, shows them in a tree and a sortable list, opens a telnet
 console per device, and runs maintenance over the selected devices:
 firmware upgrade, configuration export and import, address change, restart
 and reset.")
if(ORV_BUILD_GUI)
  set(CPACK_COMPONENTS_ALL cli gui)
else()
  set(CPACK_COMPONENTS_ALL cli)
endif()
include(CPack)
