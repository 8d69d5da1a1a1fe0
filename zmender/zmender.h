// zmender.h: records and functions of the PNG chunk, CRC and zlib stream
// checker and fixer.
//
// The code is plain C style on purpose: stop() leaves a file with longjmp
// through libpng's frames and ours, so no function that can run between
// drive_libpng() and stop() keeps an object with a destructor.
#ifndef ZMENDER_H
#define ZMENDER_H

#include <csetjmp>
#include <cstdio>

#include <png.h>
#include <zlib.h>

#include "output_file.h"
#include "read_limits.h"

// Chunk types as big-endian 32-bit values.
#define CHUNK_IHDR 0x49484452U
#define CHUNK_PLTE 0x504c5445U
#define CHUNK_IDAT 0x49444154U
#define CHUNK_IEND 0x49454e44U
#define CHUNK_bKGD 0x624b4744U
#define CHUNK_cHRM 0x6348524dU
#define CHUNK_gAMA 0x67414d41U
#define CHUNK_iCCP 0x69434350U
#define CHUNK_sRGB 0x73524742U
#define CHUNK_sBIT 0x73424954U
#define CHUNK_tRNS 0x74524e53U
#define CHUNK_fRAc 0x66524163U
#define CHUNK_gIFg 0x67494667U
#define CHUNK_gIFt 0x67494674U
#define CHUNK_gIFx 0x67494678U
#define CHUNK_hIST 0x68495354U
#define CHUNK_iTXt 0x69545874U
#define CHUNK_oFFs 0x6f464673U
#define CHUNK_pCAL 0x7043414cU
#define CHUNK_pHYs 0x70485973U
#define CHUNK_sCAL 0x7343414cU
#define CHUNK_sPLT 0x73504c54U
#define CHUNK_sTER 0x73544552U
#define CHUNK_tEXt 0x74455874U
#define CHUNK_tIME 0x74494d45U
#define CHUNK_zTXt 0x7a545874U

// Strip levels (global::strip).
#define STRIP_NONE      0
#define STRIP_CRC       1
#define STRIP_UNSAFE    2
#define STRIP_UNUSED    3
#define STRIP_TRANSFORM 4
#define STRIP_COLOR     5
#define STRIP_ALL       6

// The number of strip levels, for tables indexed by level.
#define STRIP_LEVELS (STRIP_ALL + 1)

// zlib::state: how far the check has gone in a zlib stream.  The values are
// ordered, so "state < ZLIB_IN_STREAM" means the header is not yet read.
#define ZLIB_NO_INFLATE -1 // no inflate stream set up
#define ZLIB_CMF_NEXT   0  // header byte CMF next
#define ZLIB_FLG_NEXT   1  // header byte FLG next
#define ZLIB_IN_STREAM  2  // in the deflate data
#define ZLIB_ENDED      3  // the stream has ended

// Status bits of a file and of the run.
#define FAR_BACK_FIXED 0x01
#define BAD_CRC        0x02
#define BAD_LENGTH     0x04
#define TRUNCATED      0x08
#define UNREADABLE     0x10
#define WRITE_FAILED   0x20
#define INTERNAL_FAULT 0x40
// A zlib stream was repaired (its header check value, or data after its end
// cut off) or its chunk removed because the stream does not decode: libpng
// reading the file as it stands would fail or lose that chunk.
#define STREAM_REPAIRED 0x80

// Stop codes: the word of the ERR line and the prefix of the message.
#define WARNING_CODE          1
#define LIBPNG_ERROR_CODE     2
#define ZLIB_ERROR_CODE       3
#define INVALID_ERROR_CODE    4
#define READ_ERROR_CODE       5
#define WRITE_ERROR_CODE      6
#define UNEXPECTED_ERROR_CODE 7

// file::state
#define STATE_START      0
#define STATE_CHUNKS     1
#define STATE_IMAGE_DATA 2

// Results of zlib_advance() and zlib_run().
#define ZLIB_OK       0
#define ZLIB_DONE     1
#define ZLIB_FAR_BACK (-1)
#define ZLIB_FAILED   2
#define ZLIB_RETRY    3 // a block-fed run that must be repeated byte by byte

// Exact unsigned numbers: up to 5 digits of 16 bits, least significant first.
// The digit count has no leading zero digits, so 0 has no digits.
#define UARB_DIGITS 5
typedef png_uint_16 uarb[UARB_DIGITS];

// A node of the list of IDAT chunk lengths.  The first node lives in struct
// global with room for 16 lengths; later ones are allocated, each twice as
// large as the one before, and kept for the rest of the run.
struct IDAT_list
{
   struct IDAT_list *next;
   png_uint_32 length; // capacity of lengths
   png_uint_32 count;  // lengths in use
   png_uint_32 *lengths;
};

#define IDAT_STORE_LENGTH 16

struct global
{
   unsigned int errors : 1;
   unsigned int warnings : 1;
   unsigned int optimize : 1;
   unsigned int quiet : 2;
   unsigned int verbose : 3;
   unsigned int strip : 3;
   unsigned int keep_partial : 1; // "--keep-partial": keep the output of a stopped file
   unsigned int summary : 1;      // "--summary": a plain-words line per file
   png_uint_32 max_idat_size;     // 0: keep the input's IDAT sizes
   png_uint_32 exit_mask;
   struct IDAT_list idat_store;
   png_uint_32 idat_store_lengths[IDAT_STORE_LENGTH];
   int zlib_bytewise;             // feed inflate one byte at a time (reference path)
   struct alloc_hook *alloc_hook; // test hook: counts and fails libpng's allocations
};

struct chunk;
struct IDAT;
struct zlib;

// Chunk types named in a "--summary" line: the first few distinct ones.
#define SUMMARY_TYPES 6
struct type_list
{
   png_uint_32 type[SUMMARY_TYPES];
   int count;
   int more; // further types were not kept
};

// What the check of one file found and repaired, for "--summary".
struct file_summary
{
   struct type_list bad_crc;          // CRC wrong ...
   struct type_list crc_fixed;        // ... and recomputed
   struct type_list removed_crc;      // ... and the chunk removed (--strip=crc)
   struct type_list bad_length;       // length wrong
   struct type_list length_fixed;     // ... and found again
   struct type_list end_not_found;    // no CRC and next header found after it
   struct type_list reserved;         // reserved bit of the type set
   struct type_list far_back;         // window too small, enlarged
   struct type_list header_check;     // zlib header check value repaired
   struct type_list smaller_window;   // window made smaller
   struct type_list broken_stream;    // stream that does not decode
   struct type_list removed_broken;   // chunk removed for its stream
   struct type_list extra_compressed; // data after the end of the stream, cut off
   struct type_list stripped;         // removed by --strip
   int extra_uncompressed;            // the image data inflate to more than needed
   int after_iend;                    // bytes follow IEND
   int iend_added;                    // the file ends after a complete chunk
   int opened;                        // the input and output were opened
   char stop_message[96];             // why reading stopped, if it did
};

struct file
{
   struct global *global;
   const char *file_name;
   const char *output_name;
   png_uint_32 status_code;
   int read_errno;
   int write_errno;

   png_uint_32 width;
   png_uint_32 height;
   png_byte bit_depth;
   png_byte color_type;
   png_byte compression_method;
   png_byte filter_method;
   png_byte interlace_method;
   uarb image_bytes;
   int image_digits;

   std::FILE *in_stream;
   std::FILE *out_stream;
   struct output_file output; // out_stream is its stream
   int completed;             // the input was read to its end (IEND)
   int image_data_done;       // the IDAT stream has been handed over
   int iend_missing;          // the file ended cleanly: IEND is supplied
   struct file_summary summary;
   std::jmp_buf jump_target; // where stop() returns to, set in drive_libpng
   int stop_code;            // the code stop() was given

   std::fpos_t data_pos; // data of the chunk whose header is below
   png_uint_32 header_length;
   png_uint_32 header_type; // 0 after IEND
   png_uint_32 read_crc;
   png_uint_32 read_count;
   png_uint_32 written_count;
   int state;

   struct chunk *chunk;
   struct IDAT *idat;
   struct zlib *zlib; // the stream check under way, released by stop()

   void *alloc_ptr;
   void (*alloc)(struct file *file, int idat);
};

struct chunk
{
   struct file *file;
   struct global *global;
   uarb uncompressed_bytes;
   int uncompressed_digits;
   uarb compressed_bytes;
   int compressed_digits;
   std::fpos_t data_pos;
   png_uint_32 chunk_length;
   png_uint_32 chunk_type;
   png_uint_32 output_crc;
   png_uint_32 patch_offset;
   int patch_length;
   png_byte patch_bytes[2];
};

struct zlib
{
   struct IDAT *idat;
   struct chunk *chunk;
   struct file *file;
   struct global *global;
   png_uint_32 rewrite_offset;
   uarb compressed_bytes;
   int compressed_digits;
   uarb uncompressed_bytes;
   int uncompressed_digits;
   int file_bits;
   int ok_bits;
   int header_fixed;
   z_stream z;
   png_uint_32 trailing_bytes;
   int state; // ZLIB_NO_INFLATE ... ZLIB_ENDED, in stream order
   int last_rc;
   int window_bits; // 0: the stream's own
   png_byte new_header[2];

   // Block-fed checking: what earlier runs of this check have proved.
   int bytewise;                // this run feeds inflate byte by byte
   int run_exact;               // this run's counts are those of a byte-wise run
   unsigned long long run_out;  // bytes inflated in this run
   int done_known;              // a run has decoded the whole stream
   unsigned long long done_out; // bytes that stream inflates to
   long max_distance;           // largest match distance, -1 until scanned
   png_byte stream_header[2];   // CMF and FLG as they are in the file
   std::fpos_t stream_start;    // input position of CMF
};

struct IDAT
{
   struct file *file;
   struct global *global;
   struct IDAT_list *idat_list_head;
   struct IDAT_list *idat_list_tail;
   struct IDAT_list *idat_cur;
   png_uint_32 idat_count;
   png_uint_32 idat_index;
   png_uint_32 idat_length;
};

// The per-file block of check_one_file().
struct file_work
{
   struct file file;
   struct chunk chunk;
   struct IDAT idat;
};

// The allocation callback of file_init() for a file whose alloc_ptr is a
// file_work: sets up its IDAT (idat != 0) or chunk record.
void file_work_allocate(struct file *file, int idat);

// ---- records.cpp: poisoning, CRC, reading primitives, messages, stop ----
void poison_fill(void *p, std::size_t size);
void poison_reset(void);

png_uint_32 crc_add_byte(png_uint_32 crc, png_byte byte);
png_uint_32 crc_of_type(png_uint_32 type);

int next_byte(struct file *file); // a byte, or EOF
int read_u32_be(struct file *file, png_uint_32 *value);
png_byte data_byte(struct file *file);
int read_and_crc(struct file *file, png_uint_32 length);
png_uint_32 crc_add_bytes(png_uint_32 crc, png_const_bytep data, std::size_t count);
void data_bytes(struct file *file, png_bytep buffer, std::size_t count);
void emit_bytes(struct file *file, png_const_bytep data, std::size_t count);
void get_position(struct file *file, std::fpos_t *pos);
void save_position(struct file *file);
void restore_position(struct file *file, const std::fpos_t *pos);
void skip_bytes(struct file *file, long count, const char *message);
void rewind_chunk(struct chunk *chunk);
void emit_byte(struct file *file, png_byte byte);

int type_is_letters(png_uint_32 type);   // four ASCII letters
int type_is_plausible(png_uint_32 type); // ... and the reserved bit clear
int strip_this_chunk(const struct global *global, png_uint_32 type);

void chunk_init(struct chunk *chunk, struct file *file);
void chunk_release(struct chunk *chunk);

void put_type(png_uint_32 type, std::FILE *out);
void put_sanitised(const char *text, std::FILE *out);
const char *stop_word(int code);
const char *stop_prefix(int code);
void report_message(struct file *file, int code, const char *message);
void report_if_errors(struct file *file, int code, const char *message);
void chunk_note(struct file *file, png_uint_32 type, const char *message);
[[noreturn]] void stop(struct file *file, int code, const char *message);
void summary_add(struct type_list *list, png_uint_32 type);
void print_summary(struct file *file, const char *output, const char *note);
[[noreturn]] void stop_bad_header(struct file *file, const char *message);
[[noreturn]] void internal_error(struct file *file, const char *message);

// ---- uarb.cpp / zlib_check.cpp ----
int uarb_set(uarb result, unsigned long long value);
int uarb_copy(uarb to, const uarb from, int digits);
int uarb_add32(uarb num, int digits, png_uint_32 add);
int uarb_inc(uarb num, int digits, int add);
int uarb_mult_digit(uarb acc, int acc_digits, const uarb num, int num_digits, png_uint_16 val);
int uarb_mult32(uarb acc, int acc_digits, const uarb num, int num_digits, png_uint_32 val);
int uarb_shift(uarb inout, int digits, unsigned int right_shift);
int uarb_cmp(const uarb a, int adigits, const uarb b, int bdigits);
void uarb_print(const uarb num, int digits, std::FILE *out);

int calc_image_size(struct file *file);
int process_zTXt_iCCP(struct file *file);
int process_iTXt(struct file *file);
int zlib_check(struct file *file, png_uint_32 offset);
int zlib_open(struct zlib *zlib, struct IDAT *idat, struct chunk *chunk, int window_bits,
              png_uint_32 offset);
int zlib_reset(struct zlib *zlib, int window_bits);
int zlib_run(struct zlib *zlib);
int zlib_advance(struct zlib *zlib, png_uint_32 nbytes);
void zlib_close(struct zlib *zlib);
void zlib_report(struct zlib *zlib, int unexpected);
const char *zlib_flevel(const struct zlib *zlib);
const char *zlib_rc_name(const struct zlib *zlib);
// The zlib check's steps that the whole-stream run shares (zlib_check.cpp):
// one header byte as a run takes it, the record of a run that decoded the
// stream, and the IDAT list cut after the chunk `i` of `node` where the stream
// ended.
void zlib_header_byte(struct zlib *zlib, png_bytep byte_ptr);
void zlib_record(struct zlib *zlib, png_uint_32 in, png_uint_32 nbytes);
void zlib_idat_ended(struct zlib *zlib, struct IDAT_list *node, png_uint_32 i);
// The first run over the IDAT stream decoded whole with libdeflate
// (whole_idat.cpp): ZLIB_DONE as a run of inflate would end, or ZLIB_RETRY,
// with the zlib state as it was, where inflate must run instead.
int zlib_run_whole(struct zlib *zlib);
int smallest_window_for(const uarb size, int digits);

// ---- idat.cpp ----
void IDAT_init(struct IDAT *idat, struct file *file);
int process_IDAT(struct file *file);
png_uint_32 rechunk_length(struct IDAT *idat, int first);
void IDAT_advance(struct file *file);
png_uint_32 IDAT_advance_run(struct file *file, png_uint_32 count);
int IDAT_stream_ended(const struct IDAT *idat);
void IDAT_end(struct IDAT **idat_ref);
struct IDAT_list *IDAT_list_grow(struct IDAT_list *node);

// ---- driver.cpp ----
void global_setup(struct global *global);
int global_teardown(struct global *global);
[[noreturn]] void print_usage(const char *program);
void print_help(std::FILE *out, const char *program);
void check_one_file(struct global *global, const char *file_name, const char *output_name);
int file_init(struct file *file, struct global *global, const char *file_name,
              const char *output_name, void *alloc_ptr, void (*alloc)(struct file *, int));
int drive_libpng(struct file *file);
int file_finish(struct file *file);
void load_chunk(struct file *file);
int zmender_main(int argc, char **argv);

// The help text, one entry per line; help_line_count() lines.
extern const char *const help_text[];
int help_line_count(void);

#endif
