# What `cmake --install` puts where, and the Debian package made of it
# (`cpack -G DEB` in the build tree; scripts/package.sh does both).
#
# Under the prefix (/usr for the package):
#   lib/korvanest/korvanest          the executable, and beside it what it looks
#   lib/korvanest/web-extension/     for there: the web view's extension and
#   lib/korvanest/resources/         the sample database
#   bin/korvanest                    a link to the executable
#   share/applications/              the desktop entry
#   share/metainfo/                  the AppStream metadata
#   share/icons/hicolor/*/apps/      the icon: the drawing and pictures of it
#   share/doc/korvanest/             copyright and changelog
include_guard(GLOBAL)

set(KORVANEST_APP_ID com.korvanest.desktop)
set(KORVANEST_INSTALL_DIR lib/korvanest)
set(korvanest_packaging_dir ${CMAKE_CURRENT_LIST_DIR})
set(korvanest_packaging_out ${PROJECT_BINARY_DIR}/packaging)

install(TARGETS korvanest RUNTIME DESTINATION ${KORVANEST_INSTALL_DIR})
install(TARGETS korvanest_held_answer LIBRARY DESTINATION ${KORVANEST_INSTALL_DIR}/web-extension)
install(FILES ${KORVANEST_SAMPLE_DB} DESTINATION ${KORVANEST_INSTALL_DIR}/resources)
# A relative link, so that the tree works wherever it is unpacked. The program
# finds its folders from its own resolved path (/proc/self/exe), not the link.
install(CODE "
  set(korvanest_link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/korvanest\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  message(STATUS \"Installing: \${korvanest_link}\")
  file(CREATE_LINK ../${KORVANEST_INSTALL_DIR}/korvanest \"\${korvanest_link}\" SYMBOLIC)
")

install(FILES ${korvanest_packaging_dir}/${KORVANEST_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${korvanest_packaging_dir}/${KORVANEST_APP_ID}.metainfo.xml DESTINATION share/metainfo)

# The icon: the drawing the page shows in its title strip, and pictures of it
# at the sizes desktops ask for, drawn from it in the build (rsvg-convert). A
# tree without the tool installs the drawing alone; the package script refuses
# to run without it.
set(korvanest_icon_svg ${PROJECT_SOURCE_DIR}/frontend/static/app-icon.svg)
install(FILES ${korvanest_icon_svg} DESTINATION share/icons/hicolor/scalable/apps RENAME ${KORVANEST_APP_ID}.svg)
set(KORVANEST_ICON_SIZES 16 24 32 48 64 128 256 512)
find_program(KORVANEST_RSVG_CONVERT rsvg-convert)
if(KORVANEST_RSVG_CONVERT)
  set(korvanest_icon_pngs)
  foreach(size IN LISTS KORVANEST_ICON_SIZES)
    set(folder ${korvanest_packaging_out}/icons/${size}x${size})
    add_custom_command(OUTPUT ${folder}/${KORVANEST_APP_ID}.png
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
      COMMAND ${KORVANEST_RSVG_CONVERT} -w ${size} -h ${size} -o ${folder}/${KORVANEST_APP_ID}.png ${korvanest_icon_svg}
      DEPENDS ${korvanest_icon_svg}
      COMMENT "Drawing the ${size}x${size} icon"
      VERBATIM)
    list(APPEND korvanest_icon_pngs ${folder}/${KORVANEST_APP_ID}.png)
    install(FILES ${folder}/${KORVANEST_APP_ID}.png DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(korvanest_icons ALL DEPENDS ${korvanest_icon_pngs})
else()
  message(STATUS "korvanest: rsvg-convert not found; the icon is installed as a drawing only")
endif()

# The manual page and Debian's documentation files, compressed the way
# Debian does it (best compression, no name or time stamp inside).
find_program(KORVANEST_GZIP gzip REQUIRED)
set(korvanest_compressed)
foreach(file changelog korvanest.1)
  set(out ${korvanest_packaging_out}/${file}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${korvanest_packaging_out}
    COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${KORVANEST_GZIP} ${korvanest_packaging_dir}/${file} ${out}
    DEPENDS ${korvanest_packaging_dir}/${file}
    VERBATIM)
  list(APPEND korvanest_compressed ${out})
endforeach()
add_custom_target(korvanest_compressed_docs ALL DEPENDS ${korvanest_compressed})
install(FILES ${korvanest_packaging_dir}/copyright ${korvanest_packaging_out}/changelog.gz
  DESTINATION share/doc/korvanest)
install(FILES ${korvanest_packaging_out}/korvanest.1.gz DESTINATION share/man/man1)

# ---- The Debian package ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvanest)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Korvanest <hello@korvanest.app>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://korvanest.app)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries come from what the program and its extension link
# (dpkg-shlibdeps); links in the browser and the download page open through
# xdg-open, which no library brings.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql-client, mariadb-client")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "desktop database client
Korvanest connects to PostgreSQL, MySQL and MariaDB, SQLite, SQL Server,
Redis and MongoDB, directly or through an SSH tunnel. It runs queries, browses
and edits tables, imports and exports data, and backs up and restores
databases with the servers' own tools.")
include(CPack)
