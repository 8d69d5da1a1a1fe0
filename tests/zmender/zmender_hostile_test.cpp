// Hostile input: every truncation of a valid file and a few hundred randomly
// damaged copies are checked in-process, under several option sets.  Nothing
// may crash, hang, leak (run the sanitizer build) or report an internal
// fault, and whatever zmender reads without stopping must be written out as
// a file that libpng decodes.  Also checks that the IDAT length list grows
// and is reused from file to file, and that chunks with wrong lengths cost
// reads in proportion to the file's size.  Run with `ctest -R ZmenderHostile`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zmender.h"
#include "test_random.h"
#include "zmender_fixtures.h"

namespace {

// Checks one file in-process with the run-wide settings in `global`; returns
// the file's status bits.
int check_in_process(struct global *global, const std::string &in, const std::string &out)
{
   global->exit_mask = 0;
   check_one_file(global, in.c_str(), out.empty() ? nullptr : out.c_str());
   return static_cast<int>(global->exit_mask);
}

bytes rich_png()
{
   png_options o;
   o.width = 8;  // whole bytes per row: decode_png leaves the padding bits of
   o.height = 5; // interlaced rows unset
   o.color_type = PNG_COLOR_TYPE_PALETTE;
   o.bit_depth = 2;
   o.interlace = PNG_INTERLACE_ADAM7;
   o.trns = true;
   o.texts.push_back({PNG_TEXT_COMPRESSION_zTXt, "Title", "zz", "", ""});
   o.texts.push_back({PNG_ITXT_COMPRESSION_zTXt, "Author", "ii", "en", "A"});
   bytes png = make_png(o);
   bytes stream = idat_stream(png);
   return with_idat(png, stream, {5, 0, 9, 0});
}

struct settings
{
   const char *name;
   unsigned strip;
   unsigned optimize;
   png_uint_32 max;
};

const settings option_sets[] = {
   {"default", 0, 0, 0},        {"-o --max=3", 2, 1, 3},     {"--strip=crc", 1, 0, 0},
   {"--strip=all -o", 6, 1, 0}, {"--max", 2, 0, 0x7fffffff},
};

void apply(struct global *g, const settings &s)
{
   g->quiet = 2;
   g->errors = 0;
   g->warnings = 0;
   g->strip = s.strip & 7;
   g->optimize = s.optimize & 1;
   g->max_idat_size = s.max;
}

// An unbuffered input stream over memory that counts the bytes it delivers.
struct counted_source
{
   bytes data;
   long long pos = 0;
   unsigned long long delivered = 0;
};

ssize_t counted_read(void *cookie, char *buffer, size_t size)
{
   counted_source *s = static_cast<counted_source *>(cookie);
   if (s->pos >= static_cast<long long>(s->data.size()))
      return 0;
   size_t n = std::min(size, s->data.size() - static_cast<size_t>(s->pos));
   std::memcpy(buffer, s->data.data() + s->pos, n);
   s->pos += static_cast<long long>(n);
   s->delivered += n;
   return static_cast<ssize_t>(n);
}

int counted_seek(void *cookie, off64_t *offset, int whence)
{
   counted_source *s = static_cast<counted_source *>(cookie);
   long long base = whence == SEEK_SET   ? 0
                    : whence == SEEK_CUR ? s->pos
                                         : static_cast<long long>(s->data.size());
   if (base + *offset < 0)
      return -1;
   s->pos = base + *offset;
   *offset = s->pos;
   return 0;
}

int counted_close(void *) { return 0; }

// Checks `png` in-process, its input read through a counted_source; returns
// the file's status and sets `delivered` to the bytes the input handed over.
int check_counted(struct global *global, const bytes &png, unsigned long long *delivered)
{
   scratch_dir dir;
   const std::string in = dir / "in.png";
   write_file(in, png); // for file_init, which opens the file by name
   counted_source source;
   source.data = png;
   struct file_work work;
   if (file_init(&work.file, global, in.c_str(), nullptr, &work, file_work_allocate) != 0)
      return -1;
   std::fclose(work.file.in_stream);
   cookie_io_functions_t io = {counted_read, nullptr, counted_seek, counted_close};
   work.file.in_stream = fopencookie(&source, "rb", io);
   if (work.file.in_stream == nullptr || std::setvbuf(work.file.in_stream, nullptr, _IONBF, 0) != 0)
      return -1;
   (void)drive_libpng(&work.file);
   int status = file_finish(&work.file);
   *delivered = source.delivered;
   return status;
}

} // namespace

TEST(ZmenderHostile, EveryTruncation)
{
   const bytes png = rich_png();
   ASSERT_LT(png.size(), 600u);
   ASSERT_TRUE(decode_png(png).ok);
   scratch_dir dir;
   const std::string in = dir / "in.png", out = dir / "out.png";
   struct global global;
   global_setup(&global);

   // A cut after the last IDAT chunk loses nothing but IEND, which is
   // supplied; any earlier cut leaves a file that cannot be read.
   const std::size_t iend = find_chunk(png, "IEND").offset;
   for (const settings &s : {option_sets[0], option_sets[1]})
   {
      apply(&global, s);
      ASSERT_EQ(check_in_process(&global, (write_file(in, png), in), out), 0) << s.name;
      const bytes full = read_file(out);
      ASSERT_TRUE(same_pixels(full, png));

      for (std::size_t n = 0; n < png.size(); ++n)
      {
         write_file(in, truncated(png, n));
         std::remove(out.c_str());
         int status = check_in_process(&global, in, out);
         if (n >= iend)
         {
            EXPECT_EQ(status, TRUNCATED) << s.name << ": cut at " << n;
            EXPECT_EQ(read_file(out), full) << s.name << ": cut at " << n;
         }
         else
         {
            EXPECT_EQ(status & 0x58, 0x18) << s.name << ": cut at " << n << " status " << status;
            EXPECT_FALSE(file_exists(out)) << s.name << ": cut at " << n;
         }
      }
   }
   global_teardown(&global);
}

TEST(ZmenderHostile, RandomDamage)
{
   const bytes png = rich_png();
   scratch_dir dir;
   const std::string in = dir / "in.png", out = dir / "out.png";
   struct global global;
   global_setup(&global);
   test_random random(0x2468ace1u);
   auto next = [&random](std::uint32_t range) { return random.below(range); };

   int readable = 0;
   for (int round = 0; round < 400; ++round)
   {
      const settings &s = option_sets[round % 5];
      apply(&global, s);
      bytes b = png;
      const std::vector<chunk_ref> chunks = list_chunks(png);
      const chunk_ref &c = chunks[next(static_cast<std::uint32_t>(chunks.size()))];
      switch (next(6))
      {
      case 0: // a few random bytes anywhere
         for (std::uint32_t k = 1 + next(3); k > 0; --k)
            b[next(static_cast<std::uint32_t>(b.size()))] = static_cast<std::uint8_t>(next(256));
         break;
      case 1: // one bit inside a chunk's data, CRC fixed so only the content is wrong
         if (c.length > 0)
         {
            b[c.data() + next(c.length)] ^= static_cast<std::uint8_t>(1u << next(8));
            write_be32(b, c.crc(), chunk_crc(c.type, b.data() + c.data(), c.length));
         }
         break;
      case 2: // a wrong length field
         write_be32(b, c.offset, c.length + next(9) - 4 + (next(4) == 0 ? 0x7ffffff0u : 0));
         break;
      case 3: // a chunk type that is not letters
         b[c.offset + 4 + next(4)] = static_cast<std::uint8_t>(next(64));
         break;
      case 4: // bytes inserted or removed
         if (next(2))
            b.insert(b.begin() + static_cast<long>(next(static_cast<std::uint32_t>(b.size()))),
                     next(20) + 1, static_cast<std::uint8_t>(next(256)));
         else
         {
            std::size_t at = next(static_cast<std::uint32_t>(b.size()));
            b.erase(b.begin() + static_cast<long>(at),
                    b.begin() + static_cast<long>(std::min(b.size(), at + 1 + next(12))));
         }
         break;
      default: // a zlib header byte of a stream
         b[find_chunk(png, "IDAT").data() + next(2)] = static_cast<std::uint8_t>(next(256));
         break;
      }

      write_file(in, b);
      std::remove(out.c_str());
      int status = check_in_process(&global, in, out);
      EXPECT_EQ(status & INTERNAL_FAULT, 0) << "round " << round;
      if ((status & UNREADABLE) == 0)
      {
         ++readable;
         decoded_png d = decode_png(read_file(out));
         EXPECT_TRUE(d.ok) << "round " << round << " (" << s.name << "): " << d.error;
      }
   }
   EXPECT_GT(readable, 40); // the oracle above was exercised
   global_teardown(&global);
}

TEST(ZmenderHostile, IdatListGrowsAndIsReused)
{
   png_options o;
   o.width = 40;
   o.height = 20;
   o.color_type = PNG_COLOR_TYPE_GRAY;
   o.filter = PNG_FILTER_NONE;
   o.rows = noise_rows(o, 0);
   bytes png = make_png(o);
   bytes stream = idat_stream(png);
   ASSERT_GT(stream.size(), 600u);
   png = with_idat(png, stream, std::vector<std::uint32_t>(60, 10)); // 59 of 10 and the rest

   scratch_dir dir;
   write_file(dir / "in.png", png);
   struct global global;
   global_setup(&global);
   global.quiet = 2;
   ASSERT_EQ(check_in_process(&global, dir / "in.png", dir / "out.png"), 0);
   EXPECT_EQ(idat_lengths(read_file(dir / "out.png")), idat_lengths(png));
   struct IDAT_list *second = global.idat_store.next;
   ASSERT_NE(second, nullptr);
   EXPECT_EQ(second->length, 32u);
   ASSERT_NE(second->next, nullptr); // 16 + 32 < 60
   EXPECT_EQ(second->next->length, 64u);

   ASSERT_EQ(check_in_process(&global, dir / "in.png", dir / "out2.png"), 0);
   EXPECT_EQ(global.idat_store.next, second);
   EXPECT_EQ(read_file(dir / "out2.png"), read_file(dir / "out.png"));
   global_teardown(&global);
   EXPECT_EQ(global.idat_store.next, nullptr);
}

// Many chunks whose length fields point beyond the end of the file, or to a
// place near its end where no chunk header follows: each is resynchronised
// without reading the rest of the file first, so the input hands over a small
// multiple of the file's size, not a multiple of its square.
TEST(ZmenderHostile, WrongLengthsCostLinearReads)
{
   const bytes ihdr = make_chunk("IHDR", ihdr_data(1, 1, 8, 0));
   const bytes tail = assemble_png(
      {make_chunk("IDAT", deflate_bytes(bytes{0, 0})), make_chunk("IEND", {})});
   const int n = 1000;
   const std::size_t chunk_size = 15; // "prIv" with 3 bytes of data
   const std::size_t size = 8 + ihdr.size() + n * chunk_size + (tail.size() - 8);

   std::vector<bytes> chunks = {ihdr};
   std::size_t at = 8 + ihdr.size();
   for (int i = 0; i < n; ++i, at += chunk_size)
   {
      bytes c = make_chunk("prIv", bytes{'a', 0, 'b'});
      // Odd chunks: the CRC fits before the end, the next header does not.
      write_be32(c, 0, i % 2 ? static_cast<std::uint32_t>(size - (at + 8) - 6) : 0x7ffffff0u);
      chunks.push_back(c);
   }
   bytes damaged = assemble_png(chunks);
   damaged.insert(damaged.end(), tail.begin() + 8, tail.end());
   ASSERT_EQ(damaged.size(), size);

   bytes clean = damaged;
   for (std::size_t i = 0, p = 8 + ihdr.size(); i < static_cast<std::size_t>(n);
        ++i, p += chunk_size)
      write_be32(clean, p, 3);
   ASSERT_TRUE(decode_png(clean).ok);

   struct global global;
   global_setup(&global);
   global.quiet = 2;
   unsigned long long clean_reads = 0, damaged_reads = 0;
   EXPECT_EQ(check_counted(&global, clean, &clean_reads), 0);
   EXPECT_EQ(check_counted(&global, damaged, &damaged_reads), BAD_LENGTH | TRUNCATED);
   global_teardown(&global);

   EXPECT_GE(clean_reads, size);
   EXPECT_LT(damaged_reads, 4 * clean_reads)
      << "clean " << clean_reads << ", damaged " << damaged_reads;
}
