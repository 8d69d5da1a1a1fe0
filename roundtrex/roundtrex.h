#ifndef ROUNDTREX_ROUNDTREX_H
#define ROUNDTREX_ROUNDTREX_H

// roundtrex: reads a PNG file through libpng, writes everything the reader
// reports to a new file with a libpng writer, then compares the two files.
//
// libpng may longjmp out of every callback declared here, so they (and every
// function between a jump point and the library) use only plain storage.

#include <cstdio>

#include <png.h>

#include "output_file.h"

// Handed to libpng as the error pointer of both structures of a copy.
struct error_context
{
   const char *file_name;
};

// Chunk bits and position bits of private_chunk_state::location.
enum
{
   CHUNK_sTER = 1,
   CHUNK_vpAg = 2,
   BEFORE_PLTE = 16,
   BEFORE_IDAT = 32, // after PLTE
   AFTER_IDAT = 64
};

// The two private chunks understood by the program: "sTER" (1 byte, stereo
// mode 0 or 1) and "vpAg" (9 bytes: width, height, units).
struct private_chunk_state
{
   png_infop read_info; // null once the image data has been reached
   png_uint_32 vpAg_width;
   png_uint_32 vpAg_height;
   png_byte vpAg_units;
   png_byte sTER_mode;
   int location[2]; // 0, or chunk bit | position bit
};

// Run-wide state: lives for the whole run, only the fields said so are reset
// per file.
struct roundtrex_state
{
   const char *inname;
   const char *outname;
   int verbose;
   int status_dots;
   int strict;
   int relaxed;
   int xfail;

   png_uint_32 zero_samples; // reset by every round_trip_file
   char time_text[29];       // RFC 1123 text of the last tIME copied
   int time_present;
   int error_count; // never reset during a run
   int warning_count;
   int hint_shown;

   int last_pass; // on_read_row progress marks
   int dots_left;

   // One copy's library objects and streams, kept here (not in locals) so that
   // the recovery paths of round_trip_file can release them after a longjmp.
   std::FILE *fpin;
   std::FILE *fpout;          // output.stream while the copy is written
   struct output_file output; // see output_file.h
   png_structp read_ptr;
   png_infop read_info;
   png_infop end_info;
   png_structp write_ptr;
   png_infop write_info;
   png_infop write_end_info;
   png_bytep row_buf;

   error_context context;
   private_chunk_state chunks;

   // Test seam: when set, changes each row the writer is about to encode
   // (before the zero-sample tally), as a faulty writer would.
   void (*write_row_fault)(png_row_infop row_info, png_bytep row);
   // Test seam: when set, changes what the writer was handed for the chunks
   // in front of the image data (after_idat 0) or after it (1) before they
   // are written, as a faulty writer would.
   void (*copy_info_fault)(png_structp write, png_infop info, int after_idat);
};

extern roundtrex_state run;

// Puts every run-wide field back to its start-of-run value.
void reset_run_state();

// Copies `inname` to `outname` and compares them: 0 pass, 1 fail.
int round_trip_file(const char *inname, const char *outname);

// Decodes both files and compares what they hold: header, palette,
// transparency and every row (the padding bits of a row's last byte aside).
// Returns 0 when the images are the same; otherwise prints "Files %s and %s
// hold different images: ..." (or "Could not decode %s") and returns 1.
int compare_images(const char *inname, const char *outname);

// Checks that every chunk of `inname` is in `outname` where the PNG format
// lets a copy put it (known chunks by their own placing rules, unknown chunks
// on the same side of PLTE and IDAT as in the input), with the same data
// where the writer copies it unchanged.  Prints "%s: chunk %s ..." (input
// file, chunk) for each chunk missing, changed or out of place; 0 when none.
int compare_chunks(const char *inname, const char *outname);

// The whole program: start-up lines, options, tests, report; the exit status.
int roundtrex_main(int argc, char **argv);

void on_libpng_warning(png_structp png, png_const_charp message);
void on_libpng_error(png_structp png, png_const_charp message);

int on_private_chunk(png_structp png, png_unknown_chunkp chunk);
int note_chunk_position(png_const_structp png, private_chunk_state *state, int chunk_bit);
void emit_private_chunks(png_structp write, int position_bit);

void tally_zero_samples(png_structp png, png_row_infop row_info, png_bytep row);

void on_read_row(png_structp png, png_uint_32 row_number, int pass);
void on_write_row(png_structp png, png_uint_32 row_number, int pass);

void check_text_compression(png_structp png, png_textp text, int num_text);

// Whether a tRNS chunk read from an image of this format is handed to the
// writer: a grey or RGB value above 2^bit_depth is dropped.
bool trns_copyable(int color_type, int bit_depth, png_const_color_16p trans_color);

// Sets run.time_text from `time` ("*** invalid time ***" when the library
// cannot format it).
void set_time_text(png_const_timep time);

#endif
