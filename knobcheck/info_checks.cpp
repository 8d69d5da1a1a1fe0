// knobcheck: what the info structure gives back.  A png_set_ function copies
// what it is given into libpng's own storage, and the matching png_get_
// function returns that storage; an application may hand the one to the
// other (to edit a palette in place, or to add the text it read once more).
// And png_read_update_info corrects the palette that png_get_PLTE returns
// for the gamma asked for.
#include "knobcheck.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Formats a count for the messages below in decimal, with no padding.
std::string num(long v) { return std::to_string(v); }

// Renders bytes as lowercase hex with two digits each and no separators, so the bytes 0x06 0xEB
// become "06eb"; an empty input gives "".
std::string hex(const png_bytes &b)
{
   std::string s;
   // Two hex digits plus the terminator that snprintf always writes.
   char two[3];
   for (unsigned char c : b)
      std::snprintf(two, sizeof two, "%02x", c), s += two;
   return s;
}

// ---- png_set_X(png, info, what png_get_X returned).

const int colours = 16;
const int text_count = 5; // four tEXt and one iTXt
const int splt_count = 2; // of three entries each
const int splt_entries = 3;
// Each unknown chunk carries five data bytes, matching unknown_data and the size set below.
const int unknown_count = 2;

// Everything the application hands libpng, in plain storage (the hooks run
// between libpng's jump point and the library).
struct setter_data
{
   png_color palette[colours];
   png_byte alpha[colours];
   png_uint_16 hist[colours];
   // Eight bytes holds "Key0" to "Key4" with room to spare, and "plan 0" and "plan 1" fit
   // splt_names the same way.
   char keys[text_count][8];
   char texts[text_count][24];
   char language[3];
   // Eleven bytes is exactly "Schluessel" plus its terminator, so a longer word here would
   // overflow the strcpy below.
   char translated[11];
   // The png_text, png_sPLT_t and png_unknown_chunk records point into the arrays above, so the
   // whole struct must outlive every write that uses it.
   png_text text[text_count];
   char splt_names[splt_count][8];
   png_sPLT_entry entries[splt_count][splt_entries];
   png_sPLT_t splt[splt_count];
   png_byte unknown_data[unknown_count][5];
   png_unknown_chunk unknown[unknown_count];
};

// Fills every field from formulas of the index, so expected_chunks can rebuild each chunk's bytes
// from the same struct.
void make_setter_data(setter_data *d)
{
   // Zeroing leaves the unused pointers and lengths of each png_text record at zero and nullptr.
   std::memset(d, 0, sizeof *d);
   for (int i = 0; i < colours; ++i)
   {
      // Entry 3, for example, is red 49, green 206, blue 22, with alpha 51 and hist 1771.
      d->palette[i].red = static_cast<png_byte>(i * 16 + 1);
      d->palette[i].green = static_cast<png_byte>(254 - i * 16);
      d->palette[i].blue = static_cast<png_byte>(i * 5 + 7);
      d->alpha[i] = static_cast<png_byte>(i * 17);
      d->hist[i] = static_cast<png_uint_16>(1000 + i * 257);
   }
   std::strcpy(d->language, "en");
   std::strcpy(d->translated, "Schluessel");
   for (int i = 0; i < text_count; ++i)
   {
      std::snprintf(d->keys[i], sizeof d->keys[i], "Key%d", i);
      std::snprintf(d->texts[i], sizeof d->texts[i], "the text numbered %d", i);
      d->text[i].key = d->keys[i];
      d->text[i].text = d->texts[i];
      d->text[i].compression = PNG_TEXT_COMPRESSION_NONE;
   }
   // Only the last of the five records becomes iTXt, and only that one gets a language and a
   // translated keyword.
   d->text[text_count - 1].compression = PNG_ITXT_COMPRESSION_NONE;
   d->text[text_count - 1].lang = d->language;
   d->text[text_count - 1].lang_key = d->translated;
   for (int i = 0; i < splt_count; ++i)
   {
      std::snprintf(d->splt_names[i], sizeof d->splt_names[i], "plan %d", i);
      for (int k = 0; k < splt_entries; ++k)
      {
         png_sPLT_entry &e = d->entries[i][k];
         e.red = static_cast<png_uint_16>(10 * i + k);
         e.green = static_cast<png_uint_16>(100 + k);
         e.blue = static_cast<png_uint_16>(200 - k);
         e.alpha = static_cast<png_uint_16>(255 - 50 * k);
         // Frequencies stay below 65536, so put16 writes them without loss; entry k = 2 of plan 1
         // has 601.
         e.frequency = static_cast<png_uint_16>(300 * k + i);
      }
      d->splt[i].name = d->splt_names[i];
      d->splt[i].depth = 8;
      d->splt[i].entries = d->entries[i];
      d->splt[i].nentries = splt_entries;
      // Copies the four letters and the terminator into the chunk name.
      std::memcpy(d->unknown[i].name, i ? "prVb" : "prVa", 5);
      for (int k = 0; k < 5; ++k)
         d->unknown_data[i][k] = static_cast<png_byte>(0x30 + 16 * i + k);
      d->unknown[i].data = d->unknown_data[i];
      d->unknown[i].size = 5;
      // Asks libpng to place both private chunks after PLTE.
      d->unknown[i].location = PNG_HAVE_PLTE;
   }
}

// One value per setter that is handed back what its getter returned; SET_KINDS is the count and
// sizes the name tables.
enum setter_kind
{
   SET_PLTE,
   SET_TRNS,
   SET_HIST,
   SET_TEXT,
   SET_SPLT,
   SET_UNKNOWN,
   SET_KINDS
};

struct setter_case
{
   setter_data *data;
   // Holds a setter_kind and picks the setter that is handed back its getter's result.
   int kind;
};

// Every chunk from the application's data, then the one under test handed
// back what its getter returned (the palette with entry 0 edited in place).
void set_and_hand_back(png_structp png, png_infop info, void *c)
{
   // The context is the setter_case that check_setters passes through knob_write.
   setter_case *sc = static_cast<setter_case *>(c);
   setter_data *d = sc->data;
   // All six kinds are set before the switch, so the getter in each case has data to return.
   png_set_PLTE(png, info, d->palette, colours);
   png_set_tRNS(png, info, d->alpha, colours, nullptr);
   png_set_hIST(png, info, d->hist);
   png_set_text(png, info, d->text, text_count);
   png_set_sPLT(png, info, d->splt, splt_count);
   png_set_unknown_chunks(png, info, d->unknown, unknown_count);
   switch (sc->kind)
   {
   case SET_PLTE:
   {
      png_colorp palette = nullptr;
      int n = 0;
      if (png_get_PLTE(png, info, &palette, &n) != 0 && n > 0)
      {
         // Writes through the pointer png_get_PLTE returned, so entry 0 is changed in libpng's
         // storage before that storage is handed back to png_set_PLTE.
         palette[0].red = static_cast<png_byte>(~palette[0].red);
         png_set_PLTE(png, info, palette, n);
      }
      break;
   }
   case SET_TRNS:
   {
      png_bytep alpha = nullptr;
      int n = 0;
      png_color_16p colour = nullptr;
      if (png_get_tRNS(png, info, &alpha, &n, &colour) != 0)
         png_set_tRNS(png, info, alpha, n, colour);
      break;
   }
   case SET_HIST:
   {
      png_uint_16p hist = nullptr;
      if (png_get_hIST(png, info, &hist) != 0)
         png_set_hIST(png, info, hist);
      break;
   }
   case SET_TEXT:
   {
      png_textp text = nullptr;
      // The nullptr skips the count out-parameter; the return value already gives the number of
      // text records.
      const int n = png_get_text(png, info, &text, nullptr);
      if (n > 0)
         png_set_text(png, info, text, n);
      break;
   }
   case SET_SPLT:
   {
      png_sPLT_tp splt = nullptr;
      const int n = png_get_sPLT(png, info, &splt);
      if (n > 0)
         png_set_sPLT(png, info, splt, n);
      break;
   }
   default:
   {
      png_unknown_chunkp unknown = nullptr;
      const int n = png_get_unknown_chunks(png, info, &unknown);
      if (n > 0)
         png_set_unknown_chunks(png, info, unknown, n);
      break;
   }
   }
}

// Appends v as two bytes, high byte first, the PNG byte order; 1771 becomes 0x06 0xEB.
void put16(png_bytes *b, unsigned v)
{
   b->push_back(static_cast<unsigned char>(v >> 8));
   b->push_back(static_cast<unsigned char>(v));
}

// With terminate the trailing 0 is appended too, as PNG keywords need; the last field of a text
// chunk has none.
void put_string(png_bytes *b, const char *s, bool terminate)
{
   b->insert(b->end(), s, s + std::strlen(s));
   if (terminate)
      b->push_back(0);
}

// What the file must hold, chunk type by chunk type, made from the
// application's data by the PNG standard's layouts.
struct expected_chunk
{
   const char *type;
   std::vector<png_bytes> data;
};

// Rebuilds each chunk's data from the struct, not from libpng, so that storage libpng corrupted
// while handing data back would show up as a difference.
std::vector<expected_chunk> expected_chunks(const setter_data &d, int kind)
{
   // tRNS holds the sixteen alpha bytes as given, and hist holds sixteen 16-bit values, which is
   // 32 bytes.
   png_bytes plte, trns(d.alpha, d.alpha + colours), hist;
   for (int i = 0; i < colours; ++i)
   {
      // For the PLTE case the file must show the in-place edit, so red 1 of entry 0 becomes 254.
      plte.push_back(i == 0 && kind == SET_PLTE ? static_cast<png_byte>(~d.palette[i].red)
                                                : d.palette[i].red);
      plte.push_back(d.palette[i].green);
      plte.push_back(d.palette[i].blue);
      put16(&hist, d.hist[i]);
   }
   std::vector<png_bytes> text, itxt, splt, unknown[unknown_count];
   // The appending setters add the data a second time.
   const int times = kind >= SET_TEXT ? 2 : 1;
   for (int t = 0; t < times; ++t)
   {
      for (int i = 0; i < text_count; ++i)
      {
         png_bytes b;
         put_string(&b, d.keys[i], true);
         if (d.text[i].compression == PNG_ITXT_COMPRESSION_NONE)
         {
            b.push_back(0); // not compressed
            b.push_back(0); // method
            put_string(&b, d.language, true);
            put_string(&b, d.translated, true);
            put_string(&b, d.texts[i], false);
            // On the second pass only the kind under test appends again; the other appending kinds
            // were set once, so they appear once.
            if (kind == SET_TEXT || t == 0)
               itxt.push_back(b);
            continue;
         }
         put_string(&b, d.texts[i], false);
         if (kind == SET_TEXT || t == 0)
            text.push_back(b);
      }
      for (int i = 0; i < splt_count; ++i)
      {
         png_bytes b;
         put_string(&b, d.splt_names[i], true);
         // The sample depth byte; 8 means one byte per colour and alpha sample.
         b.push_back(8);
         // Each entry takes six bytes, so a chunk is "plan 0", its terminator, the depth and 18
         // entry bytes, 26 in all.
         for (const png_sPLT_entry &e : d.entries[i])
         {
            for (png_uint_16 v : {e.red, e.green, e.blue, e.alpha})
               b.push_back(static_cast<unsigned char>(v));
            put16(&b, e.frequency);
         }
         if (kind == SET_SPLT || t == 0)
            splt.push_back(b);
      }
      for (int i = 0; i < unknown_count; ++i)
         if (kind == SET_UNKNOWN || t == 0)
            unknown[i].emplace_back(d.unknown_data[i], d.unknown_data[i] + 5);
   }
   // The order here is only the order of comparison, and check_setters reports only the first type
   // that differs.
   return {{"PLTE", {plte}}, {"tRNS", {trns}}, {"hIST", {hist}},     {"tEXt", text},
           {"iTXt", itxt},   {"sPLT", splt},   {"prVa", unknown[0]}, {"prVb", unknown[1]}};
}

// "" when the chunks of `type` in the file are `want`; else what differs.
std::string compare_chunks(const png_bytes &png, const expected_chunk &want)
{
   // Each chunk of that type in the written file, in file order.
   const std::vector<png_bytes> got = knob_chunk_data(png, want.type);
   // A count mismatch is reported before any contents, for example "2 tEXt chunks written, not 4".
   if (got.size() != want.data.size())
      return num(static_cast<long>(got.size())) + " " + want.type + " chunks written, not " +
             num(static_cast<long>(want.data.size()));
   // Chunks are matched by position, so the same chunks in another order count as different; the
   // message counts from 1.
   for (size_t i = 0; i < got.size(); ++i)
      if (got[i] != want.data[i])
         return std::string(want.type) + " chunk " + num(static_cast<long>(i + 1)) +
                " differs: " + hex(got[i]) + ", not " + hex(want.data[i]);
   return "";
}

const char *const setter_names[SET_KINDS] = {"png_set_PLTE", "png_set_tRNS",
                                             "png_set_hIST", "png_set_text",
                                             "png_set_sPLT", "png_set_unknown_chunks"};
const char *const getter_names[SET_KINDS] = {"png_get_PLTE", "png_get_tRNS",
                                             "png_get_hIST", "png_get_text",
                                             "png_get_sPLT", "png_get_unknown_chunks"};

} // namespace

// Writes one 16-by-2 palette image per setter kind, each time with the hook setting every chunk
// and then handing one back, then checks the write and the bytes of all eight chunk types.
void check_setters(knob_run *run)
{
   setter_data data;
   make_setter_data(&data);
   knob_image im;
   im.width = colours;
   im.height = 2;
   im.colour_type = PNG_COLOR_TYPE_PALETTE;
   for (png_uint_32 y = 0; y < im.height; ++y)
   {
      png_bytes row(colours);
      for (int x = 0; x < colours; ++x)
         row[x] = static_cast<unsigned char>((x + 5 * y) % colours);
      im.rows.push_back(row);
   }
   // The in-place setters first: on a library that copies from freed
   // memory, the appending ones may crash.
   for (int kind = 0; kind < SET_KINDS; ++kind)
   {
      // The label for this kind's failures, such as "png_set_hIST given what png_get_hIST
      // returned: ".
      const std::string what = std::string(setter_names[kind]) + " given what " +
                               getter_names[kind] + " returned" +
                               (kind == SET_PLTE ? " (entry 0 edited in place)" : "") + ": ";
      // The hook reads the same data on every pass; only kind changes.
      setter_case sc = {&data, kind};
      knob_write w;
      w.before_info = set_and_hand_back;
      w.context = &sc;
      png_bytes png;
      knob_messages m;
      const bool written = knob_write_png(im, w, &png, &m);
      // A failed write or any warning ends this kind's check; the chunks are not compared.
      if (!knob_expect(run, "setters", written && m.warnings == 0,
                       what + "write: " +
                          (m.failed ? std::string("error \"") + m.error + "\""
                                    : "warning \"" + std::string(m.first_warning) + "\"")))
         continue;
      std::string problem;
      // Only the first difference found is kept.
      for (const expected_chunk &want : expected_chunks(data, kind))
         if (problem.empty())
            problem = compare_chunks(png, want);
      knob_expect(run, "setters", problem.empty(), what + problem);
   }
}

// ---- png_read_update_info and the palette.

namespace {

// Gamma 0.45455 in libpng's fixed point, where PNG_FP_1 stands for 1.0.
const png_fixed_point file_gamma = 45455;

// Shared between check_palette_gamma and the two read hooks: mode picks the request and palette
// and count hold what png_get_PLTE returned.
struct palette_read
{
   int mode; // 0 png_set_gamma, 1 png_set_alpha_mode
   png_color palette[256];
   int count;
};

// Both modes ask for output with gamma 1.0, so the samples of a palette read back are decoded from
// the file's gamma.
void ask_linear_output(png_structp png, png_infop, void *c)
{
   if (static_cast<palette_read *>(c)->mode == 0)
      png_set_gamma_fixed(png, PNG_FP_1, file_gamma);
   else
      png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, PNG_GAMMA_LINEAR);
}

// Copies the palette libpng returns, with its gamma correction, before the read ends. A failed get
// or a count outside 0 to 256 leaves count 0, so the memcpy never runs past the 256 entries.
void keep_palette(png_structp png, png_infop info, void *c)
{
   palette_read *r = static_cast<palette_read *>(c);
   png_colorp palette = nullptr;
   r->count = 0;
   if (png_get_PLTE(png, info, &palette, &r->count) == 0 || r->count < 0 || r->count > 256)
      r->count = 0;
   if (r->count > 0)
      std::memcpy(r->palette, palette, sizeof(png_color) * static_cast<size_t>(r->count));
}

// Stores gAMA 0.45455 in the written file.
void set_file_gamma(png_structp png, png_infop info, void *)
{
   png_set_gAMA_fixed(png, info, file_gamma);
}

} // namespace

// Writes an 8-bit and a 2-bit palette image with gAMA 0.45455, reads each back under both requests
// for linear output, and checks the image indices and the palette png_get_PLTE returns.
void check_palette_gamma(knob_run *run)
{
   // Entries away from 0 and 255, where decoding the gamma moves every
   // sample by more than the tolerance.
   for (int depth : {8, 2})
   {
      // Seven entries for 8 bits; four, the most two bits can index, for 2 bits.
      const int n = depth == 8 ? 7 : 4;
      std::vector<png_color> palette(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i)
      {
         palette[i].red = static_cast<png_byte>(40 + 29 * i);
         palette[i].green = static_cast<png_byte>(220 - 23 * i);
         palette[i].blue = static_cast<png_byte>(90 + 11 * i);
      }
      knob_image im;
      im.width = 8;
      im.height = 2;
      im.depth = depth;
      im.colour_type = PNG_COLOR_TYPE_PALETTE;
      for (png_uint_32 y = 0; y < im.height; ++y)
      {
         // Bytes per row rounded up: 8 pixels of 2 bits take 2 bytes, and of 8 bits take 8.
         png_bytes row((im.width * depth + 7) / 8);
         for (png_uint_32 x = 0; x < im.width; ++x)
         {
            const unsigned index = (x + y) % static_cast<unsigned>(n);
            const size_t bit = x * static_cast<size_t>(depth);
            // Packs pixels from the high bits down: at 2 bits, x = 0 shifts by 6 and x = 3 by 0;
            // at 8 bits the shift is always 0.
            row[bit / 8] = static_cast<unsigned char>(row[bit / 8] |
                                                      (index << (8 - depth - bit % 8)));
         }
         im.rows.push_back(row);
      }
      knob_write w;
      w.before_info = set_file_gamma;
      // The writer is given this palette; set_file_gamma adds only gAMA.
      w.palette = palette.data();
      w.palette_size = n;
      png_bytes png;
      knob_messages m;
      const std::string image = num(depth) + "-bit palette, gAMA 0.45455, ";
      if (!knob_expect(run, "palette-gamma", knob_write_png(im, w, &png, &m),
                       image + "write: " + m.error))
         continue;
      for (int mode = 0; mode < 2; ++mode)
      {
         const std::string what =
            image +
            (mode ? "png_set_alpha_mode(PNG_ALPHA_PNG, PNG_GAMMA_LINEAR)" : "png_set_gamma(1.0)") +
            ": png_get_PLTE after png_read_update_info differs from the decoded palette: ";
         // Zeroed so count starts at 0 if keep_palette never runs.
         palette_read r;
         std::memset(&r, 0, sizeof r);
         r.mode = mode;
         knob_read how;
         how.after_info = ask_linear_output;
         how.at_end = keep_palette;
         how.context = &r;
         knob_image back;
         knob_messages rm;
         // The read must give back the same indices; a palette conversion of the image rows would
         // show here as "the indices changed".
         const bool read = knob_read_png(png, how, &back, &rm);
         if (!knob_expect(run, "palette-gamma", read && rm.warnings == 0 && back.rows == im.rows,
                          what + (rm.failed ? std::string("error \"") + rm.error + "\""
                                  : rm.warnings
                                     ? "warning \"" + std::string(rm.first_warning) + "\""
                                     : std::string("the indices changed"))))
            continue;
         // Linear output: each sample v becomes 255 * (v / 255)^(1 / 0.45455),
         // within one step of the rounding of libpng's 8-bit tables.
         std::string problem;
         // A wrong count is reported alone; the sample loop stops at the first problem.
         if (r.count != n)
            problem = num(r.count) + " entries, not " + num(n);
         for (int i = 0; i < n && problem.empty(); ++i)
         {
            const png_byte in[3] = {palette[i].red, palette[i].green, palette[i].blue};
            const png_byte out[3] = {r.palette[i].red, r.palette[i].green, r.palette[i].blue};
            for (int c = 0; c < 3 && problem.empty(); ++c)
            {
               // 1e5 / file_gamma is about 2.2; red 40 in the file gives about 255 * (40 /
               // 255)^2.2, near 4.3.
               const double want = 255 * std::pow(in[c] / 255.0, 1e5 / file_gamma);
               // An output sample more than one step from the exact value is reported.
               if (std::fabs(out[c] - want) > 1)
               {
                  char want_text[16];
                  std::snprintf(want_text, sizeof want_text, "%.1f", want);
                  problem = "entry " + num(i) + " sample " + num(c) + " is " + num(out[c]) +
                            ", not " + want_text + " (the file has " + num(in[c]) + ")";
               }
            }
         }
         knob_expect(run, "palette-gamma", problem.empty(), what + problem);
      }
   }
}
