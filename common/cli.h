#ifndef CRCANARY_CLI_H
#define CRCANARY_CLI_H

#include <cstdio>

// Conventions every program of the suite follows on its command line.

// When `arg` is "--help" (or "-h" when `short_help` is set), prints
// `help_text` on standard output and exits with status 0; when it is
// "--version", prints the version report of `program` and exits with status 0.
// Returns for any other argument.
void answer_help_or_version(const char *arg, const char *program, const char *help_text,
                            bool short_help);

// True when `arg` is one of the arguments answer_help_or_version() answers.
bool is_help_or_version(const char *arg, bool short_help);

// True when standard input is a terminal: a program that would read its
// input from there prints its usage instead of waiting for a user who does
// not know that it is waiting.
bool stdin_is_terminal();

#endif
