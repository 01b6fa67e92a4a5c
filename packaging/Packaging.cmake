# What an installation holds besides the three programs (which their own folders install),
# and the Debian packages built from it with CPack, one for each kind of machine:
#
#   kestrin-hklm      hklm, its man page and completion; the settings store's root folder
#   kestrin-importer  Kestrin_SS, kestrin-sqlite-setup, the service and timer, the journal
#                     catalogue, events.txt, KestrinImport.reg; the kestrin account and
#                     /var/lib/kestrin (servers: no GUI library)
#   vardex-loader     Vardex_Loader, its desktop entry, Trellium.reg, the update service and
#                     its socket; the Publisher key, the vardex account owning AppDir and
#                     the state key (desktops: GTK 3)
#
#   <prefix>/lib/systemd/system/kestrin-import.service, kestrin-import.timer
#   <prefix>/lib/systemd/system/vardex-update.service, vardex-update.socket
#   <prefix>/lib/systemd/catalog/kestrin.catalog
#   <prefix>/share/man/man1/Vardex_Loader.1.gz, man8/{Kestrin_SS,hklm,kestrin-sqlite-setup}.8.gz
#   <prefix>/share/bash-completion/completions/{hklm,Kestrin_SS,Vardex_Loader}
#   <prefix>/share/applications/vardex-loader.desktop
#   <prefix>/share/doc/kestrin/events.txt            every report of the importer
#   <prefix>/share/doc/kestrin/examples/*.reg        settings templates for hklm import
#   <prefix>/share/doc/<package>/copyright, changelog.Debian.gz
#
#   cpack -G DEB --config <build>/CPackConfig.cmake  ->  <package>_<version>-1_<arch>.deb
set(KESTRIN_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KESTRIN_DOC_DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrin)

# The table of reports, generated from the importer's message table.
add_executable(kestrin_event_table ${KESTRIN_PACKAGING_DIR}/EventTable.cpp)
target_link_libraries(kestrin_event_table PRIVATE kestrin_importer_reports kestrin_launcher_events)
# kestrin_event_table_output(FILE OPTION COMMENT): FILE written by kestrin_event_table OPTION.
function(kestrin_event_table_output file option comment)
  add_custom_command(
    OUTPUT ${file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
    COMMAND kestrin_event_table ${option} ${file}
    DEPENDS kestrin_event_table
    COMMENT "${comment}"
    VERBATIM)
endfunction()
set(KESTRIN_EVENTS_TXT ${PROJECT_BINARY_DIR}/packaging/events.txt)
kestrin_event_table_output(${KESTRIN_EVENTS_TXT} --text "Writing the table of reports")
# The journal catalogue, from the same table: journalctl -x explains every record by it.
set(KESTRIN_CATALOG ${PROJECT_BINARY_DIR}/packaging/kestrin.catalog)
kestrin_event_table_output(${KESTRIN_CATALOG} --catalog "Writing the journal catalogue")
add_custom_target(kestrin_events_txt ALL DEPENDS ${KESTRIN_EVENTS_TXT} ${KESTRIN_CATALOG})
install(FILES ${KESTRIN_EVENTS_TXT} DESTINATION ${KESTRIN_DOC_DESTINATION} COMPONENT importer)
install(FILES ${KESTRIN_CATALOG} DESTINATION lib/systemd/catalog COMPONENT importer)

install(FILES ${KESTRIN_PACKAGING_DIR}/examples/KestrinImport.reg
        DESTINATION ${KESTRIN_DOC_DESTINATION}/examples COMPONENT importer)
install(FILES ${KESTRIN_PACKAGING_DIR}/examples/Trellium.reg
        DESTINATION ${KESTRIN_DOC_DESTINATION}/examples COMPONENT launcher)

# Man pages, compressed as Debian installs them.
set(KESTRIN_MAN_PAGES
  "Vardex_Loader.1 man1 launcher"
  "Kestrin_SS.8 man8 importer"
  "kestrin-sqlite-setup.8 man8 importer"
  "hklm.8 man8 hklm")
set(KESTRIN_MAN_OUTPUTS)
foreach(page_spec ${KESTRIN_MAN_PAGES})
  separate_arguments(page_spec)
  list(GET page_spec 0 page)
  list(GET page_spec 1 section)
  list(GET page_spec 2 component)
  set(page_gz ${PROJECT_BINARY_DIR}/packaging/man/${page}.gz)
  add_custom_command(
    OUTPUT ${page_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging/man
    COMMAND sh -c "gzip -9n < '${KESTRIN_PACKAGING_DIR}/man/${page}' > '${page_gz}'"
    DEPENDS ${KESTRIN_PACKAGING_DIR}/man/${page}
    VERBATIM)
  list(APPEND KESTRIN_MAN_OUTPUTS ${page_gz})
  install(FILES ${page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/${section} COMPONENT ${component})
endforeach()
add_custom_target(kestrin_man_pages ALL DEPENDS ${KESTRIN_MAN_OUTPUTS})

# Bash completion, where bash-completion looks for it.
foreach(program hklm Kestrin_SS Vardex_Loader)
  configure_file(${KESTRIN_PACKAGING_DIR}/completion/${program}
                 ${PROJECT_BINARY_DIR}/packaging/completion/${program} @ONLY)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/packaging/completion/hklm
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT hklm)
install(FILES ${PROJECT_BINARY_DIR}/packaging/completion/Kestrin_SS
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT importer)
install(FILES ${PROJECT_BINARY_DIR}/packaging/completion/Vardex_Loader
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT launcher)

install(FILES ${KESTRIN_PACKAGING_DIR}/vardex-loader.desktop
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications COMPONENT launcher)

# The service names the importer by its installed path, which is known only at install time
# (a package installs below /usr whatever prefix the build was configured with).
install(FILES ${KESTRIN_PACKAGING_DIR}/systemd/kestrin-import.timer
        DESTINATION lib/systemd/system COMPONENT importer)
install(CODE "
  set(KESTRIN_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  message(STATUS \"Installing: \${unit_dir}/kestrin-import.service\")
  configure_file(\"${KESTRIN_PACKAGING_DIR}/systemd/kestrin-import.service.in\"
                 \"\${unit_dir}/kestrin-import.service\" @ONLY)
" COMPONENT importer)
# The launcher's update service, started by its socket, with the store's root filled in.
install(FILES ${KESTRIN_PACKAGING_DIR}/systemd/vardex-update.socket
        DESTINATION lib/systemd/system COMPONENT launcher)
install(CODE "
  set(KESTRIN_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(KESTRIN_HKLM_DEFAULT_ROOT \"${KESTRIN_HKLM_DEFAULT_ROOT}\")
  set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  message(STATUS \"Installing: \${unit_dir}/vardex-update.service\")
  configure_file(\"${KESTRIN_PACKAGING_DIR}/systemd/vardex-update.service.in\"
                 \"\${unit_dir}/vardex-update.service\" @ONLY)
" COMPONENT launcher)

# The admin's set-up command for the embedded SQLite data source.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/kestrin-sqlite-setup
        DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT importer)

# The maintainer of the packages: -DKESTRIN_MAINTAINER="Name <address>", else Debian's
# DEBFULLNAME and DEBEMAIL (as dch takes them), else the author of the checkout's last
# commit.
set(KESTRIN_MAINTAINER "" CACHE STRING "Maintainer of the Debian packages: Name <address>")
if(KESTRIN_MAINTAINER STREQUAL "")
  if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
    if(DEFINED ENV{DEBFULLNAME} AND NOT "$ENV{DEBFULLNAME}" STREQUAL "")
      set(KESTRIN_MAINTAINER_DEFAULT "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
    else()
      set(KESTRIN_MAINTAINER_DEFAULT "$ENV{DEBEMAIL}")
    endif()
  else()
    execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 "--format=%an <%ae>"
                    OUTPUT_VARIABLE KESTRIN_MAINTAINER_DEFAULT
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_result)
    if(NOT git_result EQUAL 0 OR KESTRIN_MAINTAINER_DEFAULT STREQUAL "")
      set(KESTRIN_MAINTAINER_DEFAULT "Kestrin maintainers <kestrin@halvorn.invalid>")
      message(WARNING "No package maintainer known: set -DKESTRIN_MAINTAINER=\"Name <address>\"")
    endif()
  endif()
  set(KESTRIN_MAINTAINER_EFFECTIVE "${KESTRIN_MAINTAINER_DEFAULT}")
else()
  set(KESTRIN_MAINTAINER_EFFECTIVE "${KESTRIN_MAINTAINER}")
endif()

# The Debian revision of the packages (<version>-<revision>).
set(KESTRIN_DEB_REVISION 1)
set(KESTRIN_DEB_VERSION "${PROJECT_VERSION}-${KESTRIN_DEB_REVISION}")

# Each package's copyright and changelog, and its maintainer scripts with the store's root
# filled in.
set(KESTRIN_MAINTAINER ${KESTRIN_MAINTAINER_EFFECTIVE})
configure_file(${KESTRIN_PACKAGING_DIR}/debian/copyright
               ${PROJECT_BINARY_DIR}/packaging/debian/copyright @ONLY)
configure_file(${KESTRIN_PACKAGING_DIR}/debian/changelog.in
               ${PROJECT_BINARY_DIR}/packaging/debian/changelog @ONLY)
unset(KESTRIN_MAINTAINER)
set(KESTRIN_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/packaging/debian/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${KESTRIN_CHANGELOG_GZ}
  COMMAND sh -c "gzip -9n < '${PROJECT_BINARY_DIR}/packaging/debian/changelog' > '${KESTRIN_CHANGELOG_GZ}'"
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/debian/changelog
  VERBATIM)
add_custom_target(kestrin_changelog ALL DEPENDS ${KESTRIN_CHANGELOG_GZ})

set(KESTRIN_PACKAGES "hklm kestrin-hklm" "importer kestrin-importer" "launcher vardex-loader")
foreach(package_spec ${KESTRIN_PACKAGES})
  separate_arguments(package_spec)
  list(GET package_spec 0 component)
  list(GET package_spec 1 package)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/debian/copyright ${KESTRIN_CHANGELOG_GZ}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  string(TOUPPER ${component} COMPONENT_UPPER)
  set(scripts)
  foreach(script postinst prerm postrm)
    if(EXISTS ${KESTRIN_PACKAGING_DIR}/debian/${package}.${script})
      configure_file(${KESTRIN_PACKAGING_DIR}/debian/${package}.${script}
                     ${PROJECT_BINARY_DIR}/packaging/debian/${package}/${script} @ONLY)
      list(APPEND scripts ${PROJECT_BINARY_DIR}/packaging/debian/${package}/${script})
    endif()
  endforeach()
  set(CPACK_DEBIAN_${COMPONENT_UPPER}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${COMPONENT_UPPER}_PACKAGE_CONTROL_EXTRA ${scripts})
endforeach()

# The packages are made from what the build has produced; packaging never rebuilds (so it
# is safe to run while tests use the build).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL hklm importer launcher)
set(CPACK_PACKAGE_NAME kestrin)
set(CPACK_PACKAGE_VENDOR "Halvorn")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KESTRIN_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRIN_MAINTAINER_EFFECTIVE}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends are computed from the programs' libraries (dpkg-shlibdeps), plus what the
# maintainer scripts use.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The three packages replace the single package of earlier versions.
set(KESTRIN_REPLACES "kestrin (<< 1.0.0-1)")

set(CPACK_DEBIAN_HKLM_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_HKLM_PACKAGE_BREAKS "${KESTRIN_REPLACES}")
set(CPACK_DEBIAN_HKLM_PACKAGE_REPLACES "${KESTRIN_REPLACES}")
set(CPACK_COMPONENT_HKLM_DESCRIPTION "machine-wide settings store of Kestrin and Vardex
hklm administers the registry-style settings store that the Kestrin
snapshot importer and the Vardex launcher read: keys and string values
below HKEY_LOCAL_MACHINE, kept as plain .reg text files with per-key
owners and access modes. It imports .reg files exported from Windows.")

set(CPACK_DEBIAN_IMPORTER_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_IMPORTER_PACKAGE_DEPENDS
    "kestrin-hklm (= ${KESTRIN_DEB_VERSION}), unixodbc, passwd, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_IMPORTER_PACKAGE_RECOMMENDS "libsqliteodbc, sqlite3")
set(CPACK_DEBIAN_IMPORTER_PACKAGE_SUGGESTS "odbc-postgresql")
set(CPACK_DEBIAN_IMPORTER_PACKAGE_BREAKS "${KESTRIN_REPLACES}")
set(CPACK_DEBIAN_IMPORTER_PACKAGE_REPLACES "${KESTRIN_REPLACES}")
set(CPACK_COMPONENT_IMPORTER_DESCRIPTION "problem-report snapshot importer (Kestrin_SS)
Kestrin_SS downloads a CSV snapshot of problem reports over HTTP or HTTPS
with Basic authentication and replaces the table ImportedPRs through ODBC
in one transaction, reporting every outcome to the system log. A systemd
timer runs it daily as the system user kestrin.
.
This package is for the server that runs the import; it needs no
graphical libraries.")

set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SECTION x11)
# GTK is loaded only when a dialog is shown, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_DEPENDS
    "kestrin-hklm (= ${KESTRIN_DEB_VERSION}), libgtk-3-0, passwd, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SUGGESTS "minisign")
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_BREAKS "${KESTRIN_REPLACES}")
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_REPLACES "${KESTRIN_REPLACES}")
set(CPACK_COMPONENT_LAUNCHER_DESCRIPTION "Vardex front-end launcher (Vardex_Loader)
Vardex_Loader keeps a user's copy of the Vardex front-end current: it reads
a signed update manifest, downloads and verifies a newer front-end with its
minisign signature, keeps the two previous copies and starts the front-end
with the program registered for .mde files. The shared copy is updated by
one system account of its own (vardex, through the update service
vardex-update.socket); the people who start the front-end only read it.
.
This package is for the desktops where people start the front-end.")
include(CPack)
