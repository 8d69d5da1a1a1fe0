// The block-fed zlib check against the byte-wise one, in-process: on many
// files (every colour type, interlaced or not, streams written with every
// window and claiming others, and thousands of randomly damaged ones) both
// must print the same lines, return the same status and write the same file.
// Run with `ctest -R ZmenderStreamDiff`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "capture.h"
#include "test_random.h"
#include "zmender.h"
#include "zmender_fixtures.h"

namespace {

struct outcome
{
   std::string out, err;
   int status = -1;
   bool has_output = false;
   bytes written;
};

bool operator==(const outcome &a, const outcome &b)
{
   return a.out == b.out && a.err == b.err && a.status == b.status &&
          a.has_output == b.has_output && a.written == b.written;
}

struct settings
{
   bool optimize = false;
   bool errors = true;
   png_uint_32 max_idat = 0;
   unsigned int strip = STRIP_NONE;
};

// Runs check_one_file() with standard output and error sent to files.
outcome check_in_process(const std::string &in, const std::string &out, const settings &s,
                         bool bytewise)
{
   std::remove(out.c_str());
   capture_stdout();
   capture_stderr();

   struct global global;
   global_setup(&global);
   global.errors = s.errors;
   global.optimize = s.optimize;
   global.max_idat_size = s.max_idat;
   global.strip = s.strip & 7;
   global.zlib_bytewise = bytewise;
   check_one_file(&global, in.c_str(), out.c_str());

   outcome r;
   r.status = global_teardown(&global);
   r.out = captured_stdout();
   r.err = captured_stderr();
   r.has_output = file_exists(out);
   if (r.has_output)
      r.written = read_file(out);
   return r;
}

// Image rows that mix noise with copies of earlier rows and of earlier parts
// of the same row, so that the compressor uses distances of every size.
std::vector<bytes> mixed_rows(test_random &rng, std::size_t rowbytes, std::uint32_t height)
{
   std::vector<bytes> rows;
   for (std::uint32_t y = 0; y < height; ++y)
   {
      bytes row = noise(rowbytes, rng.next());
      std::uint32_t kind = rng.below(100);
      if (kind < 40 && y > 0)
      {
         row = rows[y - 1 - rng.below(std::min<std::uint32_t>(y, 40))];
         row[rng.below(rowbytes)] ^= 0x55;
      }
      else if (kind < 70)
      {
         std::size_t period = 1 + rng.below(64);
         for (std::size_t i = period; i < rowbytes; ++i)
            row[i] = row[i - period];
      }
      else if (kind < 80)
         std::fill(row.begin(), row.end(), static_cast<std::uint8_t>(rng.next()));
      rows.push_back(row);
   }
   return rows;
}

// A base image: a random format, size, interlace, texts and profile.
bytes base_image(test_random &rng, std::string *what)
{
   const auto &formats = every_png_format();
   const png_format f = formats[rng.below(formats.size())];
   png_options o;
   o.color_type = f.color_type;
   o.bit_depth = f.bit_depth;
   o.interlace = rng.below(2) ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
   // Mostly small images; some whose data exceed a 32K window.
   if (rng.below(4) == 0)
   {
      o.width = 60 + rng.below(200);
      o.height = 40 + rng.below(160);
   }
   else
   {
      o.width = 1 + rng.below(40);
      o.height = 1 + rng.below(40);
   }
   o.rows = mixed_rows(rng, rowbytes_of(o), o.height);
   o.compression_level = static_cast<int>(rng.below(10));
   if (rng.below(3) == 0)
   {
      png_text_spec t;
      t.compression = PNG_TEXT_COMPRESSION_zTXt;
      t.key = "Comment";
      t.text = std::string(1 + rng.below(3000), 'z');
      for (std::size_t i = 0; i < t.text.size(); i += 7)
         t.text[i] = static_cast<char>('a' + rng.below(26));
      o.texts.push_back(t);
   }
   if (rng.below(4) == 0)
   {
      png_text_spec t;
      t.compression = PNG_ITXT_COMPRESSION_zTXt;
      t.key = "Title";
      t.lang = "en";
      t.lang_key = "Title";
      t.text = std::string(1 + rng.below(500), 'i');
      o.texts.push_back(t);
   }
   if (rng.below(5) == 0)
      o.ancillary.iCCP = true;
   *what = "format " + std::to_string(f.color_type) + "/" + std::to_string(f.bit_depth) + " " +
           std::to_string(o.width) + "x" + std::to_string(o.height) +
           (o.interlace ? " adam7" : "") + " level " + std::to_string(o.compression_level);
   return make_png(o);
}

// The image's data compressed again with a chosen window (a random one when
// `window` is 0) and level.
bytes recompressed(test_random &rng, const bytes &png, std::string *what, int window)
{
   bytes raw = inflate_bytes(idat_stream(png));
   if (window == 0)
      window = 9 + static_cast<int>(rng.below(7));
   int level = 1 + static_cast<int>(rng.below(9));
   *what += " recompressed w" + std::to_string(window) + " l" + std::to_string(level);
   return deflate_bytes(raw, window, level);
}

// One damage to `png`; the description is appended to `what`.
bytes damaged(test_random &rng, bytes png, std::string *what)
{
   bytes stream = idat_stream(png);
   auto cuts = [&](std::size_t size) {
      std::vector<std::uint32_t> lengths;
      if (rng.below(2))
         return lengths;
      std::size_t left = size;
      while (left > 0)
      {
         std::uint32_t n = static_cast<std::uint32_t>(rng.below(3) == 0 ? rng.below(3)
                                                                        : 1 + rng.below(700));
         if (n > left)
            n = static_cast<std::uint32_t>(left);
         lengths.push_back(n);
         left -= n;
      }
      return lengths;
   };

   switch (rng.below(15))
   {
   case 0:
      *what += " intact";
      return png;

   case 1: // one bit of the image data flipped, CRCs correct
   {
      std::size_t at = rng.below(stream.size());
      stream[at] ^= static_cast<std::uint8_t>(1u << rng.below(8));
      *what += " bit flip at " + std::to_string(at);
      return with_idat(png, stream, cuts(stream.size()));
   }

   case 2: // several bits flipped
   {
      int n = 2 + static_cast<int>(rng.below(6));
      for (int i = 0; i < n; ++i)
         stream[rng.below(stream.size())] ^= static_cast<std::uint8_t>(rng.next());
      *what += " " + std::to_string(n) + " byte changes";
      return with_idat(png, stream, cuts(stream.size()));
   }

   case 3: // the stream truncated
   {
      std::size_t keep = rng.below(stream.size());
      stream.resize(keep);
      *what += " stream cut to " + std::to_string(keep);
      return with_idat(png, stream, cuts(stream.size()));
   }

   case 4: // a header claiming another window
   case 5:
   {
      int window = 8 + static_cast<int>(rng.below(8));
      *what += " claims w" + std::to_string(window);
      stream = with_window(stream, window);
      return with_idat(png, stream, cuts(stream.size()));
   }

   case 6: // a wrong header check value
      stream[1] ^= static_cast<std::uint8_t>(1 + rng.below(31));
      *what += " FLG damaged";
      return with_idat(png, stream, cuts(stream.size()));

   case 7: // data after the stream, in its chunk or in another IDAT
   {
      bytes extra = noise(1 + rng.below(40), rng.next());
      stream.insert(stream.end(), extra.begin(), extra.end());
      *what += " " + std::to_string(extra.size()) + " extra bytes";
      return with_idat(png, stream, cuts(stream.size()));
   }

   case 8: // the file truncated
   {
      std::size_t keep = rng.below(png.size());
      *what += " file cut to " + std::to_string(keep);
      return truncated(png, keep);
   }

   case 9: // a wrong chunk length
   {
      auto chunks = list_chunks(png);
      std::size_t i = 1 + rng.below(chunks.size() - 1);
      std::uint32_t length = read_be32(png, chunks[i].offset);
      std::uint32_t delta = 1 + rng.below(20);
      length = rng.below(2) ? length + delta : (length > delta ? length - delta : length + delta);
      write_be32(png, chunks[i].offset, length);
      *what += " chunk " + std::to_string(i) + " length " + std::to_string(length);
      return png;
   }

   case 10: // a byte of any chunk changed, CRC left wrong
   {
      std::size_t at = 8 + rng.below(png.size() - 8);
      png[at] ^= static_cast<std::uint8_t>(1 + rng.below(255));
      *what += " file byte " + std::to_string(at);
      return png;
   }

   case 11: // damage inside a text or profile stream
   {
      const auto types = chunk_types(png);
      for (const char *type : {"zTXt", "iTXt", "iCCP"})
      {
         if (std::find(types.begin(), types.end(), type) == types.end())
            continue;
         chunk_ref c = find_chunk(png, type);
         if (c.length == 0)
            continue;
         bytes data = chunk_data(png, c);
         std::size_t at = rng.below(data.size());
         switch (rng.below(3))
         {
         case 0:
            data[at] ^= static_cast<std::uint8_t>(1u << rng.below(8));
            break;
         case 1:
            data.resize(at);
            break;
         default:
         {
            bytes extra = noise(1 + rng.below(10), rng.next());
            data.insert(data.end(), extra.begin(), extra.end());
         }
         }
         replace_chunk_data(png, type, data);
         *what += std::string(" ") + type + " data damaged at " + std::to_string(at);
         return png;
      }
      *what += " intact (no text)";
      return png;
   }

   case 13: // a header claiming another window, and the stream cut
   case 14:
   {
      int window = 8 + static_cast<int>(rng.below(8));
      std::size_t keep = 2 + rng.below(stream.size() - 1);
      stream = with_window(stream, window);
      stream.resize(std::min(keep, stream.size()));
      *what += " claims w" + std::to_string(window) + ", cut to " + std::to_string(stream.size());
      return with_idat(png, stream, cuts(stream.size()));
   }

   default: // split into many chunks, some empty
   {
      *what += " split";
      return with_idat(png, stream, cuts(stream.size()));
   }
   }
}

settings random_settings(test_random &rng, std::string *what)
{
   settings s;
   s.optimize = rng.below(2);
   if (rng.below(5) == 0)
      s.max_idat = 1 + rng.below(3000);
   if (rng.below(10) == 0)
      s.strip = STRIP_CRC;
   *what += std::string(s.optimize ? " -o" : "") +
            (s.max_idat ? " --max=" + std::to_string(s.max_idat) : "") +
            (s.strip ? " --strip=crc" : "");
   return s;
}

// Compares the two ways on `count` random cases from `seed`, the image data
// compressed again with `window` bits (random when 0) where `recompress` is
// set; returns the number of differences (the first few are shown).
int compare_random_cases(std::uint32_t seed, int count, bool recompress, int *count_far_back,
                         int window = 0)
{
   test_random rng(seed);
   scratch_dir dir;
   const std::string in = dir / "in.png", out = dir / "out.png";
   int differences = 0;

   for (int i = 0; i < count; ++i)
   {
      std::string what;
      bytes png = base_image(rng, &what);
      if (recompress)
      {
         bytes stream = recompressed(rng, png, &what, window);
         png = with_idat(png, stream);
      }
      png = damaged(rng, png, &what);
      settings s = random_settings(rng, &what);
      write_file(in, png);

      outcome fast = check_in_process(in, out, s, false);
      outcome slow = check_in_process(in, out, s, true);

      if (slow.status & FAR_BACK_FIXED)
         ++*count_far_back;

      if (!(fast == slow))
      {
         if (++differences <= 5)
            ADD_FAILURE() << "case " << i << " of seed " << seed << ": " << what
                          << "\nblock-fed: status " << fast.status << "\n"
                          << fast.out << fast.err << "byte-wise: status " << slow.status << "\n"
                          << slow.out << slow.err
                          << (fast.written == slow.written ? "" : "(written files differ)\n");
      }
   }
   return differences;
}

} // namespace

// Images as libpng writes them, then damaged.
TEST(ZmenderStreamDiff, LibpngImagesRandomlyDamaged)
{
   int far_back = 0;
   EXPECT_EQ(compare_random_cases(1, 1500, false, &far_back), 0);
   EXPECT_GT(far_back, 50); // the cases reach the window search
}

// Image data compressed again with every window and level, so that the
// largest distance varies, then damaged.
TEST(ZmenderStreamDiff, RecompressedStreamsRandomlyDamaged)
{
   int far_back = 0;
   EXPECT_EQ(compare_random_cases(2, 1500, true, &far_back), 0);
   EXPECT_GT(far_back, 50);
}

// Image data compressed with the 32K window, which the check decodes whole
// (libdeflate) before it inflates in pieces, then damaged: a whole-stream run
// must end as inflate's would, and hand every other case on unchanged.
TEST(ZmenderStreamDiff, StreamsWithThe32KWindowRandomlyDamaged)
{
   int far_back = 0;
   EXPECT_EQ(compare_random_cases(4, 1500, true, &far_back, 15), 0);
}

// Every window claimed by a stream that needs each window, with and without
// "-o": the window search must end at the same place.  The distances include
// each window size exactly and one byte more.
TEST(ZmenderStreamDiff, EveryClaimedWindowForEveryNeededWindow)
{
   scratch_dir dir;
   const std::string in = dir / "in.png", out = dir / "out.png";
   test_random rng(3);
   std::vector<std::uint32_t> distances = {30000}; // deflate reaches back at most 32506 bytes
   for (int w = 8; w <= 14; ++w)
   {
      distances.push_back(1u << w);
      distances.push_back((1u << w) + 1);
      distances.push_back((1u << w) - 2 - rng.below(64));
   }

   for (std::uint32_t distance : distances)
   {
      int needed = 8;
      while ((1u << needed) < distance)
         ++needed;

      // Rows of noise, each the same, so that every match is `distance` back.
      png_options o;
      o.color_type = PNG_COLOR_TYPE_GRAY;
      o.bit_depth = 8;
      o.filter = PNG_FILTER_NONE;
      o.width = distance - 1;
      o.height = 40000 / distance + 3;
      bytes row = noise(o.width, rng.next());
      o.rows.assign(o.height, row);
      const bytes png = make_png(o);
      const bytes stream = deflate_bytes(inflate_bytes(idat_stream(png)), 15, 9);
      ASSERT_EQ(smallest_window(stream), needed) << distance;

      for (int claimed = 8; claimed <= 15; ++claimed)
         for (bool optimize : {false, true})
         {
            settings s;
            s.optimize = optimize;
            write_file(in, with_idat(png, with_window(stream, claimed)));
            outcome fast = check_in_process(in, out, s, false);
            outcome slow = check_in_process(in, out, s, true);
            EXPECT_TRUE(fast == slow) << "distance " << distance << ", claims " << claimed
                                      << (optimize ? " -o" : "") << "\nblock-fed:\n"
                                      << fast.out << fast.err << "byte-wise:\n"
                                      << slow.out << slow.err;
            EXPECT_EQ(slow.status & FAR_BACK_FIXED, claimed < needed ? 1 : 0);
         }
   }
}

// A small image whose data inflate to megabytes, whole, cut short or with a
// wrong checksum: the block-fed check reaches the same verdict and output with
// any claimed window.
TEST(ZmenderStreamDiff, DecompressionBomb)
{
   scratch_dir dir;
   const std::string in = dir / "in.png", out = dir / "out.png";
   const bytes stream = deflate_bytes(bytes(1u << 20, 0), 15, 9);
   ASSERT_LT(stream.size(), 4000u);
   const bytes png = with_idat(make_png(png_options{}), stream);

   for (int claimed : {8, 12, 15})
      for (bool optimize : {false, true})
         for (int cut : {0, 1, 2})
         {
            settings s;
            s.optimize = optimize;
            bytes data = with_window(stream, claimed);
            if (cut == 1)
               data.resize(data.size() - 8); // the end of the last block and the checksum
            else if (cut == 2)
               data.back() ^= 1; // a wrong checksum
            write_file(in, with_idat(png, data));
            outcome fast = check_in_process(in, out, s, false);
            outcome slow = check_in_process(in, out, s, true);
            EXPECT_TRUE(fast == slow) << "claims " << claimed << (optimize ? " -o" : "")
                                      << " damage " << cut << "\nblock-fed:\n"
                                      << fast.out << fast.err << "byte-wise:\n"
                                      << slow.out << slow.err;
            const char *expected[] = {"IDAT: extra uncompressed data", "[truncated]",
                                      "incorrect data check"};
            EXPECT_NE(slow.err.find(expected[cut]), std::string::npos) << slow.err;
         }
}
