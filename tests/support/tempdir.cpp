#include "support/tempdir.h"

#include <cstdlib>
#include <filesystem>

TempDir::TempDir() {
    char pattern[] = "/tmp/talvik-test-XXXXXX";
    const char *made = mkdtemp(pattern);
    if (!made) abort();
    path_ = made;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
