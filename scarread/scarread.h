// scarread: makes damaged copies of well-formed PNG files (truncations,
// damaged zlib streams, wrong lengths and CRCs, misplaced chunks, data after
// IEND) and reads each through every read sequence of libpng, under each CRC
// action and with benign errors allowed and not.  A read must end with
// libpng's error, a warning or success, never a crash or a hang, and every
// row whose image data lies before the damage must be exact.
#ifndef CRCANARY_SCARREAD_H
#define CRCANARY_SCARREAD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <png.h>

using byte_vector = std::vector<unsigned char>;

// One chunk of a datastream: `offset` is where its length field starts.
struct chunk_pos
{
   std::size_t offset;
   png_uint_32 length;
   png_uint_32 type; // four letters, big-endian
   std::size_t data() const { return offset + 8; }
   std::size_t end() const { return offset + 12 + length; }
};

// The chunks after the signature, up to the first one that does not fit in
// the data (or whose length is above 2^31 - 1).  `complete`: the walk ended
// exactly at the end of the data.  Empty without a PNG signature.
std::vector<chunk_pos> walk_chunks(const byte_vector &png, bool *complete = nullptr);

png_uint_32 chunk_type(const char *letters);
std::string chunk_name(png_uint_32 type);

// A damaged copy of a file.  `bad_crc` is the type of the one chunk whose CRC
// alone was damaged (0 for any other damage); `intact` marks the file itself.
struct damaged_file
{
   std::string what;
   byte_vector png;
   png_uint_32 bad_crc = 0;
   bool intact = false;
   int only_path = -1; // a read_path: the one sequence this copy is for (-1 every one)
};

// The largest chunk every read lets libpng hold (png_set_chunk_malloc_max).
constexpr std::size_t read_chunk_limit = std::size_t(4) << 20;

// How damage is made: `seed` chooses the random bit flips, `flips` how many
// of them land in the zlib streams and in the whole file, `every_cut`
// truncates at every byte instead of at the chunk boundaries and chosen
// points inside the chunks.
struct damage_settings
{
   std::uint32_t seed = 1;
   int flips = 12;
   bool every_cut = false;
};

// The file itself first, then every damaged copy; empty when `png` is not a
// complete datastream with IHDR first, IDAT and IEND last.
std::vector<damaged_file> make_damage(const byte_vector &png, const damage_settings &s);

// The image data that the first run of IDAT chunks of `png` inflates to (the
// filtered rows), as far as zlib inflates it without error.
byte_vector inflated_image_data(const byte_vector &png);

// How many leading bytes of `good_data` (the inflated image data of the
// intact file) the damaged file's first IDAT run reproduces exactly: rows
// whose filtered bytes all lie below this count come before the damage.
std::size_t intact_prefix(const byte_vector &damaged, const byte_vector &good_data);

// The read sequences.
enum read_path
{
   PATH_ROWS,       // png_read_info, png_read_row row by row, png_read_end
   PATH_IMAGE,      // png_read_info, png_read_image, png_read_end
   PATH_PNG,        // png_read_png (which ends with png_read_end)
   PATH_INFO_END,   // png_read_info, then png_read_end at once
   PATH_PUSH_1,     // png_process_data, 1 byte at a time
   PATH_PUSH_7,     // 7 bytes at a time
   PATH_PUSH_4096,  // 4096 bytes at a time
   PATH_PUSH_ALL,   // the whole file in one call
   PATH_SIMPLIFIED, // png_image_begin_read_from_memory, png_image_finish_read
   PATH_COUNT
};

const char *path_name(read_path p);

// The CRC actions and benign error setting of a read (benign < 0: left as
// libpng has it).
struct read_setting
{
   int crit;
   int ancil;
   int benign;
};

// The settings a read runs under; the first is libpng's default.
const std::vector<read_setting> &read_settings();
std::string setting_name(const read_setting &s);

// What one read left behind.  `pixels` holds the rows libpng delivered, in
// the file's format (simplified reads: the format libpng chose), every byte
// not written still `fill`.
struct read_outcome
{
   bool error = false;    // libpng's error ended the read
   bool finished = false; // the read sequence ran to its end
   int warnings = 0;
   std::string message; // libpng's error (or first warning)
   bool have_header = false;
   png_uint_32 width = 0, height = 0;
   int bit_depth = 0, color_type = 0, interlace = 0;
   int pixel_bits = 0; // bits per pixel of `pixels`
   std::size_t stride = 0;
   png_uint_32 format = 0; // simplified reads
   byte_vector pixels;
   int refused_blocks = 0;               // allocations above 5 MiB refused to libpng
   std::string callback_problem;         // progressive: a row callback out of range
   std::vector<unsigned char> delivered; // progressive: deliveries of each pass row
};

constexpr unsigned char pixel_fill = 0x5a;

// Reads `png` along `path` under `setting`; an image whose pixels need more
// than `pixel_limit` bytes is refused with an error before its rows are read.
read_outcome read_png_bytes(const byte_vector &png, read_path path, const read_setting &setting,
                            std::size_t pixel_limit = std::size_t(1) << 20);

// The pixel limit for the damaged copies of a file whose intact image needs
// `intact_bytes`: room for damaged headers, never below 1 MiB.
std::size_t pixel_limit_for(std::size_t intact_bytes);

// The intact file as every read must see it.
struct reference
{
   byte_vector data;           // inflated image data
   read_outcome raw;           // png_read_image of the intact file
   read_outcome simplified;    // the simplified read of the intact file
   std::size_t first_idat = 0; // offset of the first IDAT chunk
   byte_vector file;
};

// Reads the intact file; false (with libpng's message) when it cannot be read
// cleanly.
bool make_reference(const byte_vector &png, reference *ref, std::string *message);

// The libpng 1.6.39 defects a run may let pass: png_read_end straight after
// png_read_info failing on a file that needs it to succeed, and libpng asking
// for a block past png_set_chunk_malloc_max (a benign error where those are
// allowed).
struct leniency
{
   bool info_end = false;
   bool chunk_limit = false;
};

// What is wrong with one read of a damaged file, "" when nothing: the rows
// before the damage exact, the outcome the CRC action asks for, a progressive
// read that ended with every intact row delivered once, the user limits and
// the chunk limit kept.
std::string judge_read(const reference &ref, const damaged_file &d, read_path path,
                       const read_setting &setting, const read_outcome &o,
                       const leniency &lenient = leniency());

// What is wrong with two reads of one file along one path that differ only
// in benign errors (allowed, and treated as errors), "" when nothing:
// allowing them can only let a read go further, and a read that allowed them
// and warned of nothing met none, so the other read must be the same.
std::string judge_benign(const read_outcome &allowed, const read_outcome &as_errors);

// Built-in images: small files in several formats with zTXt, iTXt, iCCP and
// split IDAT, interlaced and not.
struct named_png
{
   std::string name;
   byte_vector png;
};
std::vector<named_png> builtin_images();

// The program: returns the exit status (0 every read passed, 1 a check
// failed or an input could not be used, 99 a bad command line).
int scarread_main(int argc, char **argv);

#endif
