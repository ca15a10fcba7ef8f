// Where a test finds the checkout (reference scripts, data files) and its build directory
// (scratch files). Every test and benchmark source sees these names without including this
// header. The paths are compiled into one small library rather than into every source, so a
// fresh clone at another path still reuses what the compiler cache holds for the rest.
#pragma once

// In the global namespace: a parvelin::testing declared here would hide ::testing (GoogleTest)
// from every test written inside namespace parvelin.
const char* parvelin_test_source_dir();
const char* parvelin_test_binary_dir();

#define PARVELIN_SOURCE_DIR (::parvelin_test_source_dir())
#define PARVELIN_BINARY_DIR (::parvelin_test_binary_dir())
