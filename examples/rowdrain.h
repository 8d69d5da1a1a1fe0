#ifndef CRCANARY_ROWDRAIN_H
#define CRCANARY_ROWDRAIN_H

#include <cstdio>

// Decodes one PNG datastream from `stream` row by row through libpng's
// sequential reader, keeping every unknown chunk, and discards the pixels.
// Returns 1 when libpng read the whole stream without error, 0 otherwise
// (libpng's default handler has then printed its message on stderr).
// Memory stays at two rows plus libpng's own state, also for interlaced images.
int drain_png(std::FILE *stream);

// rowdrain: arguments are ignored; exit status 0 when standard input held a
// complete, valid PNG datastream, 1 otherwise.
int rowdrain_main(int argc, char **argv);

#endif
