#pragma once

#include <string_view>

namespace vantorel::test {

// What the test servers that speak HTTP on a raw socket (the scripted server, the fault proxy)
// both need to read headers and write bytes.

// Header names compare without regard to ASCII case.
bool iequals(std::string_view a, std::string_view b);

// The text without the spaces, tabs and carriage return around a header's name or value.
std::string_view trim(std::string_view text);

// Sends every byte, through interruptions; false once the peer is gone.
bool send_all(int fd, std::string_view bytes);

}  // namespace vantorel::test
