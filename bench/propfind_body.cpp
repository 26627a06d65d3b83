// Prints the body that the client sends with every PROPFIND, so that the references of the
// benchmarks ask the server for the same properties.
//
//   bench_propfind_body

#include <cstdio>

#include "webdav/propfind.hpp"

int main() {
    const auto& body = vantorel::webdav::kPropfindBody;
    return std::fwrite(body.data(), 1, body.size(), stdout) == body.size() ? 0 : 1;
}
