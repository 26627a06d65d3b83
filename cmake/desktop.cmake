# Desktop facilities: updater settings, the release key tool and the icons
# compiled into the program.

if(NOT VANTOREL_UPDATER_ENDPOINT MATCHES "^https://[^/]+/latest\\.json$")
    message(FATAL_ERROR "VANTOREL_UPDATER_ENDPOINT must be an https URL whose path is /latest.json")
endif()
string(LENGTH "${VANTOREL_UPDATER_PUBKEY}" _pubkey_length)
if(NOT _pubkey_length EQUAL 152 OR NOT VANTOREL_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "VANTOREL_UPDATER_PUBKEY must be the 152 base64 characters of the public key file")
endif()
target_compile_definitions(vantorel_drive_lib PUBLIC
    VANTOREL_UPDATER_ENDPOINT="${VANTOREL_UPDATER_ENDPOINT}"
    VANTOREL_UPDATER_PUBKEY="${VANTOREL_UPDATER_PUBKEY}")

add_executable(vantorel-update-key ${CMAKE_SOURCE_DIR}/tools/update-key/main.cpp)
target_link_libraries(vantorel-update-key PRIVATE vantorel_drive_lib)
