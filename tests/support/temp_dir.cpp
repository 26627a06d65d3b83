/*
 * Creates a uniquely named directory under the system temp folder with mkdtemp, and removes it
 * with everything inside when the object is destroyed.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantorel::test {

TempDir::TempDir() {
    auto pattern = (std::filesystem::temp_directory_path() / "vantorel-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so it needs its own writable buffer ending in NUL.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner permissions are added back first, so a test that locked the folder cannot block
    // remove_all. Errors are swallowed so the destructor never throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

}  // namespace vantorel::test
