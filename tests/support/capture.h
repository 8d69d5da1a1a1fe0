#ifndef CRCANARY_CAPTURE_H
#define CRCANARY_CAPTURE_H

// Captures what the code under test writes to standard output or standard
// error, at the file-descriptor level (dup/dup2 of descriptor 1 or 2 onto a
// temporary file), so that C stdio, C++ streams and direct write() calls are
// all caught:
//
//    capture_stderr();
//    function_under_test();
//    EXPECT_EQ(captured_stderr(), "expected message\n");
//
// One capture per stream at a time; captured_*() ends it and returns the text.

#include <string>

void capture_stdout();
std::string captured_stdout();

void capture_stderr();
std::string captured_stderr();

#endif
