# Sources generated at build time: the web interface's build output and the
# icons, compiled into the program so that it reads none of them at run time.

set(VANTOREL_WEB_DIST "${CMAKE_SOURCE_DIR}/web/dist" CACHE PATH
    "the web interface's build output, embedded into the program")

if(NOT EXISTS "${VANTOREL_WEB_DIST}/index.html")
    message(FATAL_ERROR
        "The web interface is not built: ${VANTOREL_WEB_DIST}/index.html is missing.\n"
        "Build it first (scripts/test and scripts/run do it for you):\n"
        "    cd web && npm ci && npm run build\n"
        "or point VANTOREL_WEB_DIST at another build output.")
endif()

pkg_check_modules(EMBED_DEPS REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(vantorel_embed cmake/embed.cpp)
target_link_libraries(vantorel_embed PRIVATE PkgConfig::EMBED_DEPS)

set(generated_dir "${CMAKE_BINARY_DIR}/generated")
file(MAKE_DIRECTORY "${generated_dir}")
# A sanitizer build of the tool must not fail the build over the image library's
# process-lifetime allocations.
set(embed_run ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:vantorel_embed>)

file(GLOB_RECURSE web_dist_files CONFIGURE_DEPENDS "${VANTOREL_WEB_DIST}/*")
add_custom_command(
    OUTPUT "${generated_dir}/embedded_assets.cpp"
    COMMAND ${embed_run} assets "${generated_dir}/embedded_assets.cpp" "${VANTOREL_WEB_DIST}"
    DEPENDS vantorel_embed ${web_dist_files}
    COMMENT "Embedding the web interface"
    VERBATIM)
set(generated_sources "${generated_dir}/embedded_assets.cpp")

# name, file, width, height
function(vantorel_embed_icon symbol file width height)
    set(out "${generated_dir}/icon_${symbol}.cpp")
    if(EXISTS "${CMAKE_SOURCE_DIR}/icons/${file}")
        add_custom_command(
            OUTPUT "${out}"
            COMMAND ${embed_run} icon "${out}" ${symbol} "${CMAKE_SOURCE_DIR}/icons/${file}"
                    ${width} ${height}
            DEPENDS vantorel_embed "${CMAKE_SOURCE_DIR}/icons/${file}"
            COMMENT "Decoding icons/${file}"
            VERBATIM)
    else()
        # Without the picture the program still builds, and the parts that need the
        # icon fail at start-up, saying so.
        message(WARNING "icons/${file} is missing: the program will carry no ${symbol} image")
        file(WRITE "${out}"
            "#include \"appconfig/icons.hpp\"\n"
            "namespace vantorel::appconfig {\n"
            "RgbaImage ${symbol}() { return RgbaImage{0, 0, {}}; }\n"
            "}  // namespace vantorel::appconfig\n")
    endif()
    set(generated_sources ${generated_sources} "${out}" PARENT_SCOPE)
endfunction()
vantorel_embed_icon(default_window_icon 32x32.png 32 32)
vantorel_embed_icon(tray_icon_image icon.png 512 512)

target_sources(vantorel_drive_lib PRIVATE ${generated_sources})
