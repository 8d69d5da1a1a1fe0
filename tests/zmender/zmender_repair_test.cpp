// Repairs and rewriting: damaged files whose output decodes to the pixels of
// the undamaged image, IDAT re-cutting with "--max", and the chunks each
// strip level removes.  Run with `ctest -R 'Zmender(Repair|Idat|Strip)'`.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zmender_fixtures.h"

namespace {

// Builds a 20x12 RGBA image with one uncompressed tEXt chunk, so the tests have a small file with
// an ancillary chunk whose CRC or length can be damaged while the pixels still come from IDAT
// alone.
bytes text_png()
{
   png_options o;
   o.width = 20;
   o.height = 12;
   o.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
   o.texts.push_back({PNG_TEXT_COMPRESSION_NONE, "Comment", "plain text", "", ""});
   return make_png(o);
}

// A gray image of random bytes: its IDAT stream is about as long as the data.
bytes noise_png(std::uint32_t width, std::uint32_t height)
{
   png_options o;
   o.width = width;
   o.height = height;
   o.color_type = PNG_COLOR_TYPE_GRAY;
   o.filter = PNG_FILTER_NONE;
   o.rows = noise_rows(o, 100);
   return make_png(o);
}

// Returns false at the first chunk whose CRC does not match, and also when the walk stopped early,
// found no chunks, or ended on a chunk other than IEND; a file cut mid-chunk therefore fails even
// if every chunk read so far is sound.
bool all_crcs_ok(const bytes &png)
{
   bool complete = false;
   std::vector<chunk_ref> chunks = list_chunks(png, &complete);
   for (const chunk_ref &c : chunks)
      if (!crc_ok(png, c))
         return false;
   return complete && !chunks.empty() && chunks.back().type == "IEND";
}

// Gives the chunk lengths expected when a stream of `total` bytes is cut into pieces of at most
// `n`: full pieces, then the remainder if any. For example, total 2500 and n 1000 give {1000,
// 1000, 500}, total 2000 gives {1000, 1000} with no empty tail, and total 0 gives an empty list; n
// must be positive.
std::vector<std::uint32_t> cut(std::size_t total, std::uint32_t n)
{
   std::vector<std::uint32_t> l(total / n, n);
   if (total % n)
      l.push_back(static_cast<std::uint32_t>(total % n));
   return l;
}

} // namespace

// Each damage, repaired into each kind of output name.
TEST(ZmenderRepair, OutputDecodesToTheUndamagedPixels)
{
   const bytes good = text_png();
   const bytes far = make_png(far_reference_image());
   // Recompressing with 15 bits and level 9 gives a known stream. Flipping the low bit of FLG
   // changes CMF*256+FLG by one, so a header that was divisible by 31 no longer is.
   const bytes far_stream = deflate_bytes(inflate_bytes(idat_stream(far)), 15, 9);
   bytes bad_check = far_stream;
   bad_check[1] ^= 0x01;

   // `status` is the exit status zmender must return, and `libpng_fails` says whether the damaged
   // input does not decode to the original pixels.
   struct damage
   {
      const char *name;
      bytes input;
      bytes original;
      int status;
      bool libpng_fails;
   };
   std::vector<damage> table;
   {
      bytes b = good;
      flip_crc(b, "IDAT");
      table.push_back({"IDAT CRC", b, good, 0x02, true});
      b = good;
      flip_crc(b, "tEXt");
      table.push_back({"tEXt CRC", b, good, 0x02, false});
      b = good;
      // The stated length overshoots the real data by four bytes. The expected output keeps the
      // original chunk list, so zmender must find the true end of the chunk rather than trust the
      // length.
      set_chunk_length(b, "tEXt", 0, find_chunk(good, "tEXt").length + 4);
      table.push_back({"tEXt length 4 too large", b, good, 0x04, true});
      b = good;
      set_chunk_length(b, "IDAT", 0, find_chunk(good, "IDAT").length - 3);
      table.push_back({"IDAT length 3 too small", b, good, 0x04, true});
      // The header of the same stream is rewritten to claim 9 window bits; the row expects status
      // 0x01 and a libpng failure on the input.
      table.push_back(
         {"window too small", with_idat(far, with_window(far_stream, 9)), far, 0x01, true});
      table.push_back({"header check value", with_idat(far, bad_check), far, 0x80, true});
   }

   // Every damage is repaired once per output-naming option, three runs per row.
   for (const damage &d : table)
      for (const char *mode : {"--out=", "--prefix=", "--suffix="})
      {
         SCOPED_TRACE(std::string(d.name) + " " + mode);
         // Guards the table itself: the input must fail to give the original pixels exactly when
         // the row says libpng fails, so a row that does no real damage is caught before zmender
         // runs.
         ASSERT_EQ(decode_png(d.input).ok && same_pixels(d.input, d.original), !d.libpng_fails);
         // A fresh directory for each run, so a file left by an earlier mode cannot satisfy the
         // existence check below.
         scratch_dir dir;
         write_file(dir / "in.png", d.input);
         std::string option = mode, out;
         // --out names the file outright; --prefix=fixed- turns in.png into fixed-in.png;
         // --suffix=.fixed turns it into in.png.fixed.
         if (option == "--out=")
            option += out = "fixed.png";
         else if (option == "--prefix=")
            option += "fixed-", out = "fixed-in.png";
         else
            option += ".fixed", out = "in.png.fixed";
         run_result r = run_program("zmender", {"-q", option, "in.png"}, "", dir.path);
         EXPECT_EQ(r.status, d.status) << r.out << r.err;
         ASSERT_TRUE(file_exists(dir / out));
         bytes fixed = read_file(dir / out);
         EXPECT_TRUE(same_pixels(fixed, d.original));
         EXPECT_TRUE(all_crcs_ok(fixed));
         // The repair neither drops nor adds chunks, and it keeps their order.
         EXPECT_EQ(chunk_types(fixed), chunk_types(d.original));
         // The input file must be left byte-for-byte untouched.
         EXPECT_EQ(read_file(dir / "in.png"), d.input);
      }
}

TEST(ZmenderRepair, OptimizedOutputStatesTheSmallestWindow)
{
   png_options o;
   o.width = 64;
   o.height = 64;
   o.texts.push_back({PNG_TEXT_COMPRESSION_zTXt, "Title", std::string(3000, 'q') + "end", "", ""});
   o.texts.push_back(
      {PNG_ITXT_COMPRESSION_zTXt, "Author", std::string(700, 'a') + "z", "en", "Autor"});
   o.ancillary.iCCP = true;
   bytes png = make_png(o);
   // Rewrite every stream with a 32K window so there is something to gain.
   for (const char *type : {"zTXt", "iTXt", "iCCP"})
   {
      bytes data = chunk_data(png, type);
      const std::size_t at = compressed_start(type, data);
      // The cast to long is needed for the iterator arithmetic; `at` skips the part of the chunk
      // before the compressed stream.
      bytes text = inflate_bytes(bytes(data.begin() + static_cast<long>(at), data.end()));
      data.resize(at);
      bytes s = deflate_bytes(text, 15, 9);
      data.insert(data.end(), s.begin(), s.end());
      replace_chunk_data(png, type, data);
   }
   png = with_idat(png, deflate_bytes(inflate_bytes(idat_stream(png)), 15, 9));

   // With -o the tool may rewrite each stream's header; status 0 means nothing in the input was
   // judged damaged.
   zmender_run r = run_zmender(png, {"-o", "-q"});
   ASSERT_EQ(r.result.status, 0) << r.result.err;
   EXPECT_TRUE(same_pixels(r.output, png));
   EXPECT_EQ(decode_png(r.output).texts.size(), decode_png(png).texts.size());

   // Each stream in the output: its stated window works and one size less does not.
   auto check = [&](const std::string &type, const bytes &stream) {
      SCOPED_TRACE(type);
      // CINFO is the high nibble of CMF, and the window bits are that plus 8; for example, 0x78
      // gives 7 + 8 = 15.
      int bits = (stream[0] >> 4) + 8;
      // The zlib header rule is that CMF*256+FLG divides by 31; for example, 0x78 0xDA gives 30938
      // = 31 * 998. A rewritten window must keep FLG consistent.
      EXPECT_EQ((stream[0] * 256 + stream[1]) % 31, 0);
      // The stated window must equal the smallest one that inflates the stream, and the next line
      // shows that it does inflate.
      EXPECT_EQ(bits, smallest_window(stream));
      EXPECT_NO_THROW(inflate_bytes(stream));
   };
   check("IDAT", idat_stream(r.output));
   for (const char *type : {"zTXt", "iTXt", "iCCP"})
      check(type, compressed_stream(r.output, type));
}

TEST(ZmenderIdat, MaxCutsTheStreamIntoEqualChunks)
{
   const bytes png = noise_png(128, 128);
   const bytes stream = idat_stream(png);
   // The final 0 takes the rest of the stream. A 128x128 gray noise image inflates to 128*129 =
   // 16512 bytes, so the stream exceeds 16384 and a third, short chunk exists, which the assert
   // confirms.
   const bytes input = with_idat(png, stream, {8192, 8192, 0});
   ASSERT_EQ(idat_lengths(input).size(), 3u);

   // With no option the input's own three lengths are kept; a --max larger than the stream, or a
   // bare --max, yields a single chunk.
   const struct
   {
      std::vector<std::string> args;
      std::vector<std::uint32_t> lengths;
   } table[] = {
      {{}, idat_lengths(input)},
      {{"--max=1000"}, cut(stream.size(), 1000)},
      {{"--max=8192"}, cut(stream.size(), 8192)},
      {{"--max=7"}, cut(stream.size(), 7)},
      {{"--max=1000000"}, {static_cast<std::uint32_t>(stream.size())}},
      {{"--max"}, {static_cast<std::uint32_t>(stream.size())}},
   };
   for (const auto &row : table)
   {
      SCOPED_TRACE(row.args.empty() ? "sizes kept" : row.args[0]);
      zmender_run r = run_zmender(input, row.args);
      ASSERT_EQ(r.result.status, 0) << r.result.err;
      EXPECT_EQ(idat_lengths(r.output), row.lengths);
      // Only the cutting changes; the stream bytes are copied, not recompressed.
      EXPECT_EQ(idat_stream(r.output), stream);
      EXPECT_TRUE(same_pixels(r.output, png));
      EXPECT_TRUE(all_crcs_ok(r.output));
   }
}

TEST(ZmenderIdat, EmptyChunksAndManyChunks)
{
   const bytes png = noise_png(20, 10);
   const bytes stream = idat_stream(png);
   const std::uint32_t rest = static_cast<std::uint32_t>(stream.size() - 100);

   // A final 0 again takes the remainder, giving chunks of 100, 0 and rest, as the assert below
   // shows.
   bytes gaps = with_idat(png, stream, {100, 0, 0});
   ASSERT_EQ(idat_lengths(gaps), (std::vector<std::uint32_t>{100, 0, rest}));
   zmender_run r = run_zmender(gaps, {});
   EXPECT_EQ(r.result.status, 0);
   // Without --max even the empty middle chunk survives.
   EXPECT_EQ(idat_lengths(r.output), (std::vector<std::uint32_t>{100, 0, rest}));
   EXPECT_TRUE(same_pixels(r.output, png));
   r = run_zmender(gaps, {"--max=1000"});
   // The 20x10 image's stream is under 1000 bytes, so --max=1000 joins it into one chunk and drops
   // the empty one.
   EXPECT_EQ(idat_lengths(r.output), (std::vector<std::uint32_t>{100 + rest}));
   EXPECT_TRUE(same_pixels(r.output, png));

   // More lengths than the first list node holds.
   std::vector<std::uint32_t> tens(40, 5);
   bytes many = with_idat(png, stream, tens);
   r = run_zmender(many, {});
   EXPECT_EQ(r.result.status, 0);
   EXPECT_EQ(idat_lengths(r.output), idat_lengths(many));
   EXPECT_TRUE(same_pixels(r.output, png));
   r = run_zmender(many, {"--max=9"});
   EXPECT_EQ(idat_lengths(r.output), cut(stream.size(), 9));
   EXPECT_TRUE(same_pixels(r.output, png));
}

// At --max=1 each output chunk carries one stream byte, so CMF and FLG end up in different chunks.
// The expected stream still carries a header rewritten from 9 to 10 window bits, so the header
// rewrite must reach across a chunk boundary.
TEST(ZmenderIdat, HeaderPatchSpansOneByteChunks)
{
   const bytes far = make_png(far_reference_image());
   const bytes stream = deflate_bytes(inflate_bytes(idat_stream(far)), 15, 9);
   zmender_run r = run_zmender(with_idat(far, with_window(stream, 9)), {"--max=1"});
   EXPECT_EQ(r.result.status, 0x01);
   EXPECT_EQ(idat_lengths(r.output), cut(stream.size(), 1));
   EXPECT_EQ(idat_stream(r.output), with_window(stream, 10));
   EXPECT_TRUE(same_pixels(r.output, far));
}

TEST(ZmenderIdat, DataAfterTheStream)
{
   const bytes png = noise_png(20, 10);
   const bytes stream = idat_stream(png);

   // A further IDAT chunk after the one in which the stream ends.
   bytes extra_chunk = with_idat(png, stream);
   // Adds a 30-byte IDAT just before IEND. The output keeps one chunk holding only the stream, so
   // the extra chunk is dropped and reported with status 0x80.
   insert_chunk(extra_chunk, "IEND", "IDAT", noise(30));
   zmender_run r = run_zmender(extra_chunk, {"-e", "-q"});
   EXPECT_EQ(r.result.status, 0x80);
   EXPECT_EQ(r.result.err, r.file + ": IDAT: extra compressed data\n");
   EXPECT_EQ(idat_lengths(r.output),
             (std::vector<std::uint32_t>{static_cast<std::uint32_t>(stream.size())}));
   EXPECT_TRUE(same_pixels(r.output, png));

   // Bytes after the stream's end inside the last chunk are cut off.
   bytes tail = stream;
   // Six bytes follow the stream's end inside the same chunk; they are cut and the stream comes
   // out exact.
   tail.insert(tail.end(), 6, 0x55);
   r = run_zmender(with_idat(png, tail), {"-e", "-q"});
   EXPECT_EQ(r.result.status, 0x80);
   EXPECT_EQ(r.result.err, r.file + ": IDAT: extra compressed data\n");
   EXPECT_EQ(idat_stream(r.output), stream);

   // More image data than the image needs: kept as it is.
   bytes raw = inflate_bytes(stream);
   // Fifty zero bytes appended to the raw data make the image data longer than the image needs;
   // this is reported with status 0, and the stream is left as it is.
   raw.insert(raw.end(), 50, 0);
   bytes longer = deflate_bytes(raw);
   r = run_zmender(with_idat(png, longer), {"-e", "-q"});
   EXPECT_EQ(r.result.status, 0);
   EXPECT_EQ(r.result.err, r.file + ": IDAT: extra uncompressed data\n");
   EXPECT_EQ(idat_stream(r.output), longer);

   // Trailing bytes after IEND are neither read nor copied.
   bytes trailing = png;
   // Bytes after IEND do not appear in the output, which must equal the clean file exactly.
   trailing.insert(trailing.end(), 100, 0xee);
   r = run_zmender(trailing, {"-q"});
   EXPECT_EQ(r.result.status, 0);
   EXPECT_EQ(r.output, png);

   // Nor when IEND's length is wrong: its CRC decides where it ends, and it
   // is written empty.
   const std::size_t iend = find_chunk(png, "IEND").offset;
   bytes iend_length = trailing;
   // `iend` is the chunk's offset, so this overwrites IEND's length field with 5, although the
   // bytes after the type are its CRC and the trailing 0xee run.
   write_be32(iend_length, iend, 5);
   bytes iend_data = png; // five bytes of data with a right CRC
   iend_data.resize(iend);
   const bytes junk = as_bytes("junk!");
   iend_data.insert(iend_data.end(), {0, 0, 0, 5, 'I', 'E', 'N', 'D'});
   iend_data.insert(iend_data.end(), junk.begin(), junk.end());
   // Room for the CRC is added first and then filled, with the CRC computed over the type and the
   // five junk bytes.
   iend_data.resize(iend_data.size() + 4);
   write_be32(iend_data, iend_data.size() - 4, chunk_crc("IEND", junk.data(), junk.size()));
   // Both forms expect status 0x04, an IEND written empty, and a summary line naming the wrong
   // length.
   for (const bytes &input : {iend_length, iend_data})
   {
      r = run_zmender(input, {"-q", "--summary"});
      EXPECT_EQ(r.result.status, 0x04);
      EXPECT_EQ(r.output, png);
      EXPECT_NE(r.result.out.find("Found: wrong length of IEND"), std::string::npos)
         << r.result.out;
   }
}

TEST(ZmenderStrip, EachLevelDropsItsChunks)
{
   png_options o;
   o.color_type = PNG_COLOR_TYPE_PALETTE;
   o.bit_depth = 4;
   o.trns = true;
   o.ancillary = png_ancillary::all();
   o.texts.push_back({PNG_TEXT_COMPRESSION_NONE, "Comment", "plain", "", ""});
   o.texts.push_back({PNG_TEXT_COMPRESSION_zTXt, "Title", "compressed text", "", ""});
   o.texts.push_back({PNG_ITXT_COMPRESSION_NONE, "Author", "international", "en", "Autor"});
   bytes png = make_png(o);
   // By the PNG naming rule, a lower-case fourth letter marks prIv as safe to copy and an
   // upper-case one marks prIV as unsafe, which is why only prIV goes at --strip=unsafe.
   insert_chunk(png, "IDAT", "prIv", as_bytes("safe"));
   insert_chunk(png, "IDAT", "prIV", as_bytes("unsafe"));
   insert_chunk(png, "PLTE", "sRGB", bytes{0});

   const std::vector<std::string> all = chunk_types(png);
   // Without every one of these types present, the table's expectations below could pass without
   // testing anything.
   for (const char *t : {"gAMA", "cHRM", "sRGB", "iCCP", "sBIT", "tRNS", "bKGD", "hIST", "pHYs",
                         "oFFs", "pCAL", "sCAL", "sPLT", "tIME", "eXIf", "tEXt", "zTXt", "iTXt"})
      ASSERT_NE(std::find(all.begin(), all.end(), t), all.end()) << "fixture lacks " << t;

   // Chunks removed from --strip=unused onward.
   const std::vector<std::string> unused = {"hIST", "pHYs", "oFFs", "pCAL", "sCAL", "sPLT",
                                            "tIME", "eXIf", "tEXt", "zTXt", "iTXt", "prIv"};
   // Each level removes what the level before it removed and more; --strip=crc removes nothing
   // from an undamaged file. sBIT and tRNS stay at every level.
   const struct
   {
      const char *option;
      std::vector<std::vector<std::string>> removed;
   } table[] = {
      {"--strip=none", {}},
      {"--strip=crc", {}},
      {"--strip=unsafe", {{"prIV"}}},
      {"--strip=unused", {{"prIV"}, unused}},
      {"--strip=transform", {{"prIV", "bKGD"}, unused}},
      {"--strip=color", {{"prIV", "bKGD", "iCCP", "cHRM"}, unused}},
      {"--strip=all", {{"prIV", "bKGD", "iCCP", "cHRM", "gAMA", "sRGB"}, unused}},
   };
   for (const auto &row : table)
   {
      SCOPED_TRACE(row.option);
      // The expected list is the fixture's types in order, less any type named in any of the row's
      // groups.
      std::vector<std::string> expected;
      for (const std::string &t : all)
      {
         bool gone = false;
         for (const auto &group : row.removed)
            gone |= std::find(group.begin(), group.end(), t) != group.end();
         if (!gone)
            expected.push_back(t);
      }
      zmender_run r = run_zmender(png, {"-q", row.option});
      EXPECT_EQ(r.result.status, 0) << r.result.err;
      EXPECT_EQ(chunk_types(r.output), expected);
      EXPECT_TRUE(same_pixels(r.output, png));
   }
}

TEST(ZmenderStrip, BadCrcUnderStripCrc)
{
   bytes png = text_png();
   bytes text_crc = png;
   flip_crc(text_crc, "tEXt");

   zmender_run r = run_zmender(text_crc, {"-q", "-e"});
   EXPECT_EQ(r.result.status, 0x02);
   EXPECT_EQ(r.result.err, r.file + ": tEXt: bad CRC\n");
   // The tEXt chunk is kept and its CRC is recomputed, so the output equals the clean file byte
   // for byte.
   EXPECT_EQ(r.output, png); // kept, with the right CRC
   EXPECT_EQ(decode_png(r.output).texts.size(), 1u);

   r = run_zmender(text_crc, {"-q", "-e", "--strip=crc"});
   EXPECT_EQ(r.result.status, 0x02);
   EXPECT_EQ(r.result.err, r.file + ": tEXt: skipped: bad CRC\n");
   bytes without = png;
   remove_chunk(without, "tEXt");
   // --strip=crc drops the chunk instead, yet the status still reports the bad CRC.
   EXPECT_EQ(r.output, without);

   bytes idat_crc = png;
   flip_crc(idat_crc, "IDAT");
   r = run_zmender(idat_crc, {"--strip=crc"});
   // Without -q the failure appears on standard output as one line, and the status adds 0x10 to
   // the 0x02 seen for ancillary chunks.
   EXPECT_EQ(r.result.status, 0x12);
   EXPECT_EQ(r.result.out,
             "IDAT ERR 02 read Success Success bad_CRC_in_critical_chunk " + r.file + "\n");
}

// A chunk with a bad CRC is removed at --strip=crc only; at every other level
// (and with --max, which sets --strip=unsafe) it is kept with a right CRC.
// Critical and ancillary chunks are told apart by the case of the first
// letter: gAMA and tRNS, ancillary with upper-case letters after the first,
// are removed at --strip=crc like tEXt; IDAT stops the file.
TEST(ZmenderStrip, BadCrcIsRemovedOnlyAtStripCrc)
{
   png_options o;
   o.color_type = PNG_COLOR_TYPE_PALETTE;
   o.bit_depth = 8;
   o.trns = true;
   o.ancillary.gAMA = true;
   o.texts.push_back({PNG_TEXT_COMPRESSION_NONE, "Comment", "plain text", "", ""});
   const bytes png = make_png(o);
   bytes damaged = png;
   // Three ancillary chunks get bad CRCs while IDAT stays sound.
   for (const char *type : {"gAMA", "tRNS", "tEXt"})
      flip_crc(damaged, type);

   // Apart from --strip=crc, each row's removals follow that level's usual strip list, not the
   // damage: tEXt goes from --strip=unused on, and gAMA goes at --strip=all.
   const struct
   {
      std::vector<std::string> args;
      std::vector<std::string> removed;
   } table[] = {
      {{"--strip=none"}, {}},
      {{"--strip=crc"}, {"gAMA", "tRNS", "tEXt"}},
      {{"--strip=unsafe"}, {}},
      {{"--strip=unused"}, {"tEXt"}},
      {{"--strip=transform"}, {"tEXt"}},
      {{"--strip=color"}, {"tEXt"}},
      {{"--strip=all"}, {"gAMA", "tEXt"}},
      {{"--max"}, {}},
      {{"--strip=crc", "--max=0"}, {}},
   };
   for (const auto &row : table)
   {
      SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : ""));
      // The expected file comes from the undamaged image, so every chunk that is kept must also
      // have had its CRC corrected.
      bytes expected = png;
      for (const std::string &type : row.removed)
         remove_chunk(expected, type);
      std::vector<std::string> args = row.args;
      args.push_back("-q");
      zmender_run r = run_zmender(damaged, args);
      EXPECT_EQ(r.result.status, 0x02);
      EXPECT_EQ(chunk_types(r.output), chunk_types(expected));
      // For --max only the chunk types and CRCs are compared, not the exact bytes.
      if (row.args[0] != "--max")
      {
         EXPECT_EQ(r.output, expected);
      }
      EXPECT_TRUE(all_crcs_ok(r.output));
   }

   // A critical chunk with a bad CRC stops the file at --strip=crc only.
   bytes idat_crc = png;
   flip_crc(idat_crc, "IDAT");
   // Below --strip=crc, a bad IDAT CRC is repaired and the pixels are unchanged.
   for (const char *level : {"--strip=unsafe", "--strip=all", "--max"})
   {
      SCOPED_TRACE(level);
      zmender_run r = run_zmender(idat_crc, {"-q", level});
      EXPECT_EQ(r.result.status, 0x02);
      EXPECT_TRUE(same_pixels(r.output, png));
   }
   // At --strip=crc the same damage gives status 0x12 and no output file.
   zmender_run r = run_zmender(idat_crc, {"-q", "--strip=crc"});
   EXPECT_EQ(r.result.status, 0x12);
   EXPECT_FALSE(r.has_output);
}
