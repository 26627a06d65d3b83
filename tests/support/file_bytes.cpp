/*
 * Reads and replaces whole files in binary mode, so bytes pass through untranslated. Neither
 * function reports failure, and an unopenable file reads as empty.
 */
#include "support/file_bytes.hpp"

#include <fstream>
#include <iterator>

namespace vantorel::test {

std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

}  // namespace vantorel::test
