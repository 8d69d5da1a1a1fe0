// forgen: the "--insert" requests, their data sources, the two text chunks
// every image carries, and the libpng message handlers.
#include "forgen.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tempfile.h"

namespace {

const char copyright_text[] = "\xA9 2026 The crcanary authors";

const char licensing_text[] =
   "The crcanary authors dedicate forgen and the test images it writes to the public domain "
   "under the CC0 1.0 Universal dedication, published at "
   "https://creativecommons.org/publicdomain/zero/1.0/";

// Size of the stack array in parse_insert and so the most parameters one --insert request may
// carry.
constexpr int MAX_PARAMETERS = 1024;

// Reading the first byte as unsigned char keeps bytes above 127 valid for isdigit.
bool starts_with_digit(const char *text)
{
   return std::isdigit(static_cast<unsigned char>(text[0])) != 0;
}

// An unsigned number in C notation (decimal, 0x hexadecimal, 0 octal) that
// fills the whole text; false when empty, signed, trailing or out of range.
bool whole_number(const char *text, unsigned long limit, unsigned long *value)
{
   // Requiring a leading digit rejects the leading spaces, "+" and "-" that strtoul would
   // otherwise accept, so "-1" fails here instead of wrapping to a huge value.
   if (!starts_with_digit(text))
      return false;
   errno = 0;
   char *end = nullptr;
   *value = std::strtoul(text, &end, 0);
   // All three tests are needed: "12a" stops with end at "a", "99999999999999999999" sets ERANGE,
   // and "0x10000" parses to 65536, which a limit of 65535 rejects.
   return errno == 0 && *end == '\0' && *value <= limit;
}

// The count of a "count*pattern" parameter, or false when it is not of that
// form.  *pattern is set to the text after the "*".
bool pattern_count(const char *param, unsigned long long *count, const char **pattern)
{
   if (!starts_with_digit(param))
      return false;
   errno = 0;
   char *end = nullptr;
   *count = std::strtoull(param, &end, 0);
   // A digit run that is not followed by "*", such as "2024 notes", is not a pattern, and callers
   // then treat the text another way.
   if (*end != '*')
      return false;
   // An overflowing count is saturated rather than refused, so the size checks in
   // make_pattern_data and iccp_profile_data reject it later with their own messages.
   if (errno == ERANGE)
      *count = ~0ULL;
   *pattern = end + 1;
   return true;
}

// A record with room for `count` parameters and `extra` bytes after them.
chunk_insert *new_chunk_insert(const char *name, insert_function apply, int count, size_t extra)
{
   // One block holds the record, then the params pointer array, then `extra` bytes, so a single
   // free in free_inserts releases all three.
   const size_t size = sizeof(chunk_insert) + static_cast<size_t>(count) * sizeof(png_charp) +
                       extra;
   chunk_insert *c = static_cast<chunk_insert *>(std::malloc(size));
   if (c == nullptr)
   {
      std::fprintf(stderr, "--insert %s: out of memory allocating %d parameters\n", name, count);
      forgen_fail();
   }
   c->next_insert = nullptr;
   c->apply = apply;
   c->param_count = count;
   // The pointer array starts just past the record in the same allocation.
   c->params = reinterpret_cast<png_charpp>(c + 1);
   return c;
}

// A record whose parameters are copies of `strings`, kept with the record.
chunk_insert *join_strings(const char *name, insert_function apply, int count,
                           const char *const *strings)
{
   size_t extra = 0;
   for (int i = 0; i < count; ++i)
      extra += std::strlen(strings[i]) + 1;
   chunk_insert *c = new_chunk_insert(name, apply, count, extra);
   png_charp p = reinterpret_cast<png_charp>(c->params + count);
   for (int i = 0; i < count; ++i)
   {
      const size_t length = std::strlen(strings[i]) + 1;
      std::memcpy(p, strings[i], length);
      c->params[i] = p;
      p += length;
   }
   return c;
}

void check_count(int count, int expected)
{
   if (count != expected)
   {
      std::fputs("bad parameter count (internal error)\n", stderr);
      forgen_fail();
   }
}

void blank_text(png_textp text, png_charp keyword)
{
   text->compression = PNG_TEXT_COMPRESSION_NONE;
   text->key = keyword;
   text->text = nullptr;
   text->text_length = 0;
   text->itxt_length = 0;
   text->lang = nullptr;
   text->lang_key = nullptr;
}

void fill_text(png_structp png, png_infop info, png_textp text, png_charp param)
{
   png_bytep data = nullptr;
   // A "<" prefix names a file whose whole content becomes the text.
   if (param[0] == '<')
   {
      size_t length = 0;
      data = read_whole_file(param + 1, &length);
      text->text = reinterpret_cast<png_charp>(data);
      text->text_length = length;
   }
   else if (starts_with_digit(param))
   {
      // A digit prefix is tried as "count*pattern"; if it is not one, or the count is 0,
      // make_pattern_data returns 0 and the parameter is used literally.
      const size_t count = make_pattern_data(param, &data);
      if (count > 0)
      {
         text->text = reinterpret_cast<png_charp>(data);
         text->text_length = count;
      }
      else
         text->text = param;
   }
   else
      text->text = param;

   // data is freed only after png_set_text; when the literal parameter was used, data is still
   // null and the free does nothing.
   png_set_text(png, info, text, 1);
   std::free(data);
}

void text_inserter(png_structp png, png_infop info, int count, png_charpp params)
{
   check_count(count, 2);
   png_text text;
   blank_text(&text, params[0]);
   fill_text(png, info, &text, params[1]);
}

void ztxt_inserter(png_structp png, png_infop info, int count, png_charpp params)
{
   check_count(count, 2);
   png_text text;
   blank_text(&text, params[0]);
   text.compression = PNG_TEXT_COMPRESSION_zTXt;
   fill_text(png, info, &text, params[1]);
}

void itxt_inserter(png_structp png, png_infop info, int count, png_charpp params)
{
   check_count(count, 4);
   png_text text;
   blank_text(&text, params[0]);
   // This marks the iTXt chunk as compressed; the language and translated keyword come from the
   // request's second and third parameters.
   text.compression = PNG_ITXT_COMPRESSION_zTXt;
   text.lang = params[1];
   text.lang_key = params[2];
   fill_text(png, info, &text, params[3]);
}

void iccp_inserter(png_structp png, png_infop info, int count, png_charpp params)
{
   check_count(count, 2);
   size_t length = 0;
   png_bytep data = iccp_profile_data(params[1], &length);
   // A result shorter than 4 bytes cannot hold the profile length field, and then no iCCP chunk is
   // set.
   if (length >= 4)
      png_set_iCCP(png, info, params[0], 0, data, static_cast<png_uint_32>(length));
   std::free(data);
}

void hist_inserter(png_structp png, png_infop info, int count, png_charpp params)
{
   // The array has room for 256 entries, the most that parse_insert lets through for hIST; entries
   // past count stay zero.
   png_uint_16 frequencies[256] = {};
   for (int i = 0; i < count; ++i)
   {
      unsigned long value = 0;
      if (!whole_number(params[i], 65535, &value))
      {
         std::fprintf(stderr, "hIST[%d]: %s: invalid frequency\n", i, params[i]);
         forgen_fail();
      }
      frequencies[i] = static_cast<png_uint_16>(value);
   }
   png_set_hIST(png, info, frequencies);
}

png_byte sbit_value(png_structp png, const char *param, unsigned long limit)
{
   unsigned long value = 0;
   if (!whole_number(param, limit, &value))
      png_error(png, "sBIT: invalid sBIT value");
   return static_cast<png_byte>(value);
}

void sbit_inserter(png_structp png, png_infop info, int count, png_charpp params)
{
   const int color_type = png_get_color_type(png, info);
   // Palette images take sBIT values up to 8, whatever their index bit depth; other types are
   // limited by the image bit depth.
   const unsigned long limit = (color_type & PNG_COLOR_MASK_PALETTE) ? 8
                                                                     : png_get_bit_depth(png, info);
   const bool colour = (color_type & PNG_COLOR_MASK_COLOR) != 0;
   const bool alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0;
   // The count that parse_insert allowed (0 to 4) is only checked against the colour type here,
   // once the image header is known: rgb alpha needs 4, gray needs 1.
   const int required = (colour ? 3 : 1) + (alpha ? 1 : 0);
   if (count != required)
      png_error(png, "sBIT: incorrect parameter count");

   png_color_8 sbit;
   if (colour)
   {
      sbit.red = sbit_value(png, params[0], limit);
      sbit.green = sbit_value(png, params[1], limit);
      sbit.blue = sbit_value(png, params[2], limit);
      sbit.gray = 42;
   }
   else
   {
      sbit.gray = sbit_value(png, params[0], limit);
      sbit.red = sbit.green = sbit.blue = 42;
   }
   sbit.alpha = alpha ? sbit_value(png, params[count - 1], limit) : 42;
   png_set_sBIT(png, info, &sbit);
}

struct insert_kind
{
   const char *name;
   insert_function apply;
   int min_count;
   int max_count;
};

// Names are matched case-sensitively, and the min and max counts are checked in parse_insert
// before any record is made.
const insert_kind insert_kinds[] = {
   {"tEXt", text_inserter, 2, 2}, {"zTXt", ztxt_inserter, 2, 2},   {"iTXt", itxt_inserter, 4, 4},
   {"iCCP", iccp_inserter, 2, 2}, {"hIST", hist_inserter, 0, 256}, {"sBIT", sbit_inserter, 0, 4},
};

void unrecognized_iccp_source(const char *source)
{
   std::fprintf(stderr, "--insert iCCP \"%s\": unrecognized\n", source);
   std::fputs("  use '<' to read a file: \"<filename\"\n", stderr);
   forgen_fail();
}

void print_message(png_structp png, png_const_charp message)
{
   // The libpng error pointer is read as the address of a program-name pointer; with either one
   // null, "forgen" is printed.
   const char *const *name = static_cast<const char *const *>(png_get_error_ptr(png));
   std::fprintf(stderr, "%s: warning: %s\n", name != nullptr && *name != nullptr ? *name : "forgen",
                message);
}

} // namespace

// Splits in place, writing a zero over each ":" or newline, so the returned pointers point into
// `text`, which must stay alive and unchanged as long as they are used.
int split_parameters(const char *name, png_charp text, png_charpp params, int max)
{
   int count = 0;
   png_charp p = text;
   // Empty text yields 0 parameters, and a trailing separator adds none.
   while (*p != '\0')
   {
      if (count >= max)
      {
         std::fprintf(stderr, "--insert %s: too many parameters (%s)\n", name, p);
         forgen_fail();
      }
      params[count++] = p;
      // Scanning starts one byte past p, so a parameter's first byte is never a separator: "a::b"
      // gives "a" and ":b".
      png_charp end = p + 1;
      while (*end != '\0' && *end != ':' && *end != '\n')
         ++end;
      if (*end != '\0')
         *end++ = '\0';
      p = end;
   }
   return count;
}

chunk_insert *parse_insert(const char *name, png_charp text)
{
   // Only four ASCII letters pass; a name such as "text" passes here but fails the case-sensitive
   // table lookup below.
   bool letters = std::strlen(name) == 4;
   for (int i = 0; letters && i < 4; ++i)
      letters = (name[i] >= 'A' && name[i] <= 'Z') || (name[i] >= 'a' && name[i] <= 'z');
   if (!letters)
   {
      std::fprintf(stderr, "forgen --insert \"%s\": invalid chunk name\n", name);
      forgen_fail();
   }

   png_charp params[MAX_PARAMETERS];
   const int count = split_parameters(name, text, params, MAX_PARAMETERS);

   const insert_kind *kind = nullptr;
   for (const insert_kind &k : insert_kinds)
      if (std::strcmp(k.name, name) == 0)
         kind = &k;
   if (kind == nullptr)
   {
      std::fprintf(stderr, "forgen --insert \"%s\": unrecognized chunk name\n", name);
      forgen_fail();
   }
   if (count < kind->min_count || count > kind->max_count)
   {
      std::fprintf(stderr, "--insert %s: bad parameter count %d\n", name, count);
      forgen_fail();
   }

   // Only the pointers are copied, so the record keeps referring into the caller's text.
   chunk_insert *c = new_chunk_insert(name, kind->apply, count, 0);
   for (int i = 0; i < count; ++i)
      c->params[i] = params[i];
   return c;
}

size_t make_pattern_data(const char *param, png_bytep *data)
{
   unsigned long long count = 0;
   const char *pattern = nullptr;
   *data = nullptr;
   // A non-pattern or a count of 0 returns 0 with *data null, which callers use to fall back or
   // reject.
   if (!pattern_count(param, &count, &pattern) || count == 0)
      return 0;

   // One more byte for the terminating zero that libpng's text functions need.
   png_bytep buffer = nullptr;
   // count below SIZE_MAX keeps the +1 from wrapping, and the PTRDIFF_MAX bound keeps the size
   // within a single object's limit; a refused size or a failed malloc both end the run.
   if (count < SIZE_MAX && count <= PTRDIFF_MAX)
      buffer = static_cast<png_bytep>(std::malloc(static_cast<size_t>(count) + 1));
   if (buffer == nullptr)
   {
      std::fprintf(stderr, "%s: size exceeds system limits\n", param);
      forgen_fail();
   }

   const size_t size = static_cast<size_t>(count);
   size_t length = std::strlen(pattern);
   const png_byte zero = 0;
   const png_byte *source = reinterpret_cast<const png_byte *>(pattern);
   // An empty pattern, as in "3*", means zero bytes: three 0x00 bytes here.
   if (length == 0)
   {
      source = &zero;
      length = 1;
   }
   // "5*ab" takes the loop and fills "ababa", then the extra byte gets the terminating zero, and 5
   // is returned.
   if (length == 1)
      std::memset(buffer, source[0], size);
   else
      for (size_t i = 0; i < size; ++i)
         buffer[i] = source[i % length];
   buffer[size] = 0;
   *data = buffer;
   return size;
}

png_bytep read_whole_file(const char *name, size_t *length)
{
   // Copying the input to a temporary file first gives its exact byte count before any buffer is
   // allocated, without seeking in the input.
   std::FILE *temporary = open_temporary_file();
   if (temporary == nullptr)
   {
      std::fprintf(stderr, "forgen: %s: could not open temporary file\n", name);
      forgen_fail();
   }

   std::FILE *input = std::fopen(name, "rb");
   if (input == nullptr)
   {
      std::perror(name);
      std::fprintf(stderr, "%s: open failed\n", name);
      forgen_fail();
   }

   size_t count = 0;
   int ch;
   while ((ch = std::getc(input)) != EOF)
   {
      std::putc(ch, temporary);
      ++count;
   }
   if (std::ferror(input))
   {
      std::perror(name);
      std::fprintf(stderr, "%s: read error\n", name);
      forgen_fail();
   }
   std::fclose(input);
   if (std::fflush(temporary) != 0 || std::ferror(temporary))
   {
      std::perror("temporary file");
      std::fputs("temporary file write error\n", stderr);
      forgen_fail();
   }

   std::rewind(temporary);
   // An empty file is refused, so callers always get at least one byte.
   if (count == 0)
   {
      std::fprintf(stderr, "%s: empty file\n", name);
      forgen_fail();
   }

   // Zero padding up to a multiple of 4 (for iCCP) and a terminating zero
   // (for the text chunks).
   const size_t padded = (count + 3) & ~static_cast<size_t>(3);
   // The padded >= count test catches wraparound when count is near SIZE_MAX; a 5-byte file gives
   // padded 8 and a 9-byte zeroed buffer.
   png_bytep data = padded >= count ? static_cast<png_bytep>(std::calloc(padded + 1, 1)) : nullptr;
   if (data == nullptr)
   {
      std::fprintf(stderr, "%s: out of memory loading file\n", name);
      forgen_fail();
   }

   size_t got = 0;
   // Copying stops at count bytes, and a short read also counts as failure.
   while (got < count && (ch = std::getc(temporary)) != EOF)
      data[got++] = static_cast<png_byte>(ch);
   if (got != count || std::ferror(temporary))
   {
      std::perror("temporary file");
      std::fputs("temporary file read error\n", stderr);
      forgen_fail();
   }
   std::fclose(temporary);

   *length = count;
   return data;
}

png_bytep iccp_profile_data(const char *source, size_t *length)
{
   png_bytep data = nullptr;
   size_t size = 0;

   // A digit-led source must be a "count*pattern" with a nonzero count; anything else ends the run
   // through unrecognized_iccp_source.
   if (starts_with_digit(source))
   {
      unsigned long long count = 0;
      const char *pattern = nullptr;
      if (!pattern_count(source, &count, &pattern))
         unrecognized_iccp_source(source);
      // Checked before the data is generated, so that no oversized buffer is
      // ever filled.
      if (count > 4294967295ULL)
      {
         std::fprintf(stderr, "%s: fake data too long (%lu) for an ICC profile\n", source,
                      static_cast<unsigned long>(count));
         forgen_fail();
      }
      // A count of 0 generates nothing: not a profile source either.
      const size_t generated = make_pattern_data(source, &data);
      if (generated == 0)
         unrecognized_iccp_source(source);
      // The generated length is cut down to a multiple of 4 and written as the big-endian length
      // field: "10*ab" yields 10 bytes and a profile of 8.
      size = generated & ~static_cast<size_t>(3);
      if (size >= 4)
         png_save_uint_32(data, static_cast<png_uint_32>(size));
   }
   else if (source[0] == '<')
   {
      data = read_whole_file(source + 1, &size);
      // Capped at the largest multiple of 4 that fits 32 bits, so rounding up below still fits
      // png_uint_32.
      if (size > 4294967292UL)
      {
         std::fprintf(stderr, "%s: file too long (%lu) for an ICC profile\n", source + 1,
                      static_cast<unsigned long>(size));
         forgen_fail();
      }
   }
   else
      unrecognized_iccp_source(source);

   // Only file data can reach this, since generated sizes are already multiples of 4; a 130-byte
   // file becomes 132.
   if (size % 4 != 0)
   {
      std::fprintf(stderr, "forgen: --insert iCCP %s: profile length made a multiple of 4\n",
                   source);
      size = (size + 3) & ~static_cast<size_t>(3); // read_whole_file zero-padded the data
   }

   if (size >= 4)
   {
      // The first four bytes are read as a big-endian length; a 132-byte profile whose field says
      // 130 gets 132 written over it.
      const png_uint_32 recorded = png_get_uint_32(data);
      if (recorded != size)
      {
         std::fprintf(stderr, "--insert iCCP %s: profile length field wrong:\n", source);
         std::fprintf(stderr, "  actual %lu, recorded value %lu (corrected)\n",
                      static_cast<unsigned long>(size), static_cast<unsigned long>(recorded));
         png_save_uint_32(data, static_cast<png_uint_32>(size));
      }
   }

   *length = size;
   return data;
}

chunk_insert *make_text_insert(const char *keyword, const char *text)
{
   const char *strings[] = {keyword, text};
   return join_strings("tEXt", text_inserter, 2, strings);
}

chunk_insert *make_itxt_insert(const char *keyword, const char *language,
                               const char *translated_keyword, const char *text)
{
   const char *strings[] = {keyword, language, translated_keyword, text};
   return join_strings("iTXt", itxt_inserter, 4, strings);
}

chunk_insert *make_copyright_insert() { return make_text_insert("Copyright", copyright_text); }

chunk_insert *make_licensing_insert()
{
   return make_itxt_insert("Licensing", "en", "", licensing_text);
}

// Each node is one allocation from new_chunk_insert, so the next pointer is saved before that node
// is freed.
void free_inserts(chunk_insert *list)
{
   while (list != nullptr)
   {
      chunk_insert *next = list->next_insert;
      std::free(list);
      list = next;
   }
}

void on_write_warning(png_structp png, png_const_charp message) { print_message(png, message); }

void on_write_error(png_structp png, png_const_charp message)
{
   print_message(png, message);
   // The jump goes back to the setjmp point registered with libpng, so control never returns to
   // the libpng code that reported the error.
   png_longjmp(png, 1);
}
