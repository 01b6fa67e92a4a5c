# The rule of which folder may use which, checked each time the build is configured.
#
# Each library of ours is listed with the libraries it may link directly: libraries of ours
# listed above it (so the links can form no cycle) and the outside libraries named for it.
# A link against the rule, or a library of ours missing here, stops the configuration with a
# message naming it. Includes are checked by the test Layout.IncludesFollowTheFolderRule
# (cmake/CheckIncludes.cmake), which holds the same rule for folders.
#
#   platform/            nothing of ours (the system's threads)
#   store/               platform
#   http/                platform (never a program's folder: it reports through a sink)
#   importer/<stage>/    importer/reports and the layers below (settings: store; download: http)
#   importer/            its stages (Kestrin_SS.cpp wires them)
#   launcher/            http, store, platform
#   hklm/                store
set(KESTRIN_LAYERS
  "kestrin_platform:Threads::Threads"
  "kestrin_platform_gui:"
  "kestrin_platform_tls:kestrin_platform,OpenSSL::SSL"
  "kestrin_store:kestrin_platform"
  "kestrin_http:kestrin_platform,kestrin_platform_tls,ZLIB::ZLIB"
  "kestrin_importer_reports:kestrin_platform"
  "kestrin_importer_settings:kestrin_importer_reports,kestrin_store,kestrin_platform"
  "kestrin_importer_download:kestrin_importer_reports,kestrin_http,kestrin_platform"
  "kestrin_importer_csv:kestrin_importer_reports,kestrin_platform"
  "kestrin_importer_database:kestrin_importer_reports,kestrin_platform,ODBC::ODBC"
  "kestrin_importer:kestrin_importer_settings,kestrin_importer_download,kestrin_importer_csv,kestrin_importer_database,kestrin_importer_reports,kestrin_http,kestrin_store,kestrin_platform"
  "kestrin_launcher_events:kestrin_platform"
  "kestrin_launcher:kestrin_launcher_events,kestrin_http,kestrin_store,kestrin_platform,kestrin_platform_gui,PkgConfig::SODIUM"
  "kestrin_hklm:kestrin_store,kestrin_platform")

# Programs and tests that must not reach ODBC or the HTTP client through any link.
set(KESTRIN_WITHOUT_NETWORK_OR_DATABASE hklm kestrin_hklm kestrin_store store_tests hklm_tests)

# The folders whose libraries the table must name.
set(KESTRIN_LIBRARY_FOLDERS platform store http importer importer/reports importer/settings
    importer/download importer/csv importer/database launcher hklm)

# Direct links of a target: its own and its interface's, without link flags and paths.
function(kestrin_direct_links target out)
  set(links)
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(values ${target} ${property})
    if(values)
      foreach(value ${values})
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" value "${value}")
        if(NOT value MATCHES "^(-|/|\\$<)")
          list(APPEND links ${value})
        endif()
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES links)
  set(${out} ${links} PARENT_SCOPE)
endfunction()

function(kestrin_check_layers)
  set(seen)
  foreach(entry ${KESTRIN_LAYERS})
    string(REGEX MATCH "^([^:]*):(.*)$" unused "${entry}")
    set(target ${CMAKE_MATCH_1})
    string(REPLACE "," ";" allowed "${CMAKE_MATCH_2}")
    if(NOT TARGET ${target})
      message(FATAL_ERROR "cmake/Layering.cmake names ${target}, which the build does not make")
    endif()
    foreach(dependency ${allowed})
      if(dependency MATCHES "^kestrin_" AND NOT dependency IN_LIST seen)
        message(FATAL_ERROR "cmake/Layering.cmake: ${target} may link only libraries listed "
                            "above it, and ${dependency} is not")
      endif()
    endforeach()
    kestrin_direct_links(${target} links)
    foreach(link ${links})
      if(NOT link IN_LIST allowed)
        message(FATAL_ERROR "${target} links ${link}, which the folder rule does not allow "
                            "(cmake/Layering.cmake)")
      endif()
    endforeach()
    list(APPEND seen ${target})
  endforeach()

  foreach(folder ${KESTRIN_LIBRARY_FOLDERS})
    get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type MATCHES "LIBRARY$" AND NOT target IN_LIST seen)
        message(FATAL_ERROR "${folder}/ makes the library ${target}, which "
                            "cmake/Layering.cmake does not place in the folder rule")
      endif()
    endforeach()
  endforeach()

  foreach(target ${KESTRIN_WITHOUT_NETWORK_OR_DATABASE})
    if(NOT TARGET ${target})
      continue()  # a test target when the tests are off
    endif()
    set(reached)
    set(pending ${target})
    while(pending)
      list(POP_FRONT pending current)
      if(current IN_LIST reached OR NOT TARGET ${current})
        continue()
      endif()
      list(APPEND reached ${current})
      kestrin_direct_links(${current} links)
      list(APPEND pending ${links})
    endwhile()
    foreach(forbidden ODBC::ODBC kestrin_http OpenSSL::SSL)
      if(forbidden IN_LIST reached)
        message(FATAL_ERROR "${target} reaches ${forbidden} through its links; the settings "
                            "store, hklm and their tests must not")
      endif()
    endforeach()
  endforeach()
endfunction()
