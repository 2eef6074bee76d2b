# What `cmake --install` puts under the prefix, and the CPack packages made
# from it: a Debian package from a native build, a .zip from the Windows
# cross build.

set(ZOV_PACKAGE_NAME zorv-ovik-loader)
# The release the tool's banner names, and the same spelled as a Debian
# version (231213r1).
set(ZOV_RELEASE V231213R1)
string(SUBSTRING ${ZOV_RELEASE} 1 -1 ZOV_PACKAGE_VERSION)
string(TOLOWER ${ZOV_PACKAGE_VERSION} ZOV_PACKAGE_VERSION)

# The documents the README links to, and the manual pages' sources it links
# to (the zip has no man): both packages carry them at the same paths, so the
# links resolve beside the installed README.
set(ZOV_LINKED_DOCS doc/BEHAVIOUR.md doc/REPORTS.md doc/RELIABILITY.md doc/PERFORMANCE.md
                    doc/HACKING.md)
set(ZOV_LINKED_PAGES doc/man/zorv-ovik-loader.1.scd doc/man/zorv-ovik-devsim.1.scd)
# The schema of --json's events, beside the documents that describe them.
set(ZOV_DOC_DATA doc/events.schema.json)
# The Python package (python/): its module, and its project files for pip.
set(ZOV_PYTHON_PROJECT python/pyproject.toml python/README.md)

if(ZOV_PLATFORM STREQUAL "win32")
  # A folder to unpack anywhere: the executable beside its README and licence.
  install(TARGETS zorv-ovik-loader RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  # The documents the README links to, where its links find them.
  install(FILES ${ZOV_LINKED_DOCS} ${ZOV_DOC_DATA} DESTINATION doc)
  install(FILES ${ZOV_LINKED_PAGES} DESTINATION doc/man)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
  # The Python package as a project pip installs (pip install .\python).
  install(FILES ${ZOV_PYTHON_PROJECT} DESTINATION python)
  install(DIRECTORY python/zorv_ovik DESTINATION python
          FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
else()
  include(GNUInstallDirs)
  set(ZOV_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZOV_PACKAGE_NAME})

  # Manual pages: written in scdoc, rendered at build time. A build without
  # scdoc would ship no pages, so it stops here instead.
  find_program(ZOV_SCDOC scdoc)
  find_program(ZOV_GZIP gzip)
  if(NOT ZOV_SCDOC OR NOT ZOV_GZIP)
    message(FATAL_ERROR "The manual pages need scdoc and gzip, which were not found. "
                        "Run tools/setup (or: apt-get install scdoc gzip), then configure again.")
  endif()
  set(ZOV_MAN_PAGES zorv-ovik-loader.1 zorv-ovik-devsim.1)
  set(ZOV_MAN_OUTPUTS "")
  foreach(page ${ZOV_MAN_PAGES})
    set(src "${CMAKE_SOURCE_DIR}/doc/man/${page}.scd")
    set(out "${CMAKE_BINARY_DIR}/man/${page}")
    add_custom_command(OUTPUT "${out}" "${out}.gz"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man"
      COMMAND ${CMAKE_COMMAND} -DSCDOC=${ZOV_SCDOC} -DGZIP=${ZOV_GZIP} -DIN=${src} -DOUT=${out}
              -DVERSION=${ZOV_RELEASE} -P "${CMAKE_SOURCE_DIR}/cmake/scdoc-page.cmake"
      DEPENDS "${src}" "${CMAKE_SOURCE_DIR}/cmake/scdoc-page.cmake"
      COMMENT "Rendering manual page ${page}"
      VERBATIM)
    list(APPEND ZOV_MAN_OUTPUTS "${out}" "${out}.gz")
    install(FILES "${out}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  add_custom_target(man ALL DEPENDS ${ZOV_MAN_OUTPUTS})

  # The Debian copyright file (the licence, named and in full) and changelog.
  set(ZOV_PACKAGE_MAINTAINER "zorv-ovik-loader authors <maintainers@zorv-ovik-loader.invalid>"
      CACHE STRING "Maintainer of the Debian package: a name and an e-mail address")
  file(READ "${CMAKE_SOURCE_DIR}/LICENSE" zov_licence)
  configure_file("${CMAKE_SOURCE_DIR}/cmake/copyright.in" "${CMAKE_BINARY_DIR}/copyright" @ONLY)
  configure_file("${CMAKE_SOURCE_DIR}/cmake/changelog.in" "${CMAKE_BINARY_DIR}/changelog" @ONLY)
  execute_process(COMMAND "${ZOV_GZIP}" -9 -n -c "${CMAKE_BINARY_DIR}/changelog"
                  OUTPUT_FILE "${CMAKE_BINARY_DIR}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)

  install(TARGETS zorv-ovik-loader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The simulator goes by a name that says what it belongs to.
  if(TARGET devsim)
    install(PROGRAMS $<TARGET_FILE:devsim> DESTINATION ${CMAKE_INSTALL_BINDIR}
            RENAME zorv-ovik-devsim)
    # install(PROGRAMS) leaves stripping to us (--strip, and CPack).
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\"
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/zorv-ovik-devsim\")
      endif()")
  endif()
  install(FILES doc/completion/zorv-ovik-loader.bash
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
          RENAME zorv-ovik-loader)
  install(FILES README.md "${CMAKE_BINARY_DIR}/copyright" "${CMAKE_BINARY_DIR}/changelog.gz"
          DESTINATION ${ZOV_DOC_DIR})
  install(FILES ${ZOV_LINKED_DOCS} ${ZOV_DOC_DATA} DESTINATION ${ZOV_DOC_DIR}/doc)
  install(FILES ${ZOV_LINKED_PAGES} DESTINATION ${ZOV_DOC_DIR}/doc/man)
  install(FILES python/README.md DESTINATION ${ZOV_DOC_DIR}/python)
  # The Python module for the system's Python 3, where Debian's own Python
  # packages put theirs; byte-compiled by postinst (cmake/debian).
  install(DIRECTORY python/zorv_ovik DESTINATION lib/python3/dist-packages
          FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
endif()

include(cmake/package.cmake)
