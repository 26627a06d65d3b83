# What `cmake --install` puts on the desktop and what `cpack -G DEB` packages:
# the program, its launcher entry and its icons in the hicolor theme. Nothing
# else of the build (tests, tools, benchmarks) is installed.

include(GNUInstallDirs)

# The launcher entry and the icons carry the application's identifier, so that
# the desktop ties the entry, the icon and the running program together.
file(STRINGS "${CMAKE_SOURCE_DIR}/src/appconfig/app_config.hpp" _identifier_line
    REGEX "kIdentifier = \"[^\"]+\"")
string(REGEX REPLACE ".*kIdentifier = \"([^\"]+)\".*" "\\1" VANTOREL_ICON_NAME "${_identifier_line}")
file(STRINGS "${CMAKE_SOURCE_DIR}/src/appconfig/app_config.hpp" _version_line
    REGEX "kVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*kVersion = \"([^\"]+)\".*" "\\1" VANTOREL_VERSION "${_version_line}")
if(NOT VANTOREL_ICON_NAME OR NOT VANTOREL_VERSION)
    message(FATAL_ERROR "src/appconfig/app_config.hpp: kIdentifier or kVersion not found")
endif()
# The class the window shell gives its windows (src/shell/application.cpp):
# the launcher names it so that the desktop matches the window to the entry.
set(VANTOREL_WINDOW_CLASS "vantorel-drive")

# Without this, installing would first build everything, tests included.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS vantorel-drive RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The entry names the program by its installed path, which is known only when
# installing (`--prefix`, or the package's /usr): it is written then.
set(_entry "${CMAKE_BINARY_DIR}/install/${VANTOREL_ICON_NAME}.desktop")
install(CODE "
    set(VANTOREL_ICON_NAME \"${VANTOREL_ICON_NAME}\")
    set(VANTOREL_WINDOW_CLASS \"${VANTOREL_WINDOW_CLASS}\")
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
        set(VANTOREL_INSTALLED_PROGRAM \"${CMAKE_INSTALL_BINDIR}/vantorel-drive\")
    else()
        set(VANTOREL_INSTALLED_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vantorel-drive\")
    endif()
    file(READ \"${CMAKE_SOURCE_DIR}/packaging/com.vantorel.drive.desktop.in\" _template)
    string(CONFIGURE \"\${_template}\" _text @ONLY)
    file(WRITE \"${_entry}\" \"\${_text}\")
")
install(FILES "${_entry}" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# icons/ file, its size in the theme
foreach(icon IN ITEMS "32x32.png;32" "128x128.png;128" "128x128@2x.png;256" "icon.png;512")
    list(GET icon 0 file)
    list(GET icon 1 size)
    install(FILES "${CMAKE_SOURCE_DIR}/icons/${file}"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
        RENAME ${VANTOREL_ICON_NAME}.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantorel-drive)
set(CPACK_PACKAGE_VERSION ${VANTOREL_VERSION})
set(CPACK_PACKAGE_VENDOR Vantorel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Synchronise le drive de votre organisation")
set(CPACK_PACKAGE_DESCRIPTION
    "Garde un dossier local synchronisé dans les deux sens avec une zone du drive WebDAV de votre organisation.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The build keeps its debugging information; the package does not need it.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER Vantorel)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries' packages come from what the program links; the fonts draw the
# interface's pictographs, which the page's own font lacks.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "fonts-dejavu-core, fonts-droid-fallback, fonts-symbola, fonts-noto-color-emoji, gnome-keyring")
include(CPack)
