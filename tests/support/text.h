#ifndef CRCANARY_TEXT_H
#define CRCANARY_TEXT_H

// Text helpers for tests: splitting output into lines, and golden files.
//
// A golden file holds one long exact output (a usage or help text) under
// tests/<program>/golden/.  tests/update_goldens.sh BUILD_DIR writes them all
// again from the built programs; review the result with "git diff".

#include <string>
#include <vector>

#include <gtest/gtest.h>

// The lines of `text` without their newlines; a last line without a newline
// counts, an empty text has no lines.
std::vector<std::string> lines_of(const std::string &text);

// `text` with every occurrence of `from` replaced by `to`.
std::string replace_all(std::string text, const std::string &from, const std::string &to);

// The contents of tests/<relative>; fails the test (and returns "") when the
// file is missing.
std::string golden_text(const std::string &relative);

// Success when `actual` is the contents of tests/<relative>; otherwise a
// failure naming the file, the first differing line of each side and how to
// regenerate the file.  Use as EXPECT_TRUE(matches_golden(out, "x/golden/y.txt")).
::testing::AssertionResult matches_golden(const std::string &actual, const std::string &relative);

#endif
