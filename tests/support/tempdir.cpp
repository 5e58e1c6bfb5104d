/*
 * Creates a uniquely named folder under /tmp and deletes it recursively on destruction.
 */
#include "support/tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

TempDir::TempDir() {
    char pattern[] = "/tmp/talvik-test-XXXXXX";
    const char *made = mkdtemp(pattern);
    if (!made) abort();
    path_ = made;
}

TempDir::~TempDir() {
    // With an error_code a failed removal is ignored instead of throwing from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
