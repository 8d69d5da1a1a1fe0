// scarread: the damaged copies, the intact prefix of the image data, the
// judgement of a read and the program's command line.
//   ctest -R Scarread
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <zlib.h>

#include "files.h"
#include "png_damage.h"
#include "png_maker.h"
#include "run_program.h"
#include "scarread.h"

namespace {

const damaged_file *find_damage(const std::vector<damaged_file> &all, const std::string &what)
{
   for (const damaged_file &d : all)
      if (d.what == what)
         return &d;
   return nullptr;
}

// How many chunks of a complete datastream have a wrong CRC.
int wrong_crcs(const bytes &png)
{
   int n = 0;
   for (const chunk_ref &c : list_chunks(png))
      n += !crc_ok(png, c);
   return n;
}

// A 24x10 gray image stored without compression, so that byte i of the image
// data is byte 7 + i of the zlib stream (2 header bytes, 5 of the block's).
bytes stored_image()
{
   png_options o = format_options({PNG_COLOR_TYPE_GRAY, 8}, 24, 10);
   o.compression_level = 0;
   o.filter = PNG_FILTER_NONE;
   o.rows = noise_rows(o, 3);
   return make_png(o);
}

reference reference_of(const bytes &png)
{
   reference ref;
   std::string message;
   EXPECT_TRUE(make_reference(png, &ref, &message)) << message;
   return ref;
}

damaged_file damaged(const std::string &what, const bytes &png, png_uint_32 bad_crc = 0)
{
   damaged_file d;
   d.what = what;
   d.png = png;
   d.bad_crc = bad_crc;
   return d;
}

} // namespace

TEST(ScarreadDamage, EveryKindOfDamageIsMadeAndDeterministic)
{
   const std::vector<named_png> images = builtin_images();
   ASSERT_EQ(images.size(), 4u);
   const bytes &png = images[0].png;
   damage_settings s;
   const std::vector<damaged_file> all = make_damage(png, s);
   ASSERT_FALSE(all.empty());
   EXPECT_TRUE(all[0].intact);
   EXPECT_EQ(all[0].png, png);

   // Truncations are prefixes; every chunk boundary is one.
   for (const chunk_ref &c : list_chunks(png))
   {
      const std::string what = "cut after " + std::to_string(c.end()) + " bytes";
      const damaged_file *d = find_damage(all, what);
      if (c.end() == png.size())
         EXPECT_EQ(d, nullptr);
      else
      {
         ASSERT_NE(d, nullptr) << what;
         EXPECT_EQ(d->png, truncated(png, c.end()));
      }
      // One wrong CRC on each chunk, and nothing else changed.
      const damaged_file *crc = find_damage(all, "wrong CRC on " + c.type);
      ASSERT_NE(crc, nullptr) << c.type;
      EXPECT_EQ(crc->bad_crc, chunk_type(c.type.c_str()));
      EXPECT_EQ(wrong_crcs(crc->png), 1);
      EXPECT_EQ(chunk_types(crc->png), chunk_types(png));
   }
   // Damaged zlib streams keep every CRC right, so that zlib sees the damage.
   int streams = 0;
   for (const damaged_file &d : all)
      for (const char *stream : {"IDAT: ", "zTXt: ", "iTXt: ", "iCCP: "})
         if (d.what.rfind(stream, 0) == 0)
         {
            ++streams;
            EXPECT_EQ(wrong_crcs(d.png), 0) << d.what;
            EXPECT_NE(d.png, png) << d.what;
         }
   EXPECT_GT(streams, 4 * 8);
   const damaged_file *adler = find_damage(all, "iCCP: wrong Adler-32");
   ASSERT_NE(adler, nullptr);
   bytes z = compressed_stream(adler->png, "iCCP");
   EXPECT_EQ(z.back() ^ 1, compressed_stream(png, "iCCP").back());

   const damaged_file *moved = find_damage(all, "PLTE after IDAT");
   ASSERT_NE(moved, nullptr);
   const std::vector<std::string> types = chunk_types(moved->png);
   EXPECT_EQ(types[types.size() - 2], "PLTE"); // an RGB image: one is added
   const damaged_file *split = find_damage(all, "IDAT split by tEXt");
   ASSERT_NE(split, nullptr);
   const std::vector<std::string> split_types = chunk_types(split->png);
   const auto first = std::find(split_types.begin(), split_types.end(), "IDAT");
   ASSERT_NE(first, split_types.end());
   EXPECT_EQ(*(first + 1), "tEXt");
   EXPECT_EQ(*(first + 2), "IDAT");
   const damaged_file *twice = find_damage(all, "the file twice");
   ASSERT_NE(twice, nullptr);
   EXPECT_EQ(twice->png.size(), 2 * png.size());

   // The same seed gives the same copies; another seed other flips.
   const std::vector<damaged_file> again = make_damage(png, s);
   ASSERT_EQ(again.size(), all.size());
   for (std::size_t i = 0; i < all.size(); ++i)
      EXPECT_EQ(again[i].png, all[i].png) << all[i].what;
   s.seed = 2;
   const std::vector<damaged_file> other = make_damage(png, s);
   int differ = 0;
   for (std::size_t i = 0; i < std::min(all.size(), other.size()); ++i)
      differ += other[i].png != all[i].png;
   EXPECT_GT(differ, s.flips);

   // Not a complete datastream: nothing to damage.
   EXPECT_TRUE(make_damage(truncated(png, png.size() - 1), damage_settings()).empty());
   EXPECT_TRUE(make_damage(bytes{1, 2, 3}, damage_settings()).empty());
}

TEST(ScarreadDamage, AZtxtPastTheChunkLimitIsFollowedByALongerChunkForOneSequence)
{
   const bytes png = builtin_images()[1].png;
   const std::vector<damaged_file> all = make_damage(png, damage_settings());
   const damaged_file *d = find_damage(all,
                                       "zTXt inflating past the chunk limit, then a longer tEXt");
   ASSERT_NE(d, nullptr);
   EXPECT_EQ(d->only_path, PATH_INFO_END);
   EXPECT_EQ(wrong_crcs(d->png), 0);
   // The two chunks come just before the first IDAT, the rest as it was.
   std::vector<std::string> types = chunk_types(png);
   types.insert(std::find(types.begin(), types.end(), "IDAT"), {"zTXt", "tEXt"});
   EXPECT_EQ(chunk_types(d->png), types);
   const std::vector<chunk_pos> chunks = walk_chunks(d->png);
   std::size_t idat = 0;
   while (idat < chunks.size() && chunk_name(chunks[idat].type) != "IDAT")
      ++idat;
   ASSERT_GE(idat, 3u);
   const std::size_t ztxt = idat - 2, text = idat - 1;
   EXPECT_GT(chunks[text].length, chunks[ztxt].length);
   // "Comment", its 0, the method, then the text's stream: past the limit.
   const unsigned char *z = &d->png[chunks[ztxt].data() + 9];
   uLongf size = read_chunk_limit + 4096;
   bytes text_bytes(size);
   ASSERT_EQ(uncompress(text_bytes.data(), &size, z, chunks[ztxt].length - 9), Z_OK);
   EXPECT_EQ(size, read_chunk_limit + 1024);
   // Every other copy is read by every sequence.
   for (const damaged_file &other : all)
   {
      if (&other != d)
      {
         EXPECT_EQ(other.only_path, -1) << other.what;
      }
   }

   // The program reads it through png_read_info and png_read_end only: four
   // reads of each image (libpng's default, benign errors as errors and
   // allowed, and one more setting).
   const run_result r = run_program("scarread",
                                    {"--damage", "zTXt inflating past", "--info-end-may-fail"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out.rfind("PASS: scarread: 4 images, 4 damaged files, 16 reads (", 0), 0u) << r.out;
}

TEST(ScarreadPrefix, TheFirstDifferingInflatedByteIsFound)
{
   const bytes png = stored_image();
   const bytes stream = idat_stream(png);
   const bytes data = inflated_image_data(png);
   ASSERT_EQ(data.size(), 10u * 25u);
   EXPECT_EQ(intact_prefix(png, data), data.size());
   for (std::size_t i : {std::size_t(0), std::size_t(26), std::size_t(249)})
   {
      SCOPED_TRACE(i);
      bytes z = stream;
      z[7 + i] ^= 0x10;
      EXPECT_EQ(intact_prefix(with_idat(png, z), data), i);
      // A stream cut there gives the bytes before the cut.
      z = stream;
      z.resize(7 + i);
      EXPECT_EQ(intact_prefix(with_idat(png, z), data), i);
   }
   // IDAT data after another chunk is not part of the first run.
   bytes split = split_idat(png, 2);
   const std::uint32_t first_length = idat_lengths(split)[0];
   insert_chunk(split, "IDAT", "tEXt", {'k', 0, 'v'}, 1);
   EXPECT_EQ(intact_prefix(split, data), first_length - 7u);
}

TEST(ScarreadJudge, RowsBeforeTheDamageMustBeExact)
{
   const bytes png = stored_image();
   const reference ref = reference_of(png);
   const read_setting plain = read_settings()[0];
   // Damage in the zlib stream at image data byte 3 * 25 + 10: rows 0 to 2
   // come before it.
   bytes z = idat_stream(png);
   z[7 + 3 * 25 + 10] ^= 1;
   const damaged_file d = damaged("flip", with_idat(png, z));

   read_outcome o = ref.raw;
   o.error = true;
   o.finished = false;
   EXPECT_EQ(judge_read(ref, d, PATH_ROWS, plain, o), "");
   o.pixels[3 * o.stride + 9] ^= 1; // the damaged row may differ
   EXPECT_EQ(judge_read(ref, d, PATH_ROWS, plain, o), "");
   o.pixels[2 * o.stride + 4] ^= 1;
   EXPECT_EQ(judge_read(ref, d, PATH_ROWS, plain, o).rfind("row 2 pixel 4 differs", 0), 0u);

   // Rows not delivered keep the fill: allowed after an error, not after a
   // read that succeeded without a warning.
   o = ref.raw;
   std::fill(o.pixels.begin() + 1 * o.stride, o.pixels.end(), pixel_fill);
   o.error = true, o.finished = false;
   EXPECT_EQ(judge_read(ref, d, PATH_IMAGE, plain, o), "");
   o.error = false, o.finished = true;
   EXPECT_EQ(judge_read(ref, d, PATH_IMAGE, plain, o).rfind("row 1 pixel 0 not delivered", 0), 0u);
   o.warnings = 1;
   EXPECT_EQ(judge_read(ref, d, PATH_IMAGE, plain, o), "");

   // The intact file must read, exactly.
   damaged_file intact = damaged("intact", png);
   intact.intact = true;
   o = ref.raw;
   EXPECT_EQ(judge_read(ref, intact, PATH_PNG, plain, o), "");
   o.pixels[9 * o.stride + 23] ^= 4;
   EXPECT_EQ(judge_read(ref, intact, PATH_PNG, plain, o),
             "row 9 pixel 23 differs from the intact file's");
   o = ref.raw;
   o.error = true, o.message = "boom";
   EXPECT_EQ(judge_read(ref, intact, PATH_PNG, plain, o), "error \"boom\" on the intact file");
}

TEST(ScarreadJudge, ProgressiveRowsAreCountedAndInterlacedPassesMapped)
{
   const std::vector<named_png> images = builtin_images();
   const bytes &png = images[1].png; // interlaced palette
   const reference ref = reference_of(png);
   damaged_file intact = damaged("intact", png);
   intact.intact = true;
   const read_outcome o = read_png_bytes(png, PATH_PUSH_7, read_settings()[0]);
   ASSERT_TRUE(o.finished) << o.message;
   EXPECT_EQ(judge_read(ref, intact, PATH_PUSH_7, read_settings()[0], o), "");
   read_outcome twice = o;
   twice.delivered[5] = 2;
   EXPECT_NE(
      judge_read(ref, intact, PATH_PUSH_7, read_settings()[0], twice).find("delivered 2 times"),
      std::string::npos);

   // A cut in the image data: pixels of pass rows before it exact.
   const bytes data = inflated_image_data(png);
   const damaged_file cut = damaged("cut", truncated(png, find_chunk(png, "IDAT", 1).offset));
   const std::size_t good = intact_prefix(cut.png, data);
   ASSERT_GT(good, 0u);
   ASSERT_LT(good, data.size());
   read_outcome part = read_png_bytes(cut.png, PATH_ROWS, read_settings()[0]);
   EXPECT_TRUE(part.error);
   EXPECT_EQ(judge_read(ref, cut, PATH_ROWS, read_settings()[0], part), "");
   // Pass 0 (pixel 0 of row 0) comes first: changing it is caught.
   part.pixels[0] ^= 0x10;
   EXPECT_NE(
      judge_read(ref, cut, PATH_ROWS, read_settings()[0], part).find("row 0 pixel 0 (pass 0)"),
      std::string::npos);
}

TEST(ScarreadJudge, BenignErrorsAllowedOnlyLetAReadGoFurther)
{
   const bytes png = builtin_images()[0].png;
   const read_outcome clean = read_png_bytes(png, PATH_ROWS, read_settings()[0]);
   ASSERT_TRUE(clean.finished);
   EXPECT_EQ(judge_benign(clean, clean), "");
   read_outcome failed = clean;
   failed.error = true, failed.finished = false, failed.message = "bad";
   // Allowing benign errors failed where treating them as errors did not.
   EXPECT_EQ(judge_benign(failed, clean),
             "error \"bad\" with benign errors allowed, none with benign errors as errors");
   // Failing as errors is fine when the lenient read warned, not when it met
   // nothing at all.
   read_outcome warned = clean;
   warned.warnings = 1;
   EXPECT_EQ(judge_benign(warned, failed), "");
   EXPECT_EQ(judge_benign(clean, failed), "no warning with benign errors allowed, but with benign "
                                          "errors as errors the error \"bad\"");
   read_outcome other = clean;
   other.pixels[3] ^= 1;
   EXPECT_EQ(judge_benign(clean, other), "no warning with benign errors allowed, but with benign "
                                         "errors as errors other pixels");

   // The real thing: a pHYs one byte too long is a benign error in libpng.
   const std::vector<damaged_file> all = make_damage(png, damage_settings());
   const damaged_file *d = find_damage(all, "length of pHYs one more");
   ASSERT_NE(d, nullptr);
   const read_outcome allowed = read_png_bytes(d->png, PATH_PUSH_7, {0, 0, 1});
   const read_outcome as_errors = read_png_bytes(d->png, PATH_PUSH_7, {0, 0, 0});
   EXPECT_TRUE(as_errors.error);
   EXPECT_EQ(judge_benign(allowed, as_errors), "");
   EXPECT_NE(judge_benign(as_errors, allowed), "");
}

TEST(ScarreadJudge, ImagesBeyondTheUserLimitsMustBeRefused)
{
   const bytes png = builtin_images()[0].png;
   const reference ref = reference_of(png);
   const std::vector<damaged_file> all = make_damage(png, damage_settings());
   const damaged_file *wide = find_damage(all, "IHDR width 5000");
   ASSERT_NE(wide, nullptr);
   read_outcome o = read_png_bytes(wide->png, PATH_ROWS, read_settings()[0]);
   EXPECT_TRUE(o.error);
   EXPECT_FALSE(o.have_header);
   EXPECT_EQ(judge_read(ref, *wide, PATH_ROWS, read_settings()[0], o), "");
   o.have_header = true, o.width = 5000, o.height = 12;
   EXPECT_EQ(judge_read(ref, *wide, PATH_ROWS, read_settings()[0], o),
             "libpng accepted a 5000x12 image beyond the user limits (png_set_user_limits "
             "4096x4096)");
}

TEST(ScarreadReads, EveryPathReadsTheIntactImagesAndObeysTheCrcAction)
{
   for (const named_png &image : builtin_images())
   {
      SCOPED_TRACE(image.name);
      const reference ref = reference_of(image.png);
      damaged_file intact = damaged("intact", image.png);
      intact.intact = true;
      for (int p = 0; p < PATH_COUNT; ++p)
      {
         if (p == PATH_INFO_END)
            continue; // fails in libpng 1.6.39 (a known defect)
         const read_path path = static_cast<read_path>(p);
         for (const read_setting &s : read_settings())
         {
            SCOPED_TRACE(std::string(path_name(path)) + ", " + setting_name(s));
            const read_outcome o = read_png_bytes(image.png, path, s);
            EXPECT_EQ(judge_read(ref, intact, path, s, o), "");
            EXPECT_TRUE(o.finished);
            if (path == PATH_SIMPLIFIED)
               break;
         }
      }
      // A wrong CRC on the first IDAT: used under WARN_USE and QUIET_USE,
      // an error otherwise.
      bytes bad = image.png;
      flip_crc(bad, "IDAT");
      const damaged_file d = damaged("wrong CRC on IDAT", bad, chunk_type("IDAT"));
      for (const read_setting &s : read_settings())
      {
         SCOPED_TRACE(setting_name(s));
         const read_outcome o = read_png_bytes(bad, PATH_ROWS, s);
         const bool use = s.crit == PNG_CRC_WARN_USE || s.crit == PNG_CRC_QUIET_USE;
         EXPECT_EQ(o.error, !use) << o.message;
         EXPECT_EQ(judge_read(ref, d, PATH_ROWS, s, o), "");
         if (use)
         {
            EXPECT_EQ(o.pixels, ref.raw.pixels);
         }
         // The outcome the other way round is a failed check.
         read_outcome wrong = o;
         wrong.error = use;
         wrong.finished = !use;
         EXPECT_NE(judge_read(ref, d, PATH_ROWS, s, wrong), "");
      }
   }
}

TEST(ScarreadProgram, RunsBuiltInImagesAndFilesAndRefusesBadInput)
{
   run_result r = run_program("scarread",
                              {"--info-end-may-fail", "--chunk-limit-may-fail", "--flips", "1"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.err, "");
   EXPECT_EQ(r.out.rfind("PASS: scarread: 4 images, ", 0), 0u) << r.out;

   scratch_dir dir;
   write_file(dir / "good.png", builtin_images()[3].png);
   write_file(dir / "junk.png", std::string("not a PNG file"));
   r = run_program("scarread", {"--info-end-may-fail", "--path", "push-1", "--path", "simplified",
                                "-q", dir / "good.png"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out, "");
   r = run_program("scarread",
                   {"--intact-only", "--path", "rows", dir / "junk.png", dir / "none.png"});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err, "scarread: " + (dir / "junk.png") +
                       ": not a well-formed PNG file: Not a PNG file\n"
                       "scarread: " +
                       (dir / "none.png") + ": No such file or directory\n");
   EXPECT_EQ(r.out.rfind("FAIL: scarread: 1 images, 0 damaged files, 0 reads", 0), 0u) << r.out;

   const std::string usage = run_program("scarread", {"--help"}).out;
   for (const std::vector<std::string> &args :
        {std::vector<std::string>{"--crc", "warn-discard/default"},
         std::vector<std::string>{"--crc", "default"}, std::vector<std::string>{"--path", "push"},
         std::vector<std::string>{"--flips"}, std::vector<std::string>{"--alarm", "0"},
         std::vector<std::string>{"--bogus"}})
   {
      SCOPED_TRACE(args[0]);
      r = run_program("scarread", args);
      EXPECT_EQ(r.status, 99);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("scarread: " + args[0] + ": unknown or incomplete option\nUsage: ", 0),
                0u)
         << r.err;
   }
}

// A wrong CRC on IEND (which holds no data) may be handled by the critical
// CRC action or by the ancillary one: either verdict passes, a read that
// reports nothing does not, and the library installed here passes.
TEST(ScarreadJudge, WrongIendCrcMayFollowEitherCrcAction)
{
   const bytes png = stored_image();
   const reference ref = reference_of(png);
   bytes bad = png;
   flip_crc(bad, "IEND");
   const damaged_file d = damaged("wrong CRC on IEND", bad, chunk_type("IEND"));
   read_outcome quiet = ref.raw;
   read_outcome warned = ref.raw;
   warned.warnings = 1, warned.message = "IEND: CRC error";
   read_outcome failed = ref.raw;
   failed.error = true, failed.finished = false, failed.message = "IEND: CRC error";
   const struct
   {
      read_setting setting;
      bool quiet_passes, warned_passes, failed_passes;
   } cases[] = {
      // Critical error/quit, ancillary warn/discard: an error or a warning.
      {{PNG_CRC_DEFAULT, PNG_CRC_DEFAULT, 0}, false, true, true},
      {{PNG_CRC_NO_CHANGE, PNG_CRC_NO_CHANGE, -1}, false, true, true},
      {{PNG_CRC_ERROR_QUIT, PNG_CRC_WARN_DISCARD, 1}, false, true, true},
      // Both error/quit: an error.
      {{PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT, 1}, false, false, true},
      // Both use the data: a warning, the read succeeds.
      {{PNG_CRC_WARN_USE, PNG_CRC_WARN_USE, 0}, false, true, false},
      {{PNG_CRC_WARN_USE, PNG_CRC_WARN_DISCARD, 0}, false, true, false},
      // Critical warn/use, ancillary error/quit: a warning or an error.
      {{PNG_CRC_WARN_USE, PNG_CRC_ERROR_QUIT, 1}, false, true, true},
      // Quiet: nothing need be said, the read succeeds.
      {{PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE, 1}, true, true, false},
   };
   for (const auto &c : cases)
   {
      SCOPED_TRACE(setting_name(c.setting));
      EXPECT_EQ(judge_read(ref, d, PATH_ROWS, c.setting, quiet).empty(), c.quiet_passes);
      EXPECT_EQ(judge_read(ref, d, PATH_ROWS, c.setting, warned).empty(), c.warned_passes);
      EXPECT_EQ(judge_read(ref, d, PATH_ROWS, c.setting, failed).empty(), c.failed_passes);
   }
   for (const read_setting &s : read_settings())
      for (const read_path path : {PATH_ROWS, PATH_PNG, PATH_PUSH_ALL})
      {
         SCOPED_TRACE(setting_name(s) + " " + path_name(path));
         EXPECT_EQ(judge_read(ref, d, path, s, read_png_bytes(bad, path, s)), "");
      }
}
