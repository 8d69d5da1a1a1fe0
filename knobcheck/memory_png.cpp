// knobcheck: writing and reading PNG datastreams in memory, and the chunk
// surgery the checks need.
#include "knobcheck.h"
#include "version.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include <zlib.h>

namespace {

// Stores the message, cut to the size of the buffer, in the knob_messages given as the error
// pointer. It then longjmps back to the setjmp in write_guarded or read_guarded, which returns
// false.
void on_error(png_structp png, png_const_charp message)
{
   knob_messages *m = static_cast<knob_messages *>(png_get_error_ptr(png));
   m->failed = true;
   std::snprintf(m->error, sizeof m->error, "%s", message);
   png_longjmp(png, 1);
}

// Every warning is counted, but only the first one's text is kept. The read or write then goes on.
void on_warning(png_structp png, png_const_charp message)
{
   knob_messages *m = static_cast<knob_messages *>(png_get_error_ptr(png));
   if (m->warnings++ == 0)
      std::snprintf(m->first_warning, sizeof m->first_warning, "%s", message);
}

// Appends each block libpng writes, so out grows into the whole datastream in order.
void on_write(png_structp png, png_bytep data, size_t size)
{
   png_bytes *out = static_cast<png_bytes *>(png_get_io_ptr(png));
   out->insert(out->end(), data, data + size);
}

// on_write keeps no buffer of its own, so a flush has nothing to do.
void on_flush(png_structp) {}

// The rest of a datastream being read.
struct source
{
   const unsigned char *next;
   size_t left;
};

// A request for more bytes than remain raises a libpng error instead of a short read. A truncated
// datastream therefore ends through on_error.
void on_read(png_structp png, png_bytep data, size_t size)
{
   source *s = static_cast<source *>(png_get_io_ptr(png));
   if (size > s->left)
      png_error(png, "read beyond the end of the data");
   std::memcpy(data, s->next, size);
   s->next += size;
   s->left -= size;
}

// Plain storage only between setjmp and the libpng calls: the rows live in
// the caller's vectors.
bool write_guarded(png_structp png, png_infop info, const knob_image &image, const knob_write &how,
                   png_bytes *out)
{
   // setjmp returns nonzero when on_error jumps here. The caller still destroys the structures.
   if (setjmp(png_jmpbuf(png)))
      return false;
   png_set_write_fn(png, out, on_write, on_flush);
   png_set_IHDR(png, info, image.width, image.height, image.depth, image.colour_type,
                image.interlace, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
   // The palette is set before the hook so the hook can see it or replace it before png_write_info
   // writes PLTE.
   if (how.palette_size > 0)
      png_set_PLTE(png, info, how.palette, how.palette_size);
   if (how.before_info)
      how.before_info(png, info, how.context);
   png_write_info(png, info);
   if (how.after_info)
      how.after_info(png, info, how.context);
   // Replacement rows must hold at least image.height entries, since the loop indexes them by y
   // just as it would the image's own rows.
   const std::vector<png_bytes> &rows = how.rows ? *how.rows : image.rows;
   // png_set_interlace_handling returns the number of passes, 7 for Adam7 and 1 otherwise. Every
   // full row is handed over on each pass, and libpng takes the pixels that pass needs.
   const int passes = png_set_interlace_handling(png);
   for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < image.height; ++y)
         png_write_row(png, rows[y].data());
   // No chunks after the image data: libpng 1.6.39 writes an eXIf chunk
   // of the info structure again there.
   png_write_end(png, nullptr);
   return true;
}

bool read_guarded(png_structp png, png_infop info, const png_bytes &data, const knob_read &how,
                  knob_image *image, source *src)
{
   if (setjmp(png_jmpbuf(png)))
      return false;
   // The first skip bytes are never seen by libpng. knob_read_png has already refused a skip
   // longer than the data.
   src->next = data.data() + how.skip;
   src->left = data.size() - how.skip;
   png_set_read_fn(png, src, on_read);
   if (how.before_info)
      how.before_info(png, info, how.context);
   png_read_info(png, info);
   if (how.after_info)
      how.after_info(png, info, how.context);
   // This must come before png_read_update_info, so that the row size and transforms it computes
   // include de-interlacing.
   const int passes = png_set_interlace_handling(png);
   png_read_update_info(png, info);
   png_uint_32 width, height;
   int depth, colour_type, interlace;
   png_get_IHDR(png, info, &width, &height, &depth, &colour_type, &interlace, nullptr, nullptr);
   image->width = width;
   image->height = height;
   image->depth = depth;
   image->colour_type = colour_type;
   image->interlace = interlace;
   // Rows are sized by png_get_rowbytes after the update. They therefore fit the transformed rows,
   // not the rows as stored in the file.
   image->rows.assign(height, png_bytes(png_get_rowbytes(png, info)));
   // Every pass reads into the same rows, which start zeroed. libpng combines each pass's pixels
   // into them, so the rows are complete after the last pass.
   for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y)
         png_read_row(png, image->rows[y].data(), nullptr);
   // png_read_end reads the chunks after the image data into the same info structure, so at_end
   // can see them.
   png_read_end(png, info);
   if (how.at_end)
      how.at_end(png, info, how.context);
   return true;
}

} // namespace

bool knob_write_png(const knob_image &image, const knob_write &how, png_bytes *out,
                    knob_messages *messages)
{
   // out is cleared first. After a failure it may hold part of a datastream.
   out->clear();
   png_structp png = png_create_write_struct(LIBPNG_CALLER_VERSION, messages, on_error, on_warning);
   // If png_create_write_struct fails, png is null, so info stays null as well. Both failures
   // report "out of memory".
   png_infop info = png ? png_create_info_struct(png) : nullptr;
   if (info == nullptr)
   {
      png_destroy_write_struct(&png, nullptr);
      messages->failed = true;
      std::snprintf(messages->error, sizeof messages->error, "out of memory");
      return false;
   }
   // The structures are destroyed here, after the guarded function has returned, on success and on
   // failure alike.
   const bool ok = write_guarded(png, info, image, how, out);
   png_destroy_write_struct(&png, &info);
   return ok;
}

bool knob_read_png(const png_bytes &data, const knob_read &how, knob_image *image,
                   knob_messages *messages)
{
   png_structp png = png_create_read_struct(LIBPNG_CALLER_VERSION, messages, on_error, on_warning);
   png_infop info = png ? png_create_info_struct(png) : nullptr;
   // A skip past the end of the data is reported like an allocation failure, with the same
   // message.
   if (info == nullptr || how.skip > data.size())
   {
      png_destroy_read_struct(&png, &info, nullptr);
      messages->failed = true;
      std::snprintf(messages->error, sizeof messages->error, "cannot start the read");
      return false;
   }
   // src lives in this frame, so it outlives every on_read call made from read_guarded.
   source src{nullptr, 0};
   const bool ok = read_guarded(png, info, data, how, image, &src);
   png_destroy_read_struct(&png, &info, nullptr);
   return ok;
}

namespace {

// Calls `f(type, offset of the chunk's length field, data length)` for each
// chunk, in order, until it returns false.
template <typename F>
void each_chunk(const png_bytes &png, F f)
{
   // Chunks start after the 8-byte signature, which is not checked.
   size_t pos = 8;
   // A chunk takes 12 bytes besides its data: length, type and CRC. A header that no longer fits
   // stops the walk.
   while (pos + 12 <= png.size())
   {
      const png_uint_32 length = png_get_uint_32(&png[pos]);
      // A length that runs past the end stops the walk quietly, after the chunks before it have
      // been visited. Writing the test as a subtraction keeps it from overflowing.
      if (length > png.size() - pos - 12)
         return;
      const std::string type(reinterpret_cast<const char *>(&png[pos + 4]), 4);
      if (!f(type, pos, static_cast<size_t>(length)))
         return;
      // For example, a 13-byte IHDR at offset 8 moves pos to 33.
      pos += 12 + length;
   }
}

} // namespace

// The data of the IDAT chunks are joined in file order. With no IDAT the stream is empty.
png_bytes knob_idat_stream(const png_bytes &png)
{
   png_bytes stream;
   each_chunk(png, [&](const std::string &type, size_t pos, size_t length) {
      if (type == "IDAT")
         stream.insert(stream.end(), png.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                       png.begin() + static_cast<std::ptrdiff_t>(pos + 8 + length));
      return true;
   });
   return stream;
}

bool knob_inflate(const png_bytes &stream, png_bytes *out)
{
   out->clear();
   z_stream z;
   std::memset(&z, 0, sizeof z);
   if (inflateInit(&z) != Z_OK)
      return false;
   z.next_in = const_cast<Bytef *>(stream.data());
   z.avail_in = static_cast<uInt>(stream.size());
   // Output is gathered through a 16 KiB buffer that is refilled on each round.
   unsigned char buffer[16384];
   int status = Z_OK;
   while (status == Z_OK)
   {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      status = inflate(&z, Z_NO_FLUSH);
      out->insert(out->end(), buffer, buffer + (sizeof buffer - z.avail_out));
      // Z_BUF_ERROR with no input left means the stream stopped before its end. The loop breaks
      // and the result is false.
      if (status == Z_BUF_ERROR && z.avail_in == 0)
         break;
   }
   inflateEnd(&z);
   // True only when a whole zlib stream was inflated. out keeps whatever was inflated in either
   // case.
   return status == Z_STREAM_END;
}

std::vector<png_bytes> knob_chunk_data(const png_bytes &png, const char *type)
{
   std::vector<png_bytes> found;
   each_chunk(png, [&](const std::string &t, size_t pos, size_t length) {
      if (t == type)
         found.emplace_back(png.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                            png.begin() + static_cast<std::ptrdiff_t>(pos + 8 + length));
      return true;
   });
   return found;
}

// Only the first chunk of type is changed. If no chunk matches, the copy equals png.
png_bytes with_bad_crc(const png_bytes &png, const char *type)
{
   png_bytes copy = png;
   each_chunk(png, [&](const std::string &t, size_t pos, size_t length) {
      if (t != type)
         return true;
      // Flips bits in the last CRC byte. For an IHDR at offset 8 with length 13, that is byte 8 +
      // 8 + 13 + 3 = 32.
      copy[pos + 8 + length + 3] ^= 0x5a;
      return false;
   });
   return copy;
}

png_bytes with_chunk_before_idat(const png_bytes &png, const char *type, const png_bytes &data)
{
   // Builds the new chunk as length, four type bytes, data and CRC. The CRC covers the type and
   // the data, as PNG requires.
   png_bytes chunk(12 + data.size());
   png_save_uint_32(chunk.data(), static_cast<png_uint_32>(data.size()));
   std::memcpy(&chunk[4], type, 4);
   std::copy(data.begin(), data.end(), chunk.begin() + 8);
   png_save_uint_32(&chunk[8 + data.size()], static_cast<png_uint_32>(crc32(
                                                0, &chunk[4], static_cast<uInt>(4 + data.size()))));
   png_bytes copy = png;
   // The chunk is inserted at the first IDAT's length field, and the walk stops there. Offsets
   // come from png, not from the growing copy. With no IDAT the copy is returned unchanged.
   each_chunk(png, [&](const std::string &t, size_t pos, size_t) {
      if (t != "IDAT")
         return true;
      copy.insert(copy.begin() + static_cast<std::ptrdiff_t>(pos), chunk.begin(), chunk.end());
      return false;
   });
   return copy;
}
