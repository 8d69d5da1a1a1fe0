// validate-libpng: the job table, the known libpng defects and how a finished
// job is judged.
#include "validate.h"

#include <algorithm>
#include <set>
#include <utility>

#include <png.h>
#include <zlib.h>

namespace {

// Expected processor seconds of trialux's families in the default setting
// (measured on one core; only the order of jobs depends on them).
struct family
{
   const char *option;
   double cost;
   bool interlace_matters; // --interlace changes the images it reads
};

const family families[] = {
   {"--standard", 0.4, false},        {"--size", 0.9, false},
   {"--transform", 1.6, true},        {"--gamma-threshold", 0.5, true},
   {"--gamma-transform", 0.4, true},  {"--gamma-sbit", 1.0, true},
   {"--gamma-16-to-8", 0.3, true},    {"--gamma-background", 0.5, true},
   {"--gamma-alpha-mode", 1.2, true},
};

// trialux runs beyond the read modes: more gamma values and the settings
// that change which images and transforms a gamma family reads.
struct setting_run
{
   std::vector<std::string> args;
   double cost;
   bool quick = false; // kept in the quick validation
};

const setting_run setting_runs[] = {
   {{"--gamma-threshold", "--all-gammas"}, 0.5},
   {{"--gamma-transform", "--more-gammas", "--expand16"}, 0.8},
   {{"--gamma-transform", "--more-gammas", "--tRNS"}, 0.8},
   {{"--gamma-sbit", "--sbitlow", "7"}, 1.0},
   {{"--gamma-16-to-8", "--more-gammas"}, 0.8},
   {{"--gamma-16-to-8", "--expand16"}, 0.3},
   {{"--gamma-background", "--expand16"}, 0.6},
   // (The only run that composes with the file and screen gamma codes.)
   {{"--gamma-background", "--all-background-codes"}, 1.5, true},
   {{"--gamma-alpha-mode", "--expand16"}, 1.2},
   {{"--gamma-alpha-mode", "--low-depth-gray"}, 1.2},
   // sBIT values down to 5: readers may use more bits than sBIT says.
   {{"--gamma-sbit", "--sbitlow", "5"}, 4.0},
   // Gammas within libpng's threshold of 1, and (with --low-depth-gray) a
   // known libpng defect: see known_defects().
   {{"--gamma-background", "--more-gammas"}, 1.5},
   {{"--gamma-background", "--low-depth-gray"}, 0.6, true},
   {{"--gamma-sbit", "--more-gammas", "--expand16"}, 3.0},
};

std::string join(const std::string &program, const std::vector<std::string> &args)
{
   std::string s = program;
   for (const std::string &a : args)
      s += " " + a;
   return s;
}

// A check (stage 2) of the images that the image jobs make.
job image_check(const std::string &name, const char *program, std::vector<std::string> args,
                double cost)
{
   job j;
   j.name = name;
   j.program = program;
   j.args = std::move(args);
   j.cost = cost;
   j.stage = 2;
   j.reads_images = true;
   return j;
}

void add_trialux(std::vector<job> *jobs, std::vector<std::string> args, double cost)
{
   job j;
   j.name = join("trialux", args);
   j.program = "trialux";
   // Every failing case, one line each, for the known defects.
   args.push_back("-q");
   args.push_back("--every-failure");
   j.args = args;
   j.cost = cost;
   j.stage = 2;
   jobs->push_back(j);
}

// Colour types and bit depths that forgen writes, with the sBIT values of an
// image whose samples have fewer significant bits than their depth.
struct format
{
   const char *type; // forgen's name, words separated by spaces
   const char *tag;  // for file and job names
   int depth;
   int channels; // of sBIT
   bool alpha;
};

const format formats[] = {
   {"gray", "g", 1, 1, false},         {"gray", "g", 2, 1, false},
   {"gray", "g", 4, 1, false},         {"gray", "g", 8, 1, false},
   {"gray", "g", 16, 1, false},        {"gray a", "ga", 8, 2, true},
   {"gray a", "ga", 16, 2, true},      {"rgb", "rgb", 8, 3, false},
   {"rgb", "rgb", 16, 3, false},       {"rgb alpha", "rgba", 8, 4, true},
   {"rgb alpha", "rgba", 16, 4, true}, {"palette", "p", 1, 3, false},
   {"palette", "p", 2, 3, false},      {"palette", "p", 4, 3, false},
   {"palette", "p", 8, 3, false},
};

bool is_palette(const format &f) { return f.tag[0] == 'p'; }

// sBIT below the depth, the same in every channel ("" when the depth has no
// room).  (libpng 1.6.39 writes with PNG_TRANSFORM_SHIFT before it undoes BGR
// or SWAP_ALPHA, so sBIT that differ between channels would land on the wrong
// channels: see known_defects().)
std::string sbit_of(const format &f)
{
   const int depth = is_palette(f) ? 8 : f.depth;
   if (depth == 1)
      return std::string();
   std::string s;
   for (int c = 0; c < f.channels; ++c)
   {
      const int bits = depth > 4 ? depth - 3 : depth - 1;
      s += (c ? ":" : "") + std::to_string(bits);
   }
   return s;
}

// A flat colour whose bytes all differ, so that swapped bytes, channels or
// bit orders show.
std::string colour_of(const format &f)
{
   static const unsigned values[] = {0xa5c3, 0x3c5a, 0x6e91, 0x81f7};
   const int depth = is_palette(f) ? 8 : f.depth;
   const int channels = is_palette(f) ? 4 : (f.channels);
   std::string s = "--color=";
   for (int c = 0; c < channels; ++c)
   {
      unsigned v = values[c] & ((1u << depth) - 1);
      if (depth < 8 && v == 0)
         v = 1;
      s += (c ? "," : "") + std::to_string(v);
   }
   return s;
}

std::string format_name(const format &f) { return std::string(f.tag) + std::to_string(f.depth); }

// The formats that the quick validation checks: every colour type, bytes
// below 8 bits, 8-bit and 16-bit samples.
bool quick_format(const format &f)
{
   const std::string name = format_name(f);
   for (const char *q : {"g1", "g16", "ga8", "rgb8", "rgba16", "p4"})
      if (name == q)
         return true;
   return false;
}

job image_job(const std::string &dir, const std::string &file, std::vector<std::string> args)
{
   job j;
   j.program = "forgen";
   j.makes = dir + "/" + file;
   j.name = "forgen " + file;
   args.push_back(j.makes);
   j.args = args;
   j.cost = 0.01;
   return j;
}

std::vector<unsigned char> bytes(std::initializer_list<int> list)
{
   std::vector<unsigned char> v;
   for (int b : list)
      v.push_back(static_cast<unsigned char>(b));
   return v;
}

std::vector<unsigned char> text_bytes(const std::string &s)
{
   return std::vector<unsigned char>(s.begin(), s.end());
}

std::vector<unsigned char> concat(std::vector<unsigned char> a, const std::vector<unsigned char> &b)
{
   a.insert(a.end(), b.begin(), b.end());
   return a;
}

// An iCCP chunk's data: a name, compression method 0 and a zlib stream of a
// minimal valid RGB display profile (a 128-byte header, one tag) whose tag
// data bytes all differ, so that a changed profile byte shows.
std::vector<unsigned char> iccp_data()
{
   std::vector<unsigned char> p(164, 0);
   png_save_uint_32(&p[0], static_cast<png_uint_32>(p.size()));
   const char *fields[] = {"mntr", "RGB ", "XYZ "}; // class, colour space, PCS
   for (int i = 0; i < 3; ++i)
      std::copy(fields[i], fields[i] + 4, p.begin() + 12 + 4 * i);
   std::copy("acsp", "acsp" + 4, p.begin() + 36);
   p[8] = 4, p[9] = 0x30;
   png_save_uint_32(&p[68], 63190); // the D50 illuminant
   png_save_uint_32(&p[72], 65536);
   png_save_uint_32(&p[76], 54061);
   png_save_uint_32(&p[128], 1); // one tag: desc at 144, 20 bytes
   std::copy("desc", "desc" + 4, p.begin() + 132);
   png_save_uint_32(&p[136], 144);
   png_save_uint_32(&p[140], 20);
   for (size_t i = 144; i < p.size(); ++i)
      p[i] = static_cast<unsigned char>(i * 7);
   uLongf size = compressBound(static_cast<uLong>(p.size()));
   std::vector<unsigned char> z(size);
   compress(z.data(), &size, p.data(), static_cast<uLong>(p.size()));
   z.resize(size);
   return concat(concat(text_bytes(std::string("roundtrex RGB\0", 14)), bytes({0})), z);
}

// The ancillary chunks that forgen cannot write, with valid contents, at a
// place that the PNG rules allow.
std::vector<raw_chunk> extra_chunks(int bkgd_kind, chunk_place text_place)
{
   std::vector<raw_chunk> c;
   if (bkgd_kind == 3)
   {
      c.push_back({BEFORE_IDAT, "bKGD", bytes({1})});
      c.push_back({AFTER_IHDR, "iCCP", iccp_data()});
   }
   else if (bkgd_kind == 0)
      c.push_back({BEFORE_IDAT, "bKGD", bytes({0, 1})});
   else
      c.push_back({BEFORE_IDAT, "bKGD", bytes({0, 1, 0, 2, 0, 3})});
   c.push_back({BEFORE_IDAT, "pHYs", bytes({0, 0, 0x0b, 0x13, 0, 0, 0x0b, 0x12, 1})});
   c.push_back({BEFORE_IDAT, "oFFs", bytes({0, 0, 0, 7, 0xff, 0xff, 0xff, 0xfd, 0})});
   c.push_back(
      {BEFORE_IDAT, "pCAL",
       concat(text_bytes(std::string("depth", 6)),
              concat(bytes({0, 0, 0, 0, 0, 0, 0, 255, 0, 2}), text_bytes(std::string("m\0"
                                                                                     "0\0"
                                                                                     "2.5",
                                                                                     7))))});
   c.push_back({BEFORE_IDAT, "sCAL",
                concat(bytes({1}), text_bytes(std::string("0.5\0"
                                                          "1.25",
                                                          8)))});
   c.push_back({BEFORE_IDAT, "sPLT",
                concat(text_bytes(std::string("six\0", 4)),
                       bytes({8, 10, 20, 30, 255, 0, 5, 200, 100, 50, 128, 0, 1}))});
   c.push_back({text_place, "tIME", bytes({0x07, 0xe8, 2, 29, 13, 14, 15})});
   c.push_back({text_place, "eXIf", bytes({'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0})});
   c.push_back({AFTER_IHDR, "sTER", bytes({1})});
   c.push_back({text_place, "vpAg", bytes({0, 0, 0, 64, 0, 0, 0, 48, 0})});
   return c;
}

// Unknown chunks: a safe-to-copy and an unsafe-to-copy one at each place.
std::vector<raw_chunk> unknown_chunks()
{
   std::vector<raw_chunk> c;
   for (chunk_place p : {AFTER_IHDR, BEFORE_IDAT, BEFORE_IEND})
   {
      c.push_back({p, "prVt", bytes({'p', static_cast<int>(p), 0, 255})});
      c.push_back({p, "teST", bytes({'t', static_cast<int>(p)})});
   }
   return c;
}

// knobcheck: one job per family of settings (it makes its images in
// memory), so that a known libpng defect in one family hides nothing in the
// others.
void add_knobcheck(std::vector<job> *jobs)
{
   static const struct
   {
      const char *family;
      double cost;
   } families[] = {
      {"filter", 0.05},          {"zlib", 0.3},
      {"write-transform", 0.02}, {"quantize", 0.02},
      {"crc-action", 0.02},      {"limits", 0.02},
      {"sig-bytes", 0.02},       {"process-data-pause", 0.02},
      {"round-trip", 0.05},      {"setters", 0.02},
      {"palette-gamma", 0.02},
   };
   for (const auto &f : families)
   {
      job j;
      j.name = std::string("knobcheck ") + f.family;
      j.program = "knobcheck";
      j.args = {"--only", f.family};
      j.cost = f.cost;
      j.stage = 2;
      jobs->push_back(j);
   }
}

} // namespace

std::vector<job> make_jobs(const std::string &dir, bool quick)
{
   std::vector<job> jobs;

   // trialux: every family in every read mode that changes what it reads.
   // --use-update-info changes only the standard and size families (the
   // others always update the info); --interlace only the others (the
   // standard and size families read both interlace methods anyway).
   // The quick validation runs each family in one of its modes, in turn, so
   // that every read mode still runs: the standard and size families with
   // --use-update-info, sequential and progressive.
   for (size_t i = 0; i < sizeof families / sizeof families[0]; ++i)
      for (int progressive = 0; progressive < 2; ++progressive)
         for (int mode = 0; mode < 2; ++mode)
         {
            const family &f = families[i];
            if (quick && (progressive != static_cast<int>(i % 2) ||
                          mode != static_cast<int>((i / 2 + 1) % 2)))
               continue;
            std::vector<std::string> args{f.option};
            if (progressive)
               args.push_back("--progressive-read");
            if (mode)
               args.push_back(f.interlace_matters ? "--interlace" : "--use-update-info");
            add_trialux(&jobs, args, f.cost * (progressive ? 1.1 : 1.0));
         }
   for (const setting_run &r : setting_runs)
      if (r.quick || !quick)
         add_trialux(&jobs, r.args, r.cost);

   // xformex: every colour type and bit depth, with and without tRNS and
   // sBIT; every combination of transforms on flat 16x16 images, and on the
   // small images of every sample value where those are small (1 row), each
   // single transform on the others.
   std::vector<std::string> fast_files;
   for (const format &f : formats)
   {
      if (quick && !quick_format(f))
         continue;
      std::vector<std::string> exhaustive_files;
      const std::string sbit = sbit_of(f);
      for (int trns = 0; trns < 2; ++trns)
         for (int with_sbit = 0; with_sbit < 2; ++with_sbit)
         {
            if ((trns && f.alpha) || (with_sbit && sbit.empty()))
               continue;
            std::vector<std::string> options;
            std::string tag = format_name(f);
            if (trns)
               options.push_back("--tRNS"), tag += "-trns";
            if (with_sbit)
               options.insert(options.end(), {"--insert", "sBIT", sbit}), tag += "-sbit";
            std::vector<std::string> type = split_words(f.type);
            type.push_back(std::to_string(f.depth));

            std::vector<std::string> flat = options;
            flat.push_back(colour_of(f));
            flat.insert(flat.end(), type.begin(), type.end());
            jobs.push_back(image_job(dir, "flat-" + tag + ".png", flat));
            exhaustive_files.push_back(jobs.back().makes);

            std::vector<std::string> small = options;
            small.push_back("--small");
            small.insert(small.end(), type.begin(), type.end());
            jobs.push_back(image_job(dir, "small-" + tag + ".png", small));
            if (f.depth <= 8 && (f.channels == 1 || is_palette(f)))
               exhaustive_files.push_back(jobs.back().makes);
            else
               fast_files.push_back(jobs.back().makes);
         }
      std::vector<std::string> args = {"--exhaustive", "--strict", "--log"};
      args.insert(args.end(), exhaustive_files.begin(), exhaustive_files.end());
      jobs.push_back(image_check("xformex --exhaustive " + format_name(f), "xformex", args,
                                 f.depth == 16 ? 0.3 * f.channels : 0.1 * f.channels));
   }
   std::vector<std::string> fast_args = {"--strict", "--log"};
   fast_args.insert(fast_args.end(), fast_files.begin(), fast_files.end());
   jobs.push_back(image_check("xformex 256x256 images", "xformex", fast_args, 1.0));

   // roundtrex and oddchunk: images with every chunk libpng supports, known
   // and unknown chunks before PLTE, after PLTE and after the image data.
   struct chunky
   {
      const char *file;
      std::vector<std::string> args;
      int bkgd;
      chunk_place text_place;
   };
   const std::vector<chunky> chunkies = {
      {"chunks-p8.png",
       {"--small", "--tRNS", "--1.8", "--insert", "sBIT", "5:6:5", "--insert", "hIST", "1:2:3:4",
        "--insert", "zTXt", "Comment:squeezed", "palette", "8"},
       3,
       BEFORE_IEND},
      {"chunks-rgba16.png",
       {"--color=1000,30000,50000,40000", "--sRGB", "--insert", "tEXt", "Title:flat", "--insert",
        "iTXt", "Author:en:Autor:someone", "rgb", "alpha", "16"},
       2,
       BEFORE_IDAT},
      {"chunks-g4.png",
       {"--small", "--tRNS", "--linear", "--insert", "sBIT", "3", "--insert", "tEXt", "Note:gray",
        "gray", "4"},
       0,
       AFTER_IHDR},
   };
   for (const chunky &c : chunkies)
   {
      job img = image_job(dir, c.file, c.args);
      img.splice = extra_chunks(c.bkgd, c.text_place);
      std::vector<raw_chunk> unknown = unknown_chunks();
      img.splice.insert(img.splice.end(), unknown.begin(), unknown.end());
      const std::string file = img.makes;
      jobs.push_back(img);

      jobs.push_back(image_check(std::string("oddchunk --default ") + c.file, "oddchunk",
                                 {"--strict", "--default", file}, 0.05));
   }
   // roundtrex copies each image (libpng puts the chunks in its own order);
   // copying that copy again must give the same bytes.
   job r = image_check("roundtrex --strict copies", "roundtrex", {"--strict"}, 0.1);
   r.own_dir = true;
   for (const chunky &c : chunkies)
   {
      job copy;
      copy.name = std::string("roundtrex -m ") + c.file;
      copy.program = "roundtrex";
      copy.args = {"-m", dir + "/" + c.file};
      copy.makes = dir + "/copy-" + c.file;
      copy.copies = "png-out.png";
      copy.own_dir = true;
      copy.stage = 1;
      copy.reads_images = true;
      copy.cost = 0.05;
      jobs.push_back(copy);
      r.args.push_back(copy.makes);
   }
   jobs.push_back(r);

   // simplux: the simplified interface (png_image_*), on images it makes
   // itself; the second run also checks what known libpng defects spoil
   // (not in the quick validation).
   for (const bool all : {false, true})
   {
      if (all && quick)
         continue;
      job s;
      s.name = all ? "simplux --test-all" : "simplux";
      s.program = "simplux";
      // Every failing case, one line each, for the known defects.
      s.args = {"--messages", "1000000"};
      if (all)
         s.args.insert(s.args.begin(), "--test-all");
      s.cost = 1.7;
      s.stage = 2;
      jobs.push_back(s);
   }
   // scarread: damaged copies of its built-in images and of the images with
   // every chunk, read through every read sequence.  png_read_end straight
   // after png_read_info fails on every file in libpng 1.6.39, libpng asks
   // for blocks past png_set_chunk_malloc_max where benign errors are
   // allowed, and the progressive reader's CRCs are wrong when only one class
   // of chunks is read with PNG_CRC_QUIET_USE: the broad runs let those pass,
   // and a narrow run shows each defect.
   job scar;
   scar.name = "scarread built-in images";
   scar.program = "scarread";
   scar.args = {"--info-end-may-fail", "--chunk-limit-may-fail", "--messages", "1000000"};
   scar.cost = 1.5;
   scar.stage = 2;
   jobs.push_back(scar);
   std::vector<std::string> scar_args = {
      "--info-end-may-fail", "--chunk-limit-may-fail", "--flips", "6", "--messages", "1000000"};
   for (const chunky &c : chunkies)
      scar_args.push_back(dir + "/" + c.file);
   if (!quick)
      jobs.push_back(image_check("scarread chunk images", "scarread", scar_args, 2.0));
   scar.name = "scarread png_read_end after png_read_info";
   scar.args = {"--intact-only",       "--path",     "info-end", "--crc",
                "no-change/no-change", "--messages", "1000000"};
   scar.cost = 0.05;
   jobs.push_back(scar);
   // The same sequence after a zTXt that libpng stopped inflating at the
   // chunk limit and a longer chunk: libpng must not read the zTXt's freed
   // data (--memcheck sees it).
   scar.name = "scarread png_read_end after an unfinished zTXt";
   scar.args = {"--damage",
                "zTXt inflating past the chunk limit",
                "--path",
                "info-end",
                "--crc",
                "no-change/no-change",
                "--info-end-may-fail"};
   jobs.push_back(scar);
   scar.name = "scarread chunk past png_set_chunk_malloc_max";
   scar.args = {"--damage", "64 MiB more",         "--path",     "rows",
                "--crc",    "no-change/no-change", "--messages", "1000000"};
   jobs.push_back(scar);
   scar.name = "scarread progressive CRC with one class QUIET_USE";
   scar.args = {
      "--intact-only",     "--path",     "push-whole", "--crc", "quiet-use/error-quit", "--crc",
      "default/quiet-use", "--messages", "1000000"};
   jobs.push_back(scar);
   add_knobcheck(&jobs);
   return jobs;
}

std::vector<job> select_jobs(const std::vector<job> &all, const std::vector<std::string> &only)
{
   std::vector<job> checks, images;
   bool need_images = false;
   for (const job &j : all)
   {
      if (j.stage < 2)
         continue;
      bool chosen = only.empty();
      for (const std::string &o : only)
         if (j.name.find(o) != std::string::npos)
            chosen = true;
      if (chosen)
      {
         checks.push_back(j);
         need_images = need_images || j.reads_images;
      }
   }
   if (need_images)
   {
      // The image jobs whose files the chosen checks name, and the images
      // those read in turn (a copy names its original); a check that names
      // no image file gets every image.
      std::set<std::string> image_files, named;
      for (const job &j : all)
         if (j.stage < 2)
            image_files.insert(j.makes);
      bool every_image = false;
      for (const job &c : checks)
      {
         if (!c.reads_images)
            continue;
         bool names_one = false;
         for (const std::string &a : c.args)
            if (image_files.count(a) != 0)
               named.insert(a), names_one = true;
         every_image = every_image || !names_one;
      }
      for (int stage = 1; stage >= 0; --stage)
         for (const job &j : all)
            if (j.stage == stage && (every_image || named.count(j.makes) != 0))
               named.insert(j.args.begin(), j.args.end());
      for (const job &j : all)
         if (j.stage < 2 && (every_image || named.count(j.makes) != 0))
            images.push_back(j);
   }
   std::stable_sort(images.begin(), images.end(),
                    [](const job &a, const job &b) { return a.stage < b.stage; });
   std::stable_sort(checks.begin(), checks.end(),
                    [](const job &a, const job &b) { return a.cost > b.cost; });
   images.insert(images.end(), checks.begin(), checks.end());
   return images;
}

std::vector<std::string> split_lines(const std::string &text)
{
   std::vector<std::string> lines;
   size_t start = 0;
   while (start < text.size())
   {
      size_t end = text.find('\n', start);
      if (end == std::string::npos)
         end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
   }
   return lines;
}

std::string first_message(const job_outcome &o)
{
   if (o.timed_out)
      return "timed out";
   for (const std::string &l : split_lines(o.err))
      if (!l.empty())
         return l;
   for (const std::string &l : split_lines(o.out))
      if (l.find("FAIL") != std::string::npos || l.find("rror") != std::string::npos ||
          l.find("arning") != std::string::npos || l.find("differ") != std::string::npos ||
          l.find(" from the copy") != std::string::npos ||
          l.find(" moved: ") != std::string::npos ||
          l.find(" changed in the copy") != std::string::npos)
         return l;
   if (o.signal)
      return "killed by signal " + std::to_string(o.signal);
   return "exit status " + std::to_string(o.status);
}
