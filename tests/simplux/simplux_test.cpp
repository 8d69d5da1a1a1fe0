// simplux: its images, its model of the simplified interface's rules, its
// checks on one image, and the program as a user runs it.
//   ctest -R Simplux
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "capture.h"
#include "files.h"
#include "png_maker.h"
#include "run_program.h"
#include "simplux.h"

namespace {

// EXPECT rather than ASSERT because gtest's ASSERT macros work only in functions returning void,
// so a failed build still returns whatever img holds and the test goes on.
source_image made(const image_plan &s)
{
   source_image img;
   std::string error;
   EXPECT_TRUE(make_image(s, &img, &error)) << error;
   return img;
}

// Validates one image with its scratch files in `dir`; returns the tally.
tally validate(const source_image &img, const scratch_dir &dir, const settings &s = settings())
{
   // Each call reuses these two names in dir, so a directory holds only these two files however
   // many images are validated.
   scratch_files files{dir / "in.png", dir / "out.png"};
   write_file(files.in, bytes(img.png.begin(), img.png.end()));
   tally t;
   // At most one message, so a failing image puts a single report on stderr, and that report is
   // what the failure test parses.
   t.max_messages = 1;
   validate_image(img, files, s, &t);
   return t;
}

} // namespace

TEST(SimpluxModel, SrgbTransferFunctionAndItsInverse)
{
   EXPECT_EQ(srgb_to_linear(0), 0);
   EXPECT_EQ(srgb_to_linear(1), 1);
   EXPECT_NEAR(srgb_to_linear(0.5), 0.214041, 1e-6);
   EXPECT_NEAR(srgb_to_linear(0.04045), 0.04045 / 12.92, 1e-7); // the linear segment
   EXPECT_NEAR(linear_to_srgb(0.18), 0.461356, 1e-6);
   // Round trip over each of the 256 8-bit levels, to within 1e-9 of v/255.
   for (int v = 0; v <= 255; ++v)
      EXPECT_NEAR(linear_to_srgb(srgb_to_linear(v / 255.0)), v / 255.0, 1e-9) << v;
}

TEST(SimpluxModel, GrayCoefficientsComeFromCHRMOrSRGB)
{
   double c[3];
   gray_coefficients(image_plan{PNG_COLOR_TYPE_RGB, 8, false, ENC_SRGB, 0, 1, 1}, c);
   EXPECT_DOUBLE_EQ(c[0], 0.2126);
   EXPECT_DOUBLE_EQ(c[1], 0.7152);
   EXPECT_DOUBLE_EQ(c[2], 0.0722);
   // The cHRM images carry Adobe RGB (1998) end points: Y of its primaries.
   gray_coefficients(image_plan{PNG_COLOR_TYPE_RGB, 8, false, ENC_CHRM, 0, 1, 1}, c);
   EXPECT_NEAR(c[0], 0.2974, 1e-3);
   EXPECT_NEAR(c[1], 0.6274, 1e-3);
   EXPECT_NEAR(c[2], 0.0753, 1e-3);
   // Whichever source is used, the three weights must sum to 1 so that equal R, G and B give the
   // same gray.
   EXPECT_NEAR(c[0] + c[1] + c[2], 1, 1e-9);
}

TEST(SimpluxModel, ExactWhereTheRulesDefineTheResult)
{
   // Fields in order: colour type, bit depth, tRNS, encoding, interlace, width, height; here a 1x1
   // 4-bit gray with no encoding chunk.
   const image_plan gray4{PNG_COLOR_TYPE_GRAY, 4, false, ENC_NONE, 0, 1, 1};
   // The flag says whether a background colour is used; without one, the buffer's existing byte
   // 0x6B shows through.
   const compose_on on_buffer{false, {0, 0, 0}, 0x6B};
   const compose_on on_colour{true, {20, 200, 90}, 0};
   band b[4];
   int n = 0;

   // A 4-bit sRGB sample read as 8-bit: widened exactly (5 * 17).
   file_pixel p{{5, 5, 5}, 15, 15};
   // out_kind{true,false,true} asks for colour with alpha, so four bands come back; with all flags
   // false, as below, a single gray band.
   expected_pixel(gray4, p, out_kind{true, false, true}, on_buffer, b, &n);
   ASSERT_EQ(n, 4);
   for (int c = 0; c < 3; ++c)
   {
      EXPECT_EQ(b[c].lo, 85) << c;
      EXPECT_EQ(b[c].hi, 85) << c;
   }
   // Alpha 15 of max 15 is opaque and widens to 255.
   EXPECT_EQ(b[3].lo, 255);
   EXPECT_TRUE(exactly_defined(gray4, out_kind{false, false, false}));

   // Transparent: the background, its green for gray, or the buffer.
   p.a = 0;
   expected_pixel(gray4, p, out_kind{false, false, false}, on_colour, b, &n);
   ASSERT_EQ(n, 1);
   EXPECT_EQ(b[0].lo, 200);
   EXPECT_EQ(b[0].hi, 200);
   // With no background, the transparent pixel leaves the buffer's byte, so band 2 (blue) holds
   // 0x6B.
   expected_pixel(gray4, p, out_kind{true, false, false}, on_buffer, b, &n);
   EXPECT_EQ(b[2].lo, 0x6B);
   EXPECT_EQ(b[2].hi, 0x6B);
   // 16-bit output of a transparent pixel: premultiplied to 0, alpha 0.
   expected_pixel(gray4, p, out_kind{false, true, true}, on_buffer, b, &n);
   EXPECT_EQ(b[0].hi, 0);
   EXPECT_EQ(b[1].hi, 0);

   // 16-bit linear file read linear: the samples themselves.
   const image_plan gray16{PNG_COLOR_TYPE_GRAY, 16, false, ENC_NONE, 0, 1, 1};
   // With max 65535 there is no widening, and with no encoding chunk a linear read returns the
   // sample unchanged.
   const file_pixel q{{12345, 12345, 12345}, 65535, 65535};
   expected_pixel(gray16, q, out_kind{false, true, false}, on_buffer, b, &n);
   EXPECT_EQ(b[0].lo, 12345);
   EXPECT_EQ(b[0].hi, 12345);
}

TEST(SimpluxModel, ApproximateBandsHoldTheDocumentedValueAndNotItsNeighbours)
{
   // Mid gray (128) of an 8-bit sRGB file in 16-bit linear: 0.2158 of
   // 65535 by the sRGB curve, 0.2195 by libpng's power law.
   const image_plan gray8{PNG_COLOR_TYPE_GRAY, 8, false, ENC_SRGB, 0, 1, 1};
   const file_pixel p{{128, 128, 128}, 255, 255};
   band b[4];
   int n = 0;
   // The band must span both accepted readings: about 14146 by the sRGB formula and about 14387 by
   // the 1/0.45455 power.
   expected_pixel(gray8, p, out_kind{false, true, false}, compose_on{false, {}, 0}, b, &n);
   const double curve = 65535 * srgb_to_linear(128 / 255.0);
   const double power = 65535 * std::pow(128 / 255.0, 1 / 0.45455);
   EXPECT_LE(b[0].lo, curve);
   EXPECT_GE(b[0].hi, power);
   // Not wider than one 8-bit step of linear light and rounding each side.
   EXPECT_GE(b[0].lo, curve - 257 - 3);
   EXPECT_LE(b[0].hi, power + 257 + 3);
   // Premultiplied by alpha 1/2: half of it.
   const file_pixel h{{128, 128, 128}, 128, 255};
   band half[4];
   expected_pixel(gray8, h, out_kind{false, true, true}, compose_on{false, {}, 0}, half, &n);
   // Premultiplied by about one half, the gray band lies wholly below the opaque band's lower end.
   EXPECT_LT(half[0].hi, b[0].lo);
   // Band 1 is alpha: 128 widened to 16 bits is 128 * 257 = 32896, exactly.
   EXPECT_EQ(half[1].lo, 128 * 257);
}

TEST(SimpluxImages, EveryColourTypeDepthEncodingSizeAndInterlace)
{
   const std::vector<image_plan> list = test_images(false);
   EXPECT_EQ(list.size(), 182u); // 26 colour formats with and without tRNS, 7 encodings
   std::set<std::string> kinds;
   bool one_by_one = false, odd_width = false, interlaced = false, plain = false;
   for (const image_plan &s : list)
   {
      kinds.insert(std::to_string(s.color_type) + "/" + std::to_string(s.bit_depth) + "/" +
                   std::to_string(s.trns) + "/" + std::to_string(s.enc));
      one_by_one = one_by_one || (s.width == 1 && s.height == 1);
      odd_width = odd_width || (s.width % 2 == 1 && s.width > 1);
      interlaced = interlaced || s.interlace == PNG_INTERLACE_ADAM7;
      plain = plain || s.interlace == PNG_INTERLACE_NONE;
   }
   // Equal sizes mean no two plans share colour type, depth, tRNS flag and encoding, so each
   // combination appears once.
   EXPECT_EQ(kinds.size(), list.size());
   // The list must include a 1x1 image, an odd width above 1, and both interlace methods.
   EXPECT_TRUE(one_by_one && odd_width && interlaced && plain);
   // The true form gives twelve plans for each of the 182.
   EXPECT_EQ(test_images(true).size(), 182u * 12u);
}

TEST(SimpluxImages, PixelsAreWhatLibpngReadsFromTheDatastream)
{
   const image_plan plans[] = {
      {PNG_COLOR_TYPE_GRAY, 2, true, ENC_NONE, PNG_INTERLACE_ADAM7, 7, 5},
      {PNG_COLOR_TYPE_PALETTE, 4, true, ENC_ICCP, PNG_INTERLACE_NONE, 13, 2},
      {PNG_COLOR_TYPE_RGB_ALPHA, 8, false, ENC_CHRM, PNG_INTERLACE_NONE, 4, 4},
      {PNG_COLOR_TYPE_GRAY, 16, true, ENC_GAMA_LINEAR, PNG_INTERLACE_NONE, 9, 1},
      {PNG_COLOR_TYPE_RGB, 16, true, ENC_SRGB, PNG_INTERLACE_ADAM7, 7, 5},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, ENC_GAMA_OTHER, PNG_INTERLACE_NONE, 1, 6},
   };
   for (const image_plan &s : plans)
   {
      SCOPED_TRACE(describe(s));
      const source_image img = made(s);
      // Decoding to 16-bit RGBA gives one common layout against which every colour type is
      // compared.
      const decoded_png d = decode_png_rgba16(bytes(img.png.begin(), img.png.end()));
      ASSERT_TRUE(d.ok) << d.error;
      ASSERT_EQ(d.width, s.width);
      ASSERT_EQ(d.height, s.height);
      EXPECT_EQ(d.interlace, s.interlace);
      bool transparent = false;
      for (png_uint_32 y = 0; y < s.height; ++y)
         for (png_uint_32 x = 0; x < s.width; ++x)
         {
            const file_pixel &p = img.pixels[y * s.width + x];
            for (int c = 0; c < 4; ++c)
            {
               // The model's value scaled to 16 bits: a 4-bit sample 5 with max 15 becomes 5 *
               // 65535 / 15 = 21845.
               const unsigned want = (c < 3 ? p.v[c] : p.a) * 65535u / p.max;
               // Rows are big-endian 16-bit RGBA, eight bytes per pixel, with component c at byte
               // 2c.
               const unsigned got = d.rows[y][8 * x + 2 * c] * 256u + d.rows[y][8 * x + 2 * c + 1];
               ASSERT_EQ(got, want) << x << "," << y << " component " << c;
            }
            transparent = transparent || p.a == 0;
         }
      // A plan with tRNS must have at least one fully transparent pixel in its model, or the chunk
      // goes unexercised.
      EXPECT_TRUE(transparent || !s.trns) << "tRNS matches no pixel";
   }
}

TEST(SimpluxValidation, OneImageOfEachKindPassesEveryCheck)
{
   scratch_dir dir;
   const image_plan plans[] = {
      {PNG_COLOR_TYPE_PALETTE, 2, true, ENC_SRGB, PNG_INTERLACE_NONE, 7, 5},
      {PNG_COLOR_TYPE_RGB_ALPHA, 16, false, ENC_NONE, PNG_INTERLACE_NONE, 4, 4},
      {PNG_COLOR_TYPE_GRAY, 8, true, ENC_GAMA_OTHER, PNG_INTERLACE_ADAM7, 13, 2},
   };
   for (const image_plan &s : plans)
   {
      SCOPED_TRACE(describe(s));
      capture_stderr();
      const tally t = validate(made(s), dir);
      // Empty stderr means validation printed no report for this image.
      EXPECT_EQ(captured_stderr(), "");
      EXPECT_EQ(t.failures, 0u);
      // The lower bounds on reads, writes and checks show that validation did not stop after a few
      // reads.
      EXPECT_GT(t.reads, 60u);
      EXPECT_GT(t.writes, 30u);
      EXPECT_GT(t.checks, 1000u);
   }
   // After three images, only the two scratch names remain.
   EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"in.png", "out.png"}));
}

TEST(SimpluxValidation, AValueOffTheModelIsReportedWithItsPixel)
{
   // The model of pixel (2,1) says something the datastream does not hold:
   // the exact 8-bit reads must report it.
   scratch_dir dir;
   source_image img = made({PNG_COLOR_TYPE_GRAY, 8, false, ENC_NONE, PNG_INTERLACE_NONE, 4, 2});
   // Index 6 in a 4-wide image is x = 2, y = 1; flipping bit 0x40 in its three channels makes the
   // model disagree with the datastream there.
   img.pixels[6].v[0] = img.pixels[6].v[1] = img.pixels[6].v[2] = img.pixels[6].v[0] ^ 0x40;
   capture_stderr();
   const tally t = validate(img, dir);
   const std::string err = captured_stderr();
   // Many reads see the altered pixel, so failures exceed 10.
   EXPECT_GT(t.failures, 10u);
   // The single report starts with the program name, the image's description and the read that
   // failed.
   EXPECT_EQ(err.rfind("simplux: gray8 no-gamma 4x2: finish_read G8 (0x00), ", 0), 0u) << err;
   EXPECT_NE(err.find(": pixel (2,1) component 0: libpng "), std::string::npos) << err;
}

TEST(SimpluxValidation, KnownDefectsAreNamedOnlyWhereTheyApply)
{
   const image_plan rgb16i{PNG_COLOR_TYPE_RGB, 16, false, ENC_NONE, PNG_INTERLACE_ADAM7, 1, 6};
   // known_defect returns a name for a combination with a recorded defect, nullptr otherwise; only
   // the interlaced 16-bit RGB image read as 8-bit RGB matches here.
   EXPECT_STREQ(known_defect(rgb16i, PNG_FORMAT_RGB, false), "interlaced-rows");
   EXPECT_EQ(known_defect(rgb16i, PNG_FORMAT_LINEAR_RGB, false), nullptr);
   image_plan rgb16 = rgb16i;
   rgb16.interlace = PNG_INTERLACE_NONE;
   EXPECT_EQ(known_defect(rgb16, PNG_FORMAT_RGB, false), nullptr);

   const image_plan p8{PNG_COLOR_TYPE_PALETTE, 8, true, ENC_NONE, PNG_INTERLACE_NONE, 4, 4};
   EXPECT_STREQ(known_defect(p8, PNG_FORMAT_RGB, false), "palette-compose-on-buffer");
   // With the last argument true, the palette-compose defect is not named.
   EXPECT_EQ(known_defect(p8, PNG_FORMAT_RGB, true), nullptr);
   EXPECT_STREQ(known_defect(p8, PNG_FORMAT_LINEAR_RGB | PNG_FORMAT_FLAG_COLORMAP, false),
                "palette-linear-colormap");
   // The linear colour-map defect is named without alpha only; the alpha form is not.
   EXPECT_EQ(known_defect(p8, PNG_FORMAT_LINEAR_RGB_ALPHA | PNG_FORMAT_FLAG_COLORMAP, false),
             nullptr);

   // Colour-mapped entries of partly transparent pixels: RGBA images read
   // into colour-mapped formats that keep alpha only.
   const image_plan rgba8{PNG_COLOR_TYPE_RGB_ALPHA, 8, false, ENC_NONE, PNG_INTERLACE_NONE, 4, 4};
   EXPECT_TRUE(colormap_alpha_defect(rgba8, PNG_FORMAT_RGBA_COLORMAP));
   EXPECT_TRUE(colormap_alpha_defect(rgba8, PNG_FORMAT_ABGR_COLORMAP));
   EXPECT_FALSE(colormap_alpha_defect(rgba8, PNG_FORMAT_RGBA));
   EXPECT_FALSE(colormap_alpha_defect(rgba8, PNG_FORMAT_RGB_COLORMAP));
   image_plan ga8 = rgba8;
   ga8.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
   // Neither gray-alpha nor palette sources are affected.
   EXPECT_FALSE(colormap_alpha_defect(ga8, PNG_FORMAT_RGBA_COLORMAP));
   EXPECT_FALSE(colormap_alpha_defect(p8, PNG_FORMAT_RGBA_COLORMAP));

   // The interlaced defect, shown: with --test-all the rows are checked and
   // fail; without, the reads are counted as known and the image passes.
   scratch_dir dir;
   const source_image img = made(rgb16i);
   capture_stderr();
   // With default settings, the defective reads are tallied in known rather than as failures, and
   // nothing is printed.
   tally t = validate(img, dir);
   EXPECT_EQ(captured_stderr(), "");
   EXPECT_EQ(t.failures, 0u);
   EXPECT_GT(t.known, 0u);
   settings all;
   all.test_all = true;
   capture_stderr();
   t = validate(img, dir, all);
   // Called only to end the capture, since begin refuses a second capture of the same stream; the
   // text is not checked.
   captured_stderr();
   EXPECT_GT(t.failures, 0u);
   EXPECT_EQ(t.known, 0u);
}

TEST(SimpluxProgram, DefaultRunPassesAndSaysWhatItChecked)
{
   scratch_dir dir;
   // Runs the built program with a scratch directory and collects its exit status and both
   // outputs.
   const run_result r = run_program("simplux", {"--scratch", dir.path});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.err, "");
   EXPECT_EQ(r.out.rfind("PASS: simplux: 182 images, ", 0), 0u) << r.out;
   EXPECT_NE(r.out.find(" 0 failures, "), std::string::npos) << r.out;
   // The program must remove its scratch files before it exits.
   EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{}) << "scratch files left behind";
}

TEST(SimpluxProgram, BadCommandLinesAndScratchDirectories)
{
   run_result r = run_program("simplux", {"--no-such-option"});
   // 99 is the status for bad arguments and unusable scratch directories alike.
   EXPECT_EQ(r.status, 99);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err.rfind("simplux: --no-such-option: unknown or incomplete argument\nUsage: ", 0),
             0u)
      << r.err;
   // An option missing its value and a non-number for --messages are also rejected with 99.
   r = run_program("simplux", {"--scratch"});
   EXPECT_EQ(r.status, 99);
   r = run_program("simplux", {"--messages", "x"});
   EXPECT_EQ(r.status, 99);
   r = run_program("simplux", {"--scratch", "/nonexistent/dir"});
   EXPECT_EQ(r.status, 99);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err,
             "simplux: /nonexistent/dir: cannot make a scratch file: No such file or directory\n");
}
