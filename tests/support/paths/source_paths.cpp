/*
 * Returns the checkout and build directory paths that are compiled in as macros.
 */
#include "support/source_paths.h"

const char* parvelin_test_source_dir() { return PARVELIN_SOURCE_DIR_TEXT; }
const char* parvelin_test_binary_dir() { return PARVELIN_BINARY_DIR_TEXT; }
