#ifndef CRCANARY_RECODEL_H
#define CRCANARY_RECODEL_H

// Copies the PNG file `input` to `output` as an 8-bit sRGB RGBA image through
// libpng's simplified interface.  Returns 0 when the output was written, 1
// otherwise, after one message on stderr naming the file concerned.
int recode_file(const char *input, const char *output);

// recodel input-file output-file
int recodel_main(int argc, char **argv);

#endif
