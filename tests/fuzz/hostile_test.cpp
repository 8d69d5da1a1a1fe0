// Files of a few dozen bytes whose headers claim huge chunks or images: every
// program that reads them must refuse them at once, with a few MB and a small
// fraction of a second (the limits below are many times that; before the
// reads were bounded these files cost 8 to 24 s and 1.9 GB each).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"
#include "png_damage.h"
#include "png_maker.h"
#include "run_program.h"
#include "zlib_stream.h"

namespace {
#if defined(__SANITIZE_ADDRESS__)
const bool sanitized = true;
#else
const bool sanitized = false;
#endif

const long MAX_RSS_KB = 100 * 1024;
const double MAX_CPU_SECONDS = 3.0;

// An 8-bit gray IHDR chunk.
bytes ihdr(std::uint32_t width, std::uint32_t height)
{
   return make_chunk("IHDR", ihdr_data(width, height, 8, 0));
}

// A 1 x 1 image whose next chunk header claims `length` bytes of `type` and
// that ends four bytes later.
bytes chunk_claim(const std::string &type, std::uint32_t length)
{
   bytes png = assemble_png({ihdr(1, 1)});
   bytes header(8, 0);
   write_be32(header, 0, length);
   for (int i = 0; i < 4; ++i)
      header[4 + i] = static_cast<std::uint8_t>(type[i]);
   png.insert(png.end(), header.begin(), header.end());
   png.insert(png.end(), {'a', 'b', 'c', 'd'});
   return png;
}

// A complete file claiming a width x height image with a few bytes of data.
bytes image_claim(std::uint32_t width, std::uint32_t height)
{
   const bytes zlib_of_two_zero_bytes = {0x78, 0x9c, 0x63, 0x60, 0x00,
                                         0x00, 0x00, 0x02, 0x00, 0x01};
   return assemble_png(
      {ihdr(width, height), make_chunk("IDAT", zlib_of_two_zero_bytes), make_chunk("IEND", {})});
}

struct program_case
{
   const char *program;
   std::vector<std::string> args; // "IN" is the input file, "OUT" an output
   bool on_stdin;                 // the input goes to standard input
   int status;
};

struct file_case
{
   const char *name;
   bytes png;
   const char *libpng_last;  // the last line of rowdrain's standard error
   const char *bounded_last; // dupliq's and xformex's last line ("" to skip)
};

std::vector<std::string> with_paths(const std::vector<std::string> &args, const std::string &in,
                                    const std::string &out)
{
   std::vector<std::string> result;
   for (const std::string &a : args)
      result.push_back(a == "IN" ? in : a == "OUT" ? out : a);
   return result;
}

std::string last_line(const std::string &text)
{
   std::string trimmed = text;
   while (!trimmed.empty() && trimmed.back() == '\n')
      trimmed.pop_back();
   const std::size_t nl = trimmed.rfind('\n');
   return nl == std::string::npos ? trimmed : trimmed.substr(nl + 1);
}
} // namespace

TEST(HostileInputs, HugeClaimsAreRefusedWithLittleMemoryAndTime)
{
   const std::vector<file_case> files = {
      {"sPLT", chunk_claim("sPLT", 1950701684U), "libpng error: Read Error", ""},
      {"tEXt", chunk_claim("tEXt", 1950701684U), "libpng error: Read Error", ""},
      {"pCAL", chunk_claim("pCAL", 1950701684U), "libpng error: Read Error", ""},
      {"wide", image_claim(2147483647U, 1), "libpng error: Invalid IHDR data",
       "image too large for the file: 2147483647 x 1"},
      {"square", image_claim(100000, 100000), "libpng error: Not enough image data",
       "image too large for the file: 100000 x 100000"},
   };
   const std::vector<program_case> programs = {
      {"rowdrain", {}, true, 1},
      {"recodel", {"IN", "OUT"}, false, 1},
      {"dupliq", {"--nowrite", "IN"}, false, 1},
      {"peekel", {"0", "0", "IN"}, false, 1},
      {"profilex", {"IN"}, false, 1},
      {"xformex", {"IN"}, false, -2}, // 99 for a cut file, 1 for a refused image
      {"roundtrex", {"IN", "OUT"}, false, 1},
      {"oddchunk", {"--default", "IN"}, false, 1},
      {"tickbench", {"--assemble", "OUT", "IN"}, false, 99},
   };

   scratch_dir dir;
   run_limits limits;
   limits.cpu_seconds = 30;
   if (!sanitized)
      limits.address_space = 3UL << 30;

   for (const file_case &f : files)
   {
      const std::string in = dir / (std::string(f.name) + ".png"), out = dir / "out";
      write_file(in, f.png);
      ASSERT_LT(f.png.size(), 100u);
      for (const program_case &p : programs)
      {
         const run_result r = run_program_limited(p.program, with_paths(p.args, in, out), limits,
                                                  p.on_stdin ? as_string(f.png) : std::string());
         const std::string label = std::string(p.program) + " " + f.name;
         const int status = p.status != -2 ? p.status : f.bounded_last[0] != 0 ? 1 : 99;
         EXPECT_EQ(r.signal, 0) << label;
         EXPECT_EQ(r.status, status) << label << "\n" << r.err;
         EXPECT_LT(r.max_rss_kb, MAX_RSS_KB) << label;
         EXPECT_LT(r.cpu_seconds, MAX_CPU_SECONDS) << label;
         const std::string program = p.program;
         if (program == "rowdrain")
         {
            EXPECT_EQ(last_line(r.err), f.libpng_last) << label;
         }
         if ((program == "dupliq" || program == "xformex") && f.bounded_last[0] != 0)
         {
            EXPECT_NE(last_line(r.err).find(f.bounded_last), std::string::npos) << label << r.err;
         }
      }
   }
}

// The simplified interface gets no allocator: recodel checks a file's claims
// itself before libpng reads it.
TEST(HostileInputs, RecodelNamesTheClaimItRefuses)
{
   scratch_dir dir;
   const std::string in = dir / "in.png", out = dir / "out.png";
   const struct
   {
      bytes png;
      std::string err;
   } cases[] = {
      {chunk_claim("sPLT", 1950701684U),
       "chunk sPLT claims 1950701684 bytes, more than the file holds"},
      {image_claim(100000, 100000), "image of 10000000000 bytes exceeds its 10 data bytes"},
   };
   for (const auto &c : cases)
   {
      write_file(in, c.png);
      const run_result r = run_program("recodel", {in, out});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "recodel: " + in + ": " + c.err + "\n");
      EXPECT_FALSE(file_exists(out));
   }
}

// Through a pipe the size is not known: a chunk may still not make libpng
// allocate more than 8,000,000 bytes.
TEST(HostileInputs, RowdrainOnAPipeRefusesHugeChunks)
{
   const run_result r = run_program("rowdrain", {}, as_string(chunk_claim("zTXt", 1950701684U)));
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err, "libpng warning: zTXt: chunk data is too large\nlibpng error: Read Error\n");
   EXPECT_LT(r.max_rss_kb, MAX_RSS_KB);
}

namespace {
// A small image with `count` zTXt chunks before its image data, each
// inflating to 4,000,000 bytes (under libpng's own limit for one chunk):
// about 4 KB of file per 4 MB of text.
bytes text_bomb(int count)
{
   png_options o;
   o.width = o.height = 8;
   bytes png = make_png(o);
   bytes data = as_bytes(std::string("Comment"));
   data.push_back(0); // keyword terminator
   data.push_back(0); // compression method
   const bytes z = deflate_bytes(bytes(4000000, 'x'));
   data.insert(data.end(), z.begin(), z.end());
   for (int i = 0; i < count; ++i)
      insert_chunk(png, "IDAT", "zTXt", data);
   return png;
}
} // namespace

// Programs that never use text skip text chunks unread: a file of text that
// inflates to 160 MB costs them no more memory than the same image without
// text (before, rowdrain and profilex held all of it).
TEST(HostileInputs, ProgramsWithoutTextSkipIt)
{
   scratch_dir dir;
   const std::string in = dir / "in.png";
   const bytes files[2] = {text_bomb(0), text_bomb(40)}; // 160 MB of text in about 160 KB
   const std::vector<program_case> programs = {
      {"rowdrain", {}, true, 0},
      {"profilex", {"IN"}, false, 1},
      {"peekel", {"0", "0", "IN"}, false, 1},
      {"xformex", {"IN"}, false, 0},
   };
   for (const program_case &p : programs)
   {
      SCOPED_TRACE(p.program);
      run_result r[2];
      for (int i = 0; i < 2; ++i)
      {
         write_file(in, files[i]);
         r[i] = run_program(p.program, with_paths(p.args, in, dir / "out"),
                            p.on_stdin ? as_string(files[i]) : std::string(), dir.path);
         EXPECT_EQ(r[i].status, p.status) << r[i].err;
      }
      EXPECT_EQ(r[1].out, r[0].out);
      EXPECT_EQ(r[1].err, r[0].err);
      EXPECT_LT(r[1].max_rss_kb, r[0].max_rss_kb + 16 * 1024)
         << "plain " << r[0].max_rss_kb << " KiB, with text " << r[1].max_rss_kb << " KiB";
   }
}

// Programs that read text hold at most READ_TEXT_LIMIT (32 MiB) of it, and
// say so when a file needs more (40 MB of text here; roundtrex and oddchunk
// read each file many times over and share the allocator, so they are left
// out to keep this test short).
TEST(HostileInputs, ProgramsThatReadTextBoundIt)
{
   scratch_dir dir;
   const std::string bomb = dir / "bomb.png", plain = dir / "plain.png";
   write_file(bomb, text_bomb(10));
   write_file(plain, text_bomb(0));
   const std::string limit_warning =
      "text chunks need more than 32 MiB of memory in all: the rest are skipped";
   const std::vector<program_case> programs = {
      {"dupliq", {"--nowrite", "IN"}, false, 0},
      {"zmender", {"-q", "-w", "IN"}, false, 0},
   };
   for (const program_case &p : programs)
   {
      SCOPED_TRACE(p.program);
      run_result r[2];
      for (int i = 0; i < 2; ++i)
      {
         const std::string &in = i == 0 ? plain : bomb;
         r[i] = run_program(p.program, with_paths(p.args, in, dir / "out"), std::string(),
                            dir.path);
         EXPECT_EQ(r[i].status, p.status) << r[i].err;
      }
      EXPECT_EQ(r[0].err.find(limit_warning), std::string::npos) << r[0].err;
      EXPECT_NE(r[1].err.find(limit_warning), std::string::npos) << r[1].err;
      EXPECT_LT(r[1].max_rss_kb, r[0].max_rss_kb + 2 * 32 * 1024)
         << "plain " << r[0].max_rss_kb << " KiB, with text " << r[1].max_rss_kb << " KiB";
   }
}
