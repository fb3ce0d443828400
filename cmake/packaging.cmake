# Debian packages, built by CPack from this build folder's own objects
# (./kivo.sh package; scripts/check-packages.sh checks them):
#   kivo         the device program (started by a launcher that gives each user a working
#                folder under their home), kivo-cli, desktop entry, icon, manual pages
#   kivo-server  the sync server as a systemd service running as its own system user
set(KIVO_PACKAGE_MAINTAINER "kivo developers <${KIVO_SUPPORT_EMAIL}>")
set(pkgsrc ${CMAKE_SOURCE_DIR}/packaging)
set(pkgout ${CMAKE_BINARY_DIR}/packaging)

# Packages install what the build made; they never build the tests first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Debian wants manual pages and changelogs compressed with gzip -9n (no name, no time).
set(KIVO_PACKAGE_GZIPPED)
function(kivo_package_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${input} > ${output}
    DEPENDS ${input} VERBATIM)
  list(APPEND KIVO_PACKAGE_GZIPPED ${output})
  set(KIVO_PACKAGE_GZIPPED ${KIVO_PACKAGE_GZIPPED} PARENT_SCOPE)
endfunction()

configure_file(${pkgsrc}/changelog.in ${pkgout}/changelog @ONLY)
configure_file(${pkgsrc}/copyright ${pkgout}/copyright @ONLY)
kivo_package_gzip(${pkgout}/changelog ${pkgout}/changelog.gz)
foreach(page kivo/kivo.1 kivo/kivo-cli.1 kivo-server/kivo-server.1)
  get_filename_component(name ${page} NAME)
  configure_file(${pkgsrc}/${page} ${pkgout}/${name} @ONLY)
  kivo_package_gzip(${pkgout}/${name} ${pkgout}/${name}.gz)
endforeach()
add_custom_target(kivo_package_files ALL DEPENDS ${KIVO_PACKAGE_GZIPPED})

# The application icon is the drop of the program's logo, without the word beside it,
# on a square canvas.
set(logo ${CMAKE_SOURCE_DIR}/resources/icons/logo.svg)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${logo})
file(READ ${logo} icon)
string(REGEX REPLACE "<text[^<]*</text>" "" icon "${icon}")
string(REPLACE "viewBox=\"0 0 160 48\"" "viewBox=\"0 0 48 48\"" icon "${icon}")
if(icon MATCHES "<text" OR NOT icon MATCHES "viewBox=\"0 0 48 48\"")
  message(FATAL_ERROR "${logo} changed its layout: adapt the icon made from it in ${CMAKE_CURRENT_LIST_FILE}")
endif()
file(WRITE ${pkgout}/kivo.svg "${icon}")

set(doc share/doc)
set(script_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# What the packages hold, built without the rest: ./kivo.sh package builds this
# target, then runs cpack.
add_custom_target(kivo_packaged)

# kivo
add_dependencies(kivo_packaged kivo kivo-cli kivo_package_files)
install(TARGETS kivo RUNTIME DESTINATION lib/kivo COMPONENT kivo)
install(PROGRAMS ${pkgsrc}/kivo/kivo-launcher.sh DESTINATION bin RENAME kivo COMPONENT kivo)
install(TARGETS kivo-cli RUNTIME DESTINATION bin COMPONENT kivo)
install(FILES ${pkgsrc}/kivo/kivo.desktop DESTINATION share/applications COMPONENT kivo)
install(FILES ${pkgout}/kivo.svg DESTINATION share/icons/hicolor/scalable/apps COMPONENT kivo)
install(FILES ${pkgout}/kivo.1.gz ${pkgout}/kivo-cli.1.gz DESTINATION share/man/man1 COMPONENT kivo)
install(FILES ${pkgout}/copyright ${pkgout}/changelog.gz DESTINATION ${doc}/kivo COMPONENT kivo)
set(KIVO_PACKAGE_COMPONENTS kivo)

# kivo-server (once the program exists in this tree)
if(TARGET kivo-server)
  add_dependencies(kivo_packaged kivo-server)
  install(TARGETS kivo-server RUNTIME DESTINATION bin COMPONENT kivo-server)
  install(FILES ${pkgsrc}/kivo-server/kivo-server.service DESTINATION /lib/systemd/system COMPONENT kivo-server)
  # Readable by the service's group only (postinst sets the group): it may hold the
  # database password.
  install(FILES ${pkgsrc}/kivo-server/kivo-server.conf DESTINATION /etc/kivo-server
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT kivo-server)
  install(FILES ${pkgout}/kivo-server.1.gz DESTINATION share/man/man1 COMPONENT kivo-server)
  install(FILES ${pkgsrc}/kivo-server/lintian-overrides DESTINATION share/lintian/overrides
    RENAME kivo-server COMPONENT kivo-server)
  install(FILES ${pkgout}/copyright ${pkgout}/changelog.gz DESTINATION ${doc}/kivo-server COMPONENT kivo-server)
  # The web pages and the chart library they load (web/vendor/, copied from
  # node_modules by scripts/web-vendor.sh before packaging); kivo-server finds them
  # beside its binary.
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/ DESTINATION share/kivo-server/web COMPONENT kivo-server
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND KIVO_PACKAGE_COMPONENTS kivo-server)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "kivo developers")
set(CPACK_PACKAGE_CONTACT ${KIVO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL ${KIVO_PACKAGE_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
# /etc and /lib/systemd lie outside the /usr prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${script_permissions})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KIVO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE kivo)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KIVO_URL_HOME})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_KIVO_PACKAGE_NAME kivo)
set(CPACK_DEBIAN_KIVO_PACKAGE_SECTION science)
# Loaded at run time, so shlibdeps cannot see them: the certificate store for HTTPS,
# a font for the windows, the opener of the summary page and of web addresses.
set(CPACK_DEBIAN_KIVO_PACKAGE_RECOMMENDS "ca-certificates, fonts-dejavu-core, xdg-utils")
set(CPACK_COMPONENT_KIVO_DESCRIPTION "hand hygiene auditing on tablets and laptops
kivo records hand hygiene audits: for each observed health care
professional which hand hygiene moments occurred and whether hands were
rubbed, washed or not cleaned, with compliance per moment, per professional
type and in total. Audits are kept as local files under each user's home
and synchronised with kivo-server.

This package holds the desktop program and kivo-cli, its command-line
companion.")

set(CPACK_DEBIAN_KIVO-SERVER_PACKAGE_NAME kivo-server)
set(CPACK_DEBIAN_KIVO-SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_KIVO-SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_KIVO-SERVER_PACKAGE_RECOMMENDS "ca-certificates")
# chromium prints kivo-server report unit's page to PDF
set(CPACK_DEBIAN_KIVO-SERVER_PACKAGE_SUGGESTS "postgresql, postgresql-client, chromium")
set(CPACK_DEBIAN_KIVO-SERVER_PACKAGE_CONTROL_EXTRA
  ${pkgsrc}/kivo-server/conffiles ${pkgsrc}/kivo-server/postinst
  ${pkgsrc}/kivo-server/prerm ${pkgsrc}/kivo-server/postrm)
set(CPACK_COMPONENT_KIVO-SERVER_DESCRIPTION "sync server for kivo hand hygiene audit devices
kivo-server receives the audits kivo devices push, keeps them in a
database (SQLite, or PostgreSQL for several servers sharing one store),
serves the reference data the devices pull and records the state they
report.

The package runs it as the systemd service kivo-server under its own
system user, with its data in /var/lib/kivo-server and its settings in
/etc/kivo-server.")

include(CPack)
