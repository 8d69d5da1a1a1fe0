#ifndef CRCANARY_PNG_DAMAGE_H
#define CRCANARY_PNG_DAMAGE_H

// An independent walk over a PNG datastream's chunks, and ways to damage one.

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<std::uint8_t>;

struct chunk_ref
{
   std::size_t offset; // of the length field
   std::uint32_t length;
   std::string type;
   std::size_t data() const { return offset + 8; }
   std::size_t crc() const { return offset + 8 + length; }
   std::size_t end() const { return offset + 12 + length; }
};

extern const std::uint8_t png_signature_bytes[8];

// The chunks after the signature up to the first one that does not fit in the
// data.  `complete` (when given) says whether the walk ended exactly at the end.
std::vector<chunk_ref> list_chunks(const bytes &png, bool *complete = nullptr);

// The `nth` (0-based) chunk of `type`; throws std::out_of_range when missing.
chunk_ref find_chunk(const bytes &png, const std::string &type, int nth = 0);

std::uint32_t read_be32(const bytes &b, std::size_t offset);
void write_be32(bytes &b, std::size_t offset, std::uint32_t value);

// CRC of a chunk's type and data as stored in the chunk.
std::uint32_t chunk_crc(const std::string &type, const std::uint8_t *data, std::size_t length);
bool crc_ok(const bytes &png, const chunk_ref &chunk);

bytes truncated(const bytes &png, std::size_t size);
// Flips every bit of the first CRC byte of the chunk.
void flip_crc(bytes &png, const std::string &type, int nth = 0);
// Rewrites the length field (the CRC and data stay as they were).
void set_chunk_length(bytes &png, const std::string &type, int nth, std::uint32_t length);
// Recomputes the stored CRC of the chunk from its type and data.
void fix_crc(bytes &png, const std::string &type, int nth = 0);
// Inserts a complete chunk (with a correct CRC) before the `nth` chunk of
// type `before`.
void insert_chunk(bytes &png, const std::string &before, const std::string &type, const bytes &data,
                  int nth = 0);
// Removes the chunk.
void remove_chunk(bytes &png, const std::string &type, int nth = 0);
// Replaces a chunk's data, fixing its length and CRC.
void replace_chunk_data(bytes &png, const std::string &type, const bytes &data, int nth = 0);

// The 13 bytes of IHDR data (compression and filter method 0).
bytes ihdr_data(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type,
                int interlace = 0);
// A complete chunk: length, type, data and CRC.
bytes make_chunk(const std::string &type, const bytes &data);
// The signature followed by the given complete chunks.
bytes assemble_png(const std::vector<bytes> &chunks);
// A chunk's data (the `nth` chunk of `type`: throws std::out_of_range when
// there is none).
bytes chunk_data(const bytes &png, const chunk_ref &chunk);
bytes chunk_data(const bytes &png, const std::string &type, int nth = 0);
// Where the zlib stream starts in the data of a zTXt, iTXt or iCCP chunk:
// after the keyword, the compression fields and (iTXt) the language tag and
// translated keyword.  data.size() when the data ends before it.
std::size_t compressed_start(const std::string &type, const bytes &data);
// The zlib stream in the `nth` zTXt, iTXt or iCCP chunk.
bytes compressed_stream(const bytes &png, const std::string &type, int nth = 0);
// The type of every chunk, in file order.
std::vector<std::string> chunk_types(const bytes &png);
// The IDAT data of a PNG, joined, and the length of each IDAT chunk.
bytes idat_stream(const bytes &png);
std::vector<std::uint32_t> idat_lengths(const bytes &png);
// Replaces every IDAT chunk of `png` by chunks holding `stream` cut into
// `lengths` (the last chunk takes what is left; none given: one chunk).
bytes with_idat(const bytes &png, const bytes &stream,
                const std::vector<std::uint32_t> &lengths = {});
// The same image data cut into `count` IDAT chunks of equal size (the last
// one shorter).
bytes split_idat(const bytes &png, int count);

#endif
