# Where every program and file goes when installed, and the packages built from that:
# one Debian package per role, and on Windows a ZIP (and an installer when makensis is
# there). A new role is one component: its install() rules and a few CPACK_* lines.
include(GNUInstallDirs)

set(VANTORO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(VANTORO_DEB_RELEASE 1)
set(VANTORO_DEB_VERSION ${PROJECT_VERSION}-${VANTORO_DEB_RELEASE})

# The Debian documents every package carries: its copyright and a compressed changelog.
function(vantoro_deb_docs component package)
  set(dir ${CMAKE_BINARY_DIR}/packaging/${package})
  file(MAKE_DIRECTORY ${dir})
  set(PKG ${package})
  set(VERSION ${VANTORO_DEB_VERSION})
  configure_file(${VANTORO_PACKAGING_DIR}/changelog.in ${dir}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${dir}/changelog.Debian.gz
                     COMMAND gzip -9nf -k ${dir}/changelog.Debian
                     DEPENDS ${dir}/changelog.Debian VERBATIM)
  add_custom_target(vantoro_docs_${component} ALL DEPENDS ${dir}/changelog.Debian.gz)
  install(FILES ${VANTORO_PACKAGING_DIR}/copyright ${dir}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endfunction()

# A service's maintainer scripts, as debhelper would write them: postinst makes its user
# (sysusers.d/<package>.conf, when given) and folders (tmpfiles.d/<package>.conf), enables
# the unit and starts it under systemd; prerm stops it; postrm on purge removes the links
# enabling it and `purge_paths`.
function(vantoro_deb_maintscripts component package unit with_user purge_paths)
  set(dir ${CMAKE_BINARY_DIR}/packaging/${package}/control)
  set(PACKAGE ${package})
  set(UNIT ${unit})
  set(SETUP ":")
  if(with_user)
    install(FILES ${VANTORO_PACKAGING_DIR}/${package}.sysusers DESTINATION ${VANTORO_SYSUSERS_DIR}
            RENAME ${package}.conf COMPONENT ${component})
    install(FILES ${VANTORO_PACKAGING_DIR}/${package}.tmpfiles DESTINATION ${VANTORO_TMPFILES_DIR}
            RENAME ${package}.conf COMPONENT ${component})
    set(SETUP "systemd-sysusers ${package}.conf
    systemd-tmpfiles --create ${package}.conf")
  endif()
  set(PURGE "")
  # What the package's own commands wrote, keys first: <package>.purge, when there is one.
  set(purge_script ${VANTORO_PACKAGING_DIR}/maintscripts/${package}.purge)
  if(EXISTS ${purge_script})
    file(READ ${purge_script} purge_text)
    string(REPLACE "\n" "\n  " purge_text "${purge_text}")
    string(APPEND PURGE "${purge_text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${purge_script})
  endif()
  foreach(path ${purge_paths})
    string(APPEND PURGE "rm -rf ${path}
  ")
  endforeach()
  # A shared folder goes only when nothing else is left in it.
  string(APPEND PURGE "rmdir /etc/vantoro 2>/dev/null || true")
  set(scripts)
  foreach(script postinst prerm postrm)
    configure_file(${VANTORO_PACKAGING_DIR}/maintscripts/${script}.in ${dir}/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
    list(APPEND scripts ${dir}/${script})
  endforeach()
  if(ARGC GREATER 5)
    file(WRITE ${dir}/conffiles "${ARGV5}\n")
    list(APPEND scripts ${dir}/conffiles)
  endif()
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${scripts} PARENT_SCOPE)
endfunction()

# A man page, compressed as Debian keeps them; section 1 unless a third argument says.
function(vantoro_man component source)
  set(section 1)
  if(ARGC GREATER 2)
    set(section ${ARGV2})
  endif()
  get_filename_component(name ${source} NAME)
  set(out ${CMAKE_BINARY_DIR}/packaging/man/${name}.gz)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/man
                     COMMAND gzip -9nc ${source} > ${out}
                     DEPENDS ${source})
  add_custom_target(vantoro_man_${component}_${name} ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

# A man page made from a program's --help, with the defaults the installed program shows:
# further arguments are SOURCE=/INSTALLED/PATH for the package's settings files it reads.
function(vantoro_help_man component program section summary)
  set(page ${CMAKE_BINARY_DIR}/packaging/${program}.${section})
  set(sources)
  foreach(pair ${ARGN})
    string(REGEX REPLACE "=.*" "" source "${pair}")
    list(APPEND sources ${source})
  endforeach()
  add_custom_command(OUTPUT ${page}
                     COMMAND sh ${VANTORO_PACKAGING_DIR}/help_man.sh ${page} ${section}
                             "${summary}" ${PROJECT_VERSION} $<TARGET_FILE:${program}> ${ARGN}
                     DEPENDS ${program} ${VANTORO_PACKAGING_DIR}/help_man.sh ${sources} VERBATIM)
  add_custom_target(vantoro_page_${program} ALL DEPENDS ${page})
  vantoro_man(${component} ${page} ${section})
endfunction()

if(WIN32)
  # VantoroSample.exe carries its manifest and version record; VantoroDLL.dll is the
  # vendor's, so the substitute never ships.
  if(TARGET VantoroSample)
    install(TARGETS VantoroSample RUNTIME DESTINATION . COMPONENT sample)
    install(FILES ${VANTORO_PACKAGING_DIR}/README.windows.txt DESTINATION . RENAME README.txt
            COMPONENT sample)
  endif()
  # The sleep agent ships beside the tool; the installer registers its service, to be
  # started by hand once its settings file is in place.
  if(TARGET vantoro-sleep-agent)
    install(TARGETS vantoro-sleep-agent RUNTIME DESTINATION . COMPONENT sample)
    install(FILES ${PROJECT_SOURCE_DIR}/sleepagent/sleep-agent.conf.example DESTINATION .
            RENAME sleep-agent.conf.example COMPONENT sample)
  endif()
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  set(CPACK_GENERATOR ZIP)
  find_program(VANTORO_MAKENSIS makensis)
  if(VANTORO_MAKENSIS)
    list(APPEND CPACK_GENERATOR NSIS)
    set(CPACK_NSIS_PACKAGE_NAME "VantoroSample")
    set(CPACK_NSIS_DISPLAY_NAME "VantoroSample")
    set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/ui/win32/app.ico)
    set(CPACK_NSIS_INSTALLED_ICON_NAME VantoroSample.exe)
    set(CPACK_NSIS_CREATE_ICONS_EXTRA
        "CreateShortCut '$SMPROGRAMS\\\\$STARTMENU_FOLDER\\\\VantoroSample.lnk' '$INSTDIR\\\\VantoroSample.exe'")
    set(CPACK_NSIS_DELETE_ICONS_EXTRA "Delete '$SMPROGRAMS\\\\$START_MENU\\\\VantoroSample.lnk'")
    set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS
        "nsExec::Exec '\\\"$SYSDIR\\\\sc.exe\\\" create VantoroSleepAgent binPath= \\\"\\\\\\\"$INSTDIR\\\\vantoro-sleep-agent.exe\\\\\\\"\\\" start= demand DisplayName= \\\"Vantoro sleep agent\\\"'")
    set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS
        "nsExec::Exec '\\\"$SYSDIR\\\\sc.exe\\\" stop VantoroSleepAgent'\nnsExec::Exec '\\\"$SYSDIR\\\\sc.exe\\\" delete VantoroSleepAgent'")
  endif()
  set(CPACK_PACKAGE_INSTALL_DIRECTORY VantoroSample)
  set(CPACK_PACKAGE_FILE_NAME VantoroSample-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
  set(CPACK_COMPONENTS_ALL sample)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
else()
  # The application: program, desktop entry, icons from the Windows icon, man page.
  if(TARGET VantoroSample)
    install(TARGETS VantoroSample RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sample)
    install(FILES ${VANTORO_PACKAGING_DIR}/vantoro-sample.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT sample)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    foreach(size 16 32 48)
      set(png ${CMAKE_BINARY_DIR}/packaging/icons/${size}/vantoro-sample.png)
      add_custom_command(OUTPUT ${png}
                         COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/icons/${size}
                         COMMAND ${Python3_EXECUTABLE} ${VANTORO_PACKAGING_DIR}/ico_to_png.py
                                 ${PROJECT_SOURCE_DIR}/ui/win32/app.ico ${size} ${png}
                         DEPENDS ${PROJECT_SOURCE_DIR}/ui/win32/app.ico
                                 ${VANTORO_PACKAGING_DIR}/ico_to_png.py VERBATIM)
      add_custom_target(vantoro_icon_${size} ALL DEPENDS ${png})
      install(FILES ${png}
              DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
              COMPONENT sample)
    endforeach()
    vantoro_man(sample ${VANTORO_PACKAGING_DIR}/VantoroSample.1)
    vantoro_deb_docs(sample vantoro-sample)
  endif()

  # The substitute controller: in a folder of its own that the loader never searches, so
  # it is only ever used by someone who puts that folder on LD_LIBRARY_PATH.
  # (Below the multiarch folder, so no ldconfig run is added for it either.)
  if(CMAKE_LIBRARY_ARCHITECTURE)
    set(VANTORO_SUBSTITUTE_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/vantoro-substitute)
  else()
    set(VANTORO_SUBSTITUTE_DIR ${CMAKE_INSTALL_LIBDIR}/vantoro-substitute)
  endif()
  install(TARGETS VantoroDLL LIBRARY DESTINATION ${VANTORO_SUBSTITUTE_DIR}
          COMPONENT substitute)
  vantoro_deb_docs(substitute vantoro-sample-substitute)

  # The unit folder systemd reads packaged units from.
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(VANTORO_UNIT_DIR systemd systemdsystemunitdir)
  endif()
  if(NOT VANTORO_UNIT_DIR)
    set(VANTORO_UNIT_DIR /lib/systemd/system)
  endif()
  # Where packaged system users and folders are declared.
  set(VANTORO_SYSUSERS_DIR /usr/lib/sysusers.d)
  set(VANTORO_TMPFILES_DIR /usr/lib/tmpfiles.d)

  # The registration server, and its unit when there is one.
  if(TARGET vantoro-regserver)
    install(TARGETS vantoro-regserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT regserver)
    # Its defaults come from the settings file the package installs.
    vantoro_help_man(regserver vantoro-regserver 1 "registration server for VantoroSample"
                     ${PROJECT_SOURCE_DIR}/regserver/regserver.conf=/etc/vantoro-regserver/regserver.conf)
    foreach(unit vantoro-regserver.service)
      if(EXISTS ${PROJECT_SOURCE_DIR}/regserver/${unit})
        install(FILES ${PROJECT_SOURCE_DIR}/regserver/${unit} DESTINATION ${VANTORO_UNIT_DIR}
                COMPONENT regserver)
      endif()
    endforeach()
    install(FILES ${PROJECT_SOURCE_DIR}/regserver/regserver.conf DESTINATION /etc/vantoro-regserver
            COMPONENT regserver)
    vantoro_deb_maintscripts(regserver vantoro-regserver vantoro-regserver.service ON
                             "/var/lib/vantoro-regserver;/var/lib/private/vantoro-regserver;/etc/vantoro-regserver"
                             /etc/vantoro-regserver/regserver.conf)
    vantoro_deb_docs(regserver vantoro-regserver)
  endif()

  # The wake proxy: the daemon, its unit and the wake set-up for the computers behind it,
  # with the proxy controller library in a private folder like the substitute's (the
  # vendor's library is the one the loader finds).
  if(TARGET vantoro-wakeproxy)
    if(CMAKE_LIBRARY_ARCHITECTURE)
      set(VANTORO_PROXY_LIB_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/vantoro-proxy)
    else()
      set(VANTORO_PROXY_LIB_DIR ${CMAKE_INSTALL_LIBDIR}/vantoro-proxy)
    endif()
    install(TARGETS vantoro-wakeproxy vantoro-wol-setup RUNTIME
            DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT wakeproxy)
    install(TARGETS VantoroProxyDLL LIBRARY DESTINATION ${VANTORO_PROXY_LIB_DIR}
            COMPONENT wakeproxy)
    install(FILES ${PROJECT_SOURCE_DIR}/wakeproxy/vantoro-wakeproxy.service
            DESTINATION ${VANTORO_UNIT_DIR} COMPONENT wakeproxy)
    # The unit's EnvironmentFile, as a conffile: the operator's LAN interface survives an
    # upgrade, and purge removes it.
    install(FILES ${PROJECT_SOURCE_DIR}/wakeproxy/vantoro-wakeproxy.default DESTINATION /etc/default
            RENAME vantoro-wakeproxy COMPONENT wakeproxy)
    # Section 8, where the unit's Documentation= line points: both are for administrators.
    vantoro_help_man(wakeproxy vantoro-wakeproxy 8 "wake proxy for VantoroSample")
    vantoro_help_man(wakeproxy vantoro-wol-setup 8 "turn on wake-on-LAN for VantoroSample")
    vantoro_deb_maintscripts(wakeproxy vantoro-wakeproxy vantoro-wakeproxy.service ON
                             "/var/lib/vantoro-wakeproxy;/var/lib/private/vantoro-wakeproxy"
                             /etc/default/vantoro-wakeproxy)
    vantoro_deb_docs(wakeproxy vantoro-wakeproxy)
  endif()

  # The sleep agent: the program, its unit, an example of its settings.
  if(TARGET vantoro-sleep-agent)
    install(TARGETS vantoro-sleep-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT sleepagent)
    install(FILES ${PROJECT_SOURCE_DIR}/sleepagent/vantoro-sleep-agent.service
            DESTINATION ${VANTORO_UNIT_DIR} COMPONENT sleepagent)
    install(FILES ${PROJECT_SOURCE_DIR}/sleepagent/sleep-agent.conf.example
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vantoro-sleep-agent/examples
            RENAME sleep-agent.conf COMPONENT sleepagent)
    vantoro_help_man(sleepagent vantoro-sleep-agent 8 "arms VantoroSample before every sleep")
    vantoro_deb_maintscripts(sleepagent vantoro-sleep-agent vantoro-sleep-agent.service OFF
                             "/etc/vantoro/sleep-agent.conf;/var/lib/vantoro-sleep-agent")
    vantoro_deb_docs(sleepagent vantoro-sleep-agent)
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL sample substitute)
  if(TARGET vantoro-regserver)
    list(APPEND CPACK_COMPONENTS_ALL regserver)
  endif()
  if(TARGET vantoro-wakeproxy)
    list(APPEND CPACK_COMPONENTS_ALL wakeproxy)
  endif()
  if(TARGET vantoro-sleep-agent)
    list(APPEND CPACK_COMPONENTS_ALL sleepagent)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${VANTORO_DEB_RELEASE})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "VantoroSample maintainers <maintainers@vantoro.invalid>")

  set(CPACK_DEBIAN_SAMPLE_PACKAGE_NAME vantoro-sample)
  # First line the synopsis, then the long description; lines fit in 80 columns.
  set(CPACK_COMPONENT_SAMPLE_DESCRIPTION "prepares a computer to be woken over the internet
VantoroSample programs the wake controller of a Vantoro network adapter
with fresh keep-alive and wake patterns, registers them with a
registration server over HTTPS and suspends the computer; after the
resume it withdraws the registration. It needs the vendor's controller
library, libVantoroDLL.so, on the loader's path.")
  set(CPACK_DEBIAN_SAMPLE_PACKAGE_SECTION net)
  # libcurl is opened at the first registration, not linked, so shlibdeps cannot see it.
  set(CPACK_DEBIAN_SAMPLE_PACKAGE_DEPENDS libcurl4)

  set(CPACK_DEBIAN_SUBSTITUTE_PACKAGE_NAME vantoro-sample-substitute)
  set(CPACK_COMPONENT_SUBSTITUTE_DESCRIPTION "stand-in wake controller library for VantoroSample
A libVantoroDLL.so that accepts every call and reports success without
any hardware, logging the calls to the file named in
VANTORO_SUBSTITUTE_LOG. It lives in a private folder that the loader
never searches: it is only used when that folder is put on
LD_LIBRARY_PATH, for demonstrations and tests.")
  set(CPACK_DEBIAN_SUBSTITUTE_PACKAGE_SECTION libs)

  set(CPACK_DEBIAN_REGSERVER_PACKAGE_NAME vantoro-regserver)
  set(CPACK_COMPONENT_REGSERVER_DESCRIPTION "registration server for VantoroSample wake-over-internet
vantoro-regserver takes the registrations and withdrawals of
VantoroSample over HTTPS and keeps them in an SQLite database.")
  set(CPACK_DEBIAN_REGSERVER_PACKAGE_SECTION net)
  # systemd-sysusers and systemd-tmpfiles for the maintainer scripts.
  set(CPACK_DEBIAN_REGSERVER_PACKAGE_DEPENDS systemd)
  set(CPACK_DEBIAN_WAKEPROXY_PACKAGE_DEPENDS systemd)

  set(CPACK_DEBIAN_WAKEPROXY_PACKAGE_NAME vantoro-wakeproxy)
  set(CPACK_COMPONENT_WAKEPROXY_DESCRIPTION "wake proxy for VantoroSample wake-over-internet
vantoro-wakeproxy runs on an always-on device of a LAN: it keeps the
sleeping computers of that LAN reachable through the registration
server and wakes them with a magic packet. vantoro-wol-setup
turns on wake-on-LAN for a computer's interface. The proxy controller
library, libVantoroDLL.so, lives in a private folder that the loader
never searches: VantoroSample uses it when that folder is put on
LD_LIBRARY_PATH.")
  set(CPACK_DEBIAN_WAKEPROXY_PACKAGE_SECTION net)

  set(CPACK_DEBIAN_SLEEPAGENT_PACKAGE_NAME vantoro-sleep-agent)
  set(CPACK_COMPONENT_SLEEPAGENT_DESCRIPTION "arms VantoroSample before every sleep
vantoro-sleep-agent holds a logind delay inhibitor and, whenever the
computer is about to sleep or hibernate (lid, idle time-out, power
button, the desktop's menu), arms the wake controller and registers
with the registration server; after the resume it withdraws the
registration. It needs the vendor's controller library,
libVantoroDLL.so, on the loader's path.")
  set(CPACK_DEBIAN_SLEEPAGENT_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_SLEEPAGENT_PACKAGE_DEPENDS libcurl4)
endif()

set(CPACK_PACKAGE_NAME vantoro)
set(CPACK_PACKAGE_VENDOR "VantoroSample maintainers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# No package-wide summary: CPack would put it in front of every package's own.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
