// spritelay: the background on green, sprites built from PNG files with the
// Over operation at "--at=" offsets (clipped to the sprite) and placed with
// "--add=", checked pixel by pixel in the output; every operation error with
// its message, exit status 1 and no output written.
//   ctest -R Spritelay
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "files.h"
#include "png_damage.h"
#include "png_maker.h"
#include "run_program.h"
#include "spritelay.h"
#include "text.h"

namespace {

// One pixel with 8 bits per sample; a is alpha, where 255 is opaque and 0 is fully transparent.
struct rgba
{
   std::uint8_t r, g, b, a;
};

// An 8-bit RGBA image whose pixel (x, y) is colour(x, y).
template <typename F>
bytes rgba_png(std::uint32_t width, std::uint32_t height, F colour)
{
   // Bit depth is left at the png_options default, which the comment above takes to be 8 bits.
   png_options o;
   o.width = width;
   o.height = height;
   o.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
   for (std::uint32_t y = 0; y < height; ++y)
   {
      bytes row;
      for (std::uint32_t x = 0; x < width; ++x)
      {
         const rgba c = colour(x, y);
         // Samples go in R, G, B, A order, so each row is 4 * width bytes.
         row.insert(row.end(), {c.r, c.g, c.b, c.a});
      }
      // Rows are pushed top to bottom, so row y of the image is o.rows[y].
      o.rows.push_back(row);
   }
   return make_png(o);
}

bytes solid_png(std::uint32_t width, std::uint32_t height, rgba c)
{
   // The lambda ignores the coordinates, so every pixel gets the same colour.
   return rgba_png(width, height, [c](std::uint32_t, std::uint32_t) { return c; });
}

// Opaque, and the starting value of every pixel in expect_image(). The sprites tested elsewhere
// must differ from it.
const rgba background_colour{10, 20, 30, 255};
const rgba red{255, 0, 0, 255};
const rgba blue{0, 0, 255, 255};

// Colours 20 apart, so that the small changes of the sRGB-linear-sRGB round
// trip of a sprite's pixels (up to 2 in this range) leave them recognisable.
rgba grid_colour(std::uint32_t x, std::uint32_t y)
{
   // For the 8 x 8 grid, x and y run from 0 to 7, so red and green go from 100 to 240 in steps of
   // 20 and never wrap past 255. Blue and alpha stay at 255.
   return rgba{static_cast<std::uint8_t>(100 + x * 20), static_cast<std::uint8_t>(100 + y * 20),
               255, 255};
}

// The 16 x 12 opaque background, a 2 x 2 red and a 2 x 2 blue sprite file,
// and an 8 x 8 file whose pixel (x, y) is grid_colour(x, y).
struct fixture
{
   scratch_dir dir;
   fixture()
   {
      write_file(dir / "bg.png", solid_png(16, 12, background_colour));
      write_file(dir / "red.png", solid_png(2, 2, red));
      write_file(dir / "blue.png", solid_png(2, 2, blue));
      write_file(dir / "grid.png", rgba_png(8, 8, grid_colour));
   }
   // Gives the path of a file inside the scratch directory, so tests can write f / "bg.png".
   std::string operator/(const std::string &name) const { return dir / name; }
};

// The RGB output image.
struct output_image
{
   decoded_png png;
   rgba at(std::uint32_t x, std::uint32_t y) const
   {
      // Only the three colour samples are read. Alpha is reported as 255 because decode_output()
      // expects an RGB output.
      return {static_cast<std::uint8_t>(png.sample(x, y, 0)),
              static_cast<std::uint8_t>(png.sample(x, y, 1)),
              static_cast<std::uint8_t>(png.sample(x, y, 2)), 255};
   }
};

output_image decode_output(const bytes &data)
{
   // EXPECT rather than ASSERT, so a bad decode is reported and the object is still returned.
   // Callers then stop at their own ASSERTs on width and height.
   output_image o{decode_png(data)};
   EXPECT_TRUE(o.png.ok) << o.png.error;
   EXPECT_EQ(o.png.color_type, PNG_COLOR_TYPE_RGB);
   EXPECT_EQ(o.png.bit_depth, 8);
   return o;
}

// Runs spritelay with the output in out.png and returns the decoded output.
output_image run_to_file(const fixture &f, std::vector<std::string> operations)
{
   // spritelay takes the background name, then the output name, then the operations in order.
   std::vector<std::string> args{f / "bg.png", f / "out.png"};
   args.insert(args.end(), operations.begin(), operations.end());
   const run_result r = run_program("spritelay", args);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, "");
   // The output file is read even when the run failed, so a missing or partial file shows up as a
   // decode failure.
   return decode_output(read_file(f / "out.png"));
}

// Expects `image` to be the background with `painted` pixels elsewhere, each
// sample within `tolerance`.
template <typename F>
void expect_image(const output_image &image, F painted, int tolerance = 0)
{
   // Fixed to the fixture's 16 x 12 background, so expect_image() fits only images built on
   // bg.png.
   ASSERT_EQ(image.png.width, 16u);
   ASSERT_EQ(image.png.height, 12u);
   for (std::uint32_t y = 0; y < 12; ++y)
      for (std::uint32_t x = 0; x < 16; ++x)
      {
         rgba want = background_colour;
         // painted() may overwrite want several times. Later assignments win, which lets a test
         // express blue drawn over red.
         painted(x, y, want);
         const rgba got = image.at(x, y);
         // Only R, G and B are compared, since the output has no alpha.
         const int g[3] = {got.r, got.g, got.b}, w[3] = {want.r, want.g, want.b};
         for (int c = 0; c < 3; ++c)
            ASSERT_NEAR(g[c], w[c], tolerance) << "pixel " << x << "," << y << " channel " << c;
      }
}

bool inside(std::uint32_t x, std::uint32_t y, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
            std::uint32_t h)
{
   // Half-open ranges: x0 itself is inside and x0 + w is not.
   return x >= x0 && x < x0 + w && y >= y0 && y < y0 + h;
}

double to_linear(double v)
{
   v /= 255;
   // The sRGB decoding curve, mapping a 0..255 sample to linear light in 0..1.
   return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double to_srgb8(double l)
{
   // The inverse curve, giving an unrounded 0..255 value, so comparisons need a tolerance.
   return 255 * (l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055);
}

} // namespace

TEST(SpritelayBackground, TransparentAreasBecomeGreenOnStandardOutput)
{
   scratch_dir dir;
   // Opaque checks and fully transparent ones.
   write_file(dir / "bg.png", rgba_png(9, 5, [](std::uint32_t x, std::uint32_t y) {
                 // Odd (x + y) pixels are opaque. Even ones are fully transparent but carry a
                 // colour, which must not reach the output (green is expected there).
                 return (x + y) % 2 ? rgba{200, 100, 50, 255} : rgba{1, 2, 3, 0};
              }));
   // With only the background named, the image goes to standard output.
   const run_result r = run_program("spritelay", {dir / "bg.png"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.err, "");
   const output_image out = decode_output(as_bytes(r.out));
   ASSERT_EQ(out.png.width, 9u);
   ASSERT_EQ(out.png.height, 5u);
   for (std::uint32_t y = 0; y < 5; ++y)
      for (std::uint32_t x = 0; x < 9; ++x)
      {
         const rgba c = out.at(x, y);
         const std::vector<int> want = (x + y) % 2 ? std::vector<int>{200, 100, 50}
                                                   : std::vector<int>{0, 255, 0};
         ASSERT_EQ(std::vector<int>({c.r, c.g, c.b}), want) << x << "," << y;
      }
}

TEST(SpritelayBackground, OutputNameStartingWithDashMeansStandardOutput)
{
   fixture f;
   // "-x" is not an output name; as an operation it is unrecognized.
   const run_result r = run_program("spritelay", {f / "bg.png", "-x"});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, "spritelay: -x: unrecognized operation\n");

   // Here the second argument starts with a dash, so output goes to standard output and that
   // argument is read as the first operation.
   const run_result ok = run_program(
      "spritelay", {f / "bg.png", "--sprite=2,2,s", f / "red.png", "--add=s", "0,0"});
   EXPECT_EQ(ok.status, 0);
   EXPECT_EQ(ok.err, "");
   expect_image(decode_output(as_bytes(ok.out)), [](std::uint32_t x, std::uint32_t y, rgba &c) {
      if (inside(x, y, 0, 0, 2, 2))
         c = red;
   });
}

TEST(SpritelayCompose, SpritesAtOffsetsAndPositions)
{
   fixture f;
   // red at (1, 1) in a 4 x 4 sprite, the sprite at (2, 3) and (10, 0).
   const output_image out = run_to_file(
      f, {"--sprite=4,4,s", "--at=1,1", f / "red.png", "--add=s", "2,3", "10,0"});
   // Red at sprite (1, 1) plus placements (2, 3) and (10, 0) gives red at output (3, 4) and (11,
   // 1), 2 x 2 each.
   expect_image(out, [](std::uint32_t x, std::uint32_t y, rgba &c) {
      if (inside(x, y, 3, 4, 2, 2) || inside(x, y, 11, 1, 2, 2))
         c = red;
   });
}

TEST(SpritelayCompose, AtAppliesToTheFilesAfterItAndNamesDefault)
{
   // The first red.png comes before any --at, so it goes to (0, 0). The unnamed sprite is reached
   // as "sprite-1".
   fixture f;
   // Both files after "--at=4,0" go to (4, 0): blue lands over red there.
   const output_image out = run_to_file(f,
                                        {"--sprite=6,2", f / "red.png", "--at=4,0", f / "red.png",
                                         f / "blue.png", "--add=sprite-1", "5,6"});
   // Sprite (0, 0) plus placement (5, 6) gives red at (5, 6). Sprite (4, 0) plus (5, 6) gives blue
   // at (9, 6). The sprite's transparent middle columns leave the background showing.
   expect_image(out, [](std::uint32_t x, std::uint32_t y, rgba &c) {
      if (inside(x, y, 5, 6, 2, 2))
         c = red;
      if (inside(x, y, 9, 6, 2, 2))
         c = blue;
   });
}

TEST(SpritelayCompose, LargerFilesAreClippedToTheSprite)
{
   // The 3 x 2 sprite at (13, 10) ends exactly at the 16 x 12 edge, so it fits.
   fixture f;
   // The 8 x 8 grid in a 3 x 2 sprite, once at (0, 0) and once shifted by
   // (-2, -1) so that grid pixel (2, 1) lands on the sprite's corner.
   const output_image out = run_to_file(f, {"--sprite=3,2,a", f / "grid.png", "--sprite=3,2,b",
                                            "--at=-2,-1", f / "grid.png", "--add=a", "0,0",
                                            "--add=b", "13,10"});
   expect_image(
      out,
      [](std::uint32_t x, std::uint32_t y, rgba &c) {
         if (inside(x, y, 0, 0, 3, 2))
            c = grid_colour(x, y);
         // Sprite pixel (sx, sy) of b holds grid pixel (sx + 2, sy + 1). At (13, 10), output pixel
         // (x, y) therefore shows grid (x - 13 + 2, y - 10 + 1). Tolerance 2 covers the sRGB round
         // trip.
         if (inside(x, y, 13, 10, 3, 2))
            c = grid_colour(x - 13 + 2, y - 10 + 1);
      },
      2);
}

TEST(SpritelayCompose, LaterSpriteOfTheSameNameWins)
{
   fixture f;
   // Both definitions are named s. Only the blue one must show at (7, 7), with no red underneath.
   const output_image out = run_to_file(
      f, {"--sprite=2,2,s", f / "red.png", "--sprite=2,2,s", f / "blue.png", "--add=s", "7,7"});
   expect_image(out, [](std::uint32_t x, std::uint32_t y, rgba &c) {
      if (inside(x, y, 7, 7, 2, 2))
         c = blue;
   });
}

TEST(SpritelayCompose, TranslucentPixelsAreCompositedInLinearLight)
{
   fixture f;
   // A half-transparent blue over opaque red in the sprite, then half-
   // transparent white alone: the sprite keeps its alpha and the output is
   // composited onto the background, all in linear light.
   write_file(f / "halfblue.png", solid_png(2, 2, rgba{0, 0, 255, 128}));
   write_file(f / "halfwhite.png", solid_png(2, 2, rgba{255, 255, 255, 128}));
   const output_image out = run_to_file(f, {"--sprite=2,2,p", f / "red.png", f / "halfblue.png",
                                            "--sprite=2,2,w", f / "halfwhite.png", "--add=p", "0,0",
                                            "--add=w", "4,0"});

   const double a = 128 / 255.0;
   // Blue over red: opaque.
   const double p[3] = {to_srgb8(1 - a), 0, to_srgb8(a)};
   // White over the background.
   double w[3];
   const std::uint8_t bg[3] = {background_colour.r, background_colour.g, background_colour.b};
   for (int c = 0; c < 3; ++c)
      w[c] = to_srgb8(a + to_linear(bg[c]) * (1 - a));
   for (std::uint32_t y = 0; y < 2; ++y)
   {
      // x = 1 lies inside p at 0..1, and x = 5 inside w at 4..5.
      const rgba got_p = out.at(1, y), got_w = out.at(5, y);
      const int gp[3] = {got_p.r, got_p.g, got_p.b}, gw[3] = {got_w.r, got_w.g, got_w.b};
      for (int c = 0; c < 3; ++c)
      {
         EXPECT_NEAR(gp[c], p[c], 2.0) << "channel " << c;
         EXPECT_NEAR(gw[c], w[c], 2.0) << "channel " << c;
      }
   }
   // (2, 0) lies between the two sprites, so it must keep the background exactly.
   const rgba untouched = out.at(2, 0);
   EXPECT_EQ(std::vector<int>({untouched.r, untouched.g, untouched.b}),
             std::vector<int>({10, 20, 30}));
}

// Pixels here are premultiplied 16-bit RGBA, four samples per pixel. Over gives sprite = image +
// sprite * (65535 - image alpha) / 65535, as the numbers below check.
TEST(SpritelayCompose, OverOperationOnPremultipliedPixels)
{
   // A 3 x 1 sprite; a 2 x 1 image placed at (1, 0): its transparent pixel
   // leaves sprite pixel 1 alone, its half-covered pixel goes over pixel 2.
   png_uint_16 sprite_pixels[12] = {1,     2,     3,     4,     40000, 30000,
                                    20000, 50000, 65535, 40000, 1000,  65535};
   // Zero-initialised. Only the buffer and the size are set, and composite_over() is given nothing
   // else about the sprite.
   sprite_record sprite{};
   sprite.buffer = sprite_pixels;
   sprite.width = 3;
   sprite.height = 1;
   // Only the image's width and height are set. Its pixels are passed separately to
   // composite_over().
   png_image image{};
   image.width = 2;
   image.height = 1;
   const png_uint_16 pixels[8] = {9, 9, 9, 0, 16384, 100, 0, 32768};
   // Image column 0 (alpha 0) lands on sprite pixel 1 and image column 1 on sprite pixel 2. Sprite
   // pixel 0 is never touched.
   composite_over(&sprite, 1, 0, &image, pixels);

   const png_uint_16 unchanged[8] = {1, 2, 3, 4, 40000, 30000, 20000, 50000};
   // An alpha-0 pixel leaves the sprite pixel unchanged even though its colour samples are 9.
   EXPECT_EQ(std::memcmp(sprite_pixels, unchanged, sizeof unchanged), 0);
   // c * (65535 - 32768) / 65535, rounded, plus the image's component.
   EXPECT_EQ(sprite_pixels[8], 32767 + 16384);
   // 40000 * 32767 / 65535 is about 19999.7, which rounds to 20000. 1000 gives 499.99, which
   // rounds to 500.
   EXPECT_EQ(sprite_pixels[9], 20000 + 100);
   EXPECT_EQ(sprite_pixels[10], 500 + 0);
   EXPECT_EQ(sprite_pixels[11], 32767 + 32768);

   // An opaque pixel replaces; offsets beyond the sprite do nothing; a
   // negative offset skips the image's first columns.
   const png_uint_16 opaque[8] = {7, 8, 9, 65535, 11, 12, 13, 65535};
   // x = 3 equals the sprite width and y = 1 equals its height, so neither call writes anything.
   composite_over(&sprite, 3, 0, &image, opaque);
   composite_over(&sprite, 0, 1, &image, opaque);
   EXPECT_EQ(sprite_pixels[0], 1);
   // At x = -1, image column 0 falls off the left edge and column 1 (11, 12, 13, 65535) replaces
   // sprite pixel 0. Sprite pixel 1 keeps 40000.
   composite_over(&sprite, -1, 0, &image, opaque);
   EXPECT_EQ(sprite_pixels[0], 11);
   EXPECT_EQ(sprite_pixels[3], 65535);
   EXPECT_EQ(sprite_pixels[4], 40000);
   // Offsets of INT_MIN put the image wholly outside, so pixel 0 keeps 11.
   composite_over(&sprite, INT_MIN, INT_MIN, &image, opaque);
   EXPECT_EQ(sprite_pixels[0], 11);
}

TEST(SpritelayCompose, OverMatchesRoundedDivision)
{
   png_image image{};
   image.width = 1;
   image.height = 1;
   for (std::uint32_t alpha = 1; alpha < 65535; alpha += 997)
      for (std::uint32_t c = 0; c < 65536; c += 1231)
      {
         png_uint_16 out[4] = {static_cast<png_uint_16>(c), 0, 0, 0};
         sprite_record sprite{};
         sprite.buffer = out;
         sprite.width = sprite.height = 1;
         // A colour of alpha / 3 keeps the premultiplied sample below its alpha.
         const png_uint_16 in[4] = {static_cast<png_uint_16>(alpha / 3), 0, 0,
                                    static_cast<png_uint_16>(alpha)};
         composite_over(&sprite, 0, 0, &image, in);
         const double exact = c * (65535.0 - alpha) / 65535.0 + alpha / 3;
         // A bound of 0.501 means the result must be the exact value rounded to the nearest
         // integer.
         ASSERT_LE(std::fabs(out[0] - exact), 0.501) << c << " " << alpha;
      }
}

TEST(SpritelayCommandLine, PositionsAndSprites)
{
   int x, y;
   EXPECT_TRUE(parse_position("12,-3", &x, &y));
   EXPECT_EQ(x, 12);
   EXPECT_EQ(y, -3);
   // Rejected: empty text, a missing part, a trailing comma or junk, letters, spaces before the
   // comma, and a value too large for int.
   for (const char *bad : {"", "1", "1,", ",1", "1,2,", "1,2x", "a,b", "1 ,2", "99999999999,0"})
      EXPECT_FALSE(parse_position(bad, &x, &y)) << bad;
}

TEST(SpritelayCommandLine, UsageWithoutArguments)
{
   const run_result r = run_program("spritelay", {});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, "");
   // The usage text is compared with a golden file instead of being written out here.
   EXPECT_TRUE(matches_golden(r.err, "examples/golden/spritelay_usage.txt"));
}

TEST(SpritelayCommandLine, FailingOperationsWriteNothing)
{
   fixture f;
   const bytes bg = read_file(f / "bg.png");
   write_file(f / "text.png", std::string("not an image"));
   // Cut four bytes into the IDAT data. Its expected message has a "read " prefix, unlike the
   // missing, empty and non-PNG files.
   write_file(f / "cut.png", truncated(bg, find_chunk(bg, "IDAT").data() + 4));
   write_file(f / "empty.png", bytes());
   const std::string red_png = f / "red.png";

   std::vector<std::string> eleven;
   // Eleven definitions of one name must fail. The limit therefore counts definitions, not
   // distinct names.
   for (int i = 0; i < 11; ++i)
      eleven.push_back("--sprite=1,1,k");

   struct
   {
      std::vector<std::string> args; // after the background and output names
      std::string err;
      // The first four cases replace the background file itself. The rest use bg.png.
      std::string background = "bg.png";
   } cases[] = {
      {{}, "spritelay: " + f / "missing.png" + ": No such file or directory\n", "missing.png"},
      {{}, "spritelay: " + f / "text.png" + ": Not a PNG file\n", "text.png"},
      {{}, "spritelay: read " + f / "cut.png" + ": Read Error\n", "cut.png"},
      {{}, "spritelay: " + f / "empty.png" + ": Read Error\n", "empty.png"},
      {{"--sprite=0,4"}, "spritelay: --sprite=0,4: invalid sprite (0,4)\n"},
      {{"--sprite=4,0,z"}, "spritelay: --sprite=4,0,z: invalid sprite (4,0)\n"},
      {{"--sprite=4"}, "spritelay: --sprite=4: invalid sprite (4,0)\n"},
      {{"--sprite=x,4"}, "spritelay: --sprite=x,4: invalid sprite (0,0)\n"},
      {{"--sprite=4,4x"}, "spritelay: --sprite=4,4x: invalid sprite (4,4)\n"},
      {{"--sprite=4,4,a,b"}, "spritelay: --sprite=4,4,a,b: invalid sprite (4,4)\n"},
      {{"--sprite=4,4,sixteen-letters!"},
       "spritelay: --sprite=4,4,sixteen-letters!: invalid sprite (4,4)\n"},
      {eleven, "spritelay: --sprite=1,1,k: too many sprites\n"},
      {{"--sprite=4294967295,4294967295,big"},
       "spritelay: --sprite=4294967295,4294967295,big: sprite too large\n"},
      {{"--sprite=2,2,s", f / "nothere.png"},
       "spritelay: " + f / "nothere.png" + ": No such file or directory\n"},
      {{"--sprite=2,2,s", f / "cut.png"}, "spritelay: read " + f / "cut.png" + ": Read Error\n"},
      {{"--sprite=2,2,s", f / "empty.png"}, "spritelay: " + f / "empty.png" + ": Read Error\n"},
      {{"--sprite=2,2,s", f / "text.png"}, "spritelay: " + f / "text.png" + ": Not a PNG file\n"},
      {{"--sprite=2,2,s", red_png, "--add=t", "0,0"}, "spritelay: --add='t': sprite not found\n"},
      {{"--add=s", "0,0", "--sprite=2,2,s", red_png}, "spritelay: --add='s': sprite not found\n"},
      {{"--sprite=2,2,s", red_png, "--add=s", "1,x"},
       "spritelay: --add='s': invalid position 1,x\n"},
      {{"--sprite=4,4,s", red_png, "--add=s", "12,8", "13,8"},
       "spritelay: sprite s @ (13,8) outside image\n"},
      {{"--sprite=4,4,s", red_png, "--add=s", "12,9"},
       "spritelay: sprite s @ (12,9) outside image\n"},
      {{"--sprite=4,4,s", red_png, "--add=s", "-1,0"},
       "spritelay: sprite s @ (-1,0) outside image\n"},
      {{"--sprite=20,1,s", "--add=s", "0,0"}, "spritelay: sprite s @ (0,0) outside image\n"},
      {{"--sprite=2,2,s", red_png, "--at=1,1,1"},
       "spritelay: --at=1,1,1: unrecognized operation\n"},
      {{"--frob"}, "spritelay: --frob: unrecognized operation\n"},
   };
   for (const auto &c : cases)
   {
      std::vector<std::string> args{f / c.background, f / "out.png"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const run_result r = run_program("spritelay", args);
      EXPECT_EQ(r.status, 1) << c.err;
      EXPECT_EQ(r.out, "") << c.err;
      EXPECT_EQ(r.err, c.err);
      // After every failure, including one on a later position of the same --add, no output file
      // may exist.
      EXPECT_FALSE(file_exists(f / "out.png")) << c.err;
   }
}

TEST(SpritelayCommandLine, UnwritableOutput)
{
   fixture f;
   // The directories don't exist, and the message for this case has a "write " prefix.
   const std::string out = f / "no/such/dir/out.png";
   const run_result r = run_program("spritelay", {f / "bg.png", out});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err, "spritelay: write " + out + ": No such file or directory\n");
}
