/*
 * Checks how libpng keeps or drops known and unknown chunks under each keep setting, by reading
 * one PNG file several times and comparing what each read saw. A reference read with default=save
 * records each chunk's flag bit in four sets: chunks processed or saved as unknown, before and
 * after the image data. Each test then rereads the file with its own arguments, once with libpng's
 * own saving and once with a user chunk callback. compare_flags then judges every chunk's outcome
 * against its keep setting. Errors are counted in the shared run_state, and chunk_table's keep
 * settings are global state reset before each read.
 */
#include "oddchunk.h"
#include "cli.h"
#include "output_file.h"
#include "version.h"

#include <cstdlib>
#include <cstring>

// The flag bits of every entry but the text chunks, sTER and vpAg are libpng's
// PNG_INFO_ bits, so png_get_valid() results map onto them directly.
chunk_entry chunk_table[CHUNK_COUNT] = {
   {"IDAT", PNG_INFO_IDAT, 0, 0, 0}, {"PLTE", PNG_INFO_PLTE, 0, 0, 0},
   {"bKGD", PNG_INFO_bKGD, 0, 1, 0}, {"cHRM", PNG_INFO_cHRM, 0, 1, 0},
   {"eXIf", PNG_INFO_eXIf, 0, 1, 0}, {"gAMA", PNG_INFO_gAMA, 0, 1, 0},
   {"hIST", PNG_INFO_hIST, 0, 1, 0}, {"iCCP", PNG_INFO_iCCP, 0, 1, 0},
   {"iTXt", FLAG_iTXt, 0, 1, 0},     {"oFFs", PNG_INFO_oFFs, 0, 1, 0},
   {"pCAL", PNG_INFO_pCAL, 0, 1, 0}, {"pHYs", PNG_INFO_pHYs, 0, 1, 0},
   {"sBIT", PNG_INFO_sBIT, 0, 1, 0}, {"sCAL", PNG_INFO_sCAL, 0, 1, 0},
   {"sPLT", PNG_INFO_sPLT, 0, 1, 0}, {"sRGB", PNG_INFO_sRGB, 0, 1, 0},
   {"tEXt", FLAG_tEXt, 0, 1, 0},     {"tIME", PNG_INFO_tIME, 0, 1, 0},
   {"tRNS", PNG_INFO_tRNS, 0, 0, 0}, {"zTXt", FLAG_zTXt, 0, 1, 0},
   {"sTER", FLAG_sTER, 1, 1, 0},     {"vpAg", FLAG_vpAg, 1, 0, 0},
};

// Arguments apply in order. In sAPI, "all=discard" overrides the three saves before it, and the
// four saves after it override it in turn.
const builtin_test builtin_tests[BUILTIN_TEST_COUNT] = {
   {"discard", 1, {"default=discard"}},
   {"save", 1, {"default=save"}},
   {"if-safe", 1, {"default=if-safe"}},
   {"vpAg", 1, {"vpAg=if-safe"}},
   {"sTER", 1, {"sTER=if-safe"}},
   {"IDAT", 2, {"default=discard", "IDAT=save"}},
   {"sAPI",
    8,
    {"bKGD=save", "cHRM=save", "gAMA=save", "all=discard", "iCCP=save", "sBIT=save", "sRGB=save",
     "eXIf=save"}},
};

// Indexed by keep value, in the order of libpng's PNG_HANDLE_CHUNK_ values 0 to 3: default,
// discard (never), if-safe, save (always). parse_keep and the messages rely on this order.
const char *const keep_names[4] = {"default", "discard", "if-safe", "save"};

// leave_test compares these labels by content. While either is the current label, a libpng error
// ends the program instead of jumping.
static const char INITIALIZATION[] = "initialization";
static const char COMMAND_LINE[] = "command line";

void run_state_init(run_state *state, const char *prog_name)
{
   // memset zeroes every counter and keep value. The pointers are then set explicitly, and
   // png_path holds the program name until the file is known.
   std::memset(state, 0, sizeof *state);
   state->reader = nullptr;
   state->info = nullptr;
   state->end_info = nullptr;
   state->prog_name = prog_name;
   state->png_path = prog_name;
   state->test_label = INITIALIZATION;
   state->saved_chunk_fault = nullptr;
}

// Under strict, warnings count as errors.
int error_total(const run_state *state, int strict)
{
   return state->errors + (strict ? state->warnings : 0);
}

// Returns the keep value, or -1 for any other word. The match is exact and case-sensitive.
int parse_keep(const char *word)
{
   for (int keep = 0; keep < 4; ++keep)
      if (std::strcmp(word, keep_names[keep]) == 0)
         return keep;
   return -1;
}

// Compares exactly four bytes, so name needs no terminator after them. Returns the table entry
// itself, which callers change.
chunk_entry *find_chunk_by_name(const char *name)
{
   for (chunk_entry &entry : chunk_table)
      if (std::memcmp(entry.chunk_name, name, 4) == 0)
         return &entry;
   return nullptr;
}

// flag should be a single bit. Returns the first entry carrying it, or null.
chunk_entry *find_chunk_by_flag(png_uint_32 flag)
{
   for (chunk_entry &entry : chunk_table)
      if (entry.flag_bit == flag)
         return &entry;
   return nullptr;
}

// A clear bit 5 in the first letter means uppercase ASCII, which PNG uses to mark a critical
// chunk.
static bool is_critical(const char *name) { return (name[0] & 0x20) == 0; }

// Counts one error and destroys the reader so the next read starts fresh. During initialization or
// a command-line run no jump point exists, so it exits with status 1. Otherwise it longjmps to the
// setjmp in run_named_test. It never returns.
void leave_test(run_state *state)
{
   ++state->errors;
   if (state->reader != nullptr)
      png_destroy_read_struct(&state->reader, &state->info, &state->end_info);
   state->reader = nullptr;
   state->info = nullptr;
   state->end_info = nullptr;

   if (std::strcmp(state->test_label, INITIALIZATION) == 0 ||
       std::strcmp(state->test_label, COMMAND_LINE) == 0)
      std::exit(1);

   std::longjmp(state->jump, 1);
}

// Prints the message, then leaves the test, so control never goes back to libpng after an error.
static void oddchunk_error(png_structp reader, png_const_charp message)
{
   run_state *state = static_cast<run_state *>(png_get_error_ptr(reader));
   std::fprintf(stderr, "%s(%s): libpng error: %s\n", state->png_path, state->test_label, message);
   leave_test(state);
}

// Warnings are only counted. error_total adds them under --strict.
static void oddchunk_warning(png_structp reader, png_const_charp message)
{
   run_state *state = static_cast<run_state *>(png_get_error_ptr(reader));
   std::fprintf(stderr, "%s(%s): libpng warning: %s\n", state->png_path, state->test_label,
                message);
   ++state->warnings;
}

// Starts from every bit png_get_valid reports. tEXt, zTXt and iTXt all land in one text list, so
// their flags are added by compression type. An unknown compression counts as an error and leaves
// the test.
png_uint_32 known_flags(run_state *state, png_inforp info)
{
   png_uint_32 flags = png_get_valid(state->reader, info, 0xffffffffU);
   png_textp text = nullptr;
   const int count = png_get_text(state->reader, info, &text, nullptr);

   for (int i = 0; i < count; ++i)
   {
      switch (text[i].compression)
      {
      case PNG_TEXT_COMPRESSION_NONE:
         flags |= FLAG_tEXt;
         break;
      case PNG_TEXT_COMPRESSION_zTXt:
         flags |= FLAG_zTXt;
         break;
      case PNG_ITXT_COMPRESSION_NONE:
      case PNG_ITXT_COMPRESSION_zTXt:
         flags |= FLAG_iTXt;
         break;
      default:
         std::fprintf(stderr, "%s(%s): unknown text compression %d\n", state->png_path,
                      state->test_label, text[i].compression);
         leave_test(state);
      }
   }
   return flags;
}

// Walks the saved unknown chunks from last to first. A chunk in chunk_table adds its flag bit. Any
// other chunk is an error when the default keep is default or discard, or when if-safe kept a
// critical chunk. Otherwise it adds nothing.
png_uint_32 unknown_flags(run_state *state, png_inforp info)
{
   png_unknown_chunkp unknown = nullptr;
   int count = png_get_unknown_chunks(state->reader, info, &unknown);
   png_uint_32 flags = 0;

   while (--count >= 0)
   {
      const char *name = reinterpret_cast<const char *>(unknown[count].name);
      const chunk_entry *entry = find_chunk_by_name(name);

      if (entry != nullptr)
         flags |= entry->flag_bit;
      else if (state->default_keep == PNG_HANDLE_CHUNK_AS_DEFAULT ||
               state->default_keep == PNG_HANDLE_CHUNK_NEVER)
      {
         std::fprintf(stderr, "%s(%s): %s: %.4s: unknown chunk saved\n", state->png_path,
                      state->test_label, keep_names[state->default_keep], name);
         ++state->errors;
      }
      else if (state->default_keep == PNG_HANDLE_CHUNK_IF_SAFE && is_critical(name))
      {
         std::fprintf(stderr, "%s(%s): if-safe: %.4s: unknown critical chunk saved\n",
                      state->png_path, state->test_label, name);
         ++state->errors;
      }
   }
   return flags;
}

// The return value tells libpng whether the callback handled the chunk. Returning 1 claims the
// chunk, so libpng does not save it. Returning 0 leaves it to libpng's keep rules. Only the keeps
// default and discard return 1.
int user_chunk_handler(png_structp reader, png_unknown_chunkp chunk)
{
   const run_state *state = static_cast<const run_state *>(png_get_user_chunk_ptr(reader));
   const chunk_entry *entry = find_chunk_by_name(reinterpret_cast<const char *>(chunk->name));
   int keep;

   if (entry == nullptr)
      keep = state->default_keep;
   else
   {
      // A table entry at default uses the run's default keep if libpng does not know the chunk,
      // and counts as discard otherwise. For example, sTER at default under default=save yields 3,
      // and the function returns 0.
      keep = entry->keep_setting;
      if (keep == PNG_HANDLE_CHUNK_AS_DEFAULT)
         keep = entry->unknown_to_lib ? state->default_keep : PNG_HANDLE_CHUNK_NEVER;
   }

   return keep < PNG_HANDLE_CHUNK_IF_SAFE ? 1 : 0;
}

// Applies one "NAME=keep", "default=keep" or "all=keep" argument.
static void apply_argument(run_state *state, const char *arg)
{
   // Takes the text after the first '='. A missing '=' or an unknown word is a fatal argument
   // error, and leave_test does not return, so equals is non-null below.
   const char *equals = std::strchr(arg, '=');
   const int keep = equals != nullptr ? parse_keep(equals + 1) : -1;

   if (keep < 0)
   {
      std::fprintf(stderr, "%s(%s): %s: unrecognized chunk option\n", state->png_path,
                   state->test_label, arg);
      leave_test(state);
   }

   // The length of the name part. For example, "IDAT=save" gives 4 and a table lookup, while
   // "default=save" gives 7.
   const std::size_t length = static_cast<std::size_t>(equals - arg);
   chunk_entry *entry = length == 4 ? find_chunk_by_name(arg) : nullptr;

   if (entry != nullptr)
   {
      png_byte name[5];
      // Copies the four letters and the byte after them, so libpng gets a terminated name.
      std::memcpy(name, entry->chunk_name, 5);
      png_set_keep_unknown_chunks(state->reader, keep, name, 1);
      // Recorded so that verify_handling and user_chunk_handler judge this chunk by its own
      // setting.
      entry->keep_setting = keep;
   }
   else if (length == 7 && std::memcmp(arg, "default", 7) == 0)
   {
      // With no list and a count of 0, libpng applies keep to the chunks it does not know. Only
      // default_keep changes on this side.
      png_set_keep_unknown_chunks(state->reader, keep, nullptr, 0);
      state->default_keep = keep;
   }
   else if (length == 3 && std::memcmp(arg, "all", 3) == 0)
   {
      // A count of -1 also applies keep to every chunk libpng knows. Table entries marked in_all
      // follow it, and the rest (IDAT, PLTE, tRNS, vpAg) keep their own settings.
      png_set_keep_unknown_chunks(state->reader, keep, nullptr, -1);
      state->default_keep = keep;
      for (chunk_entry &e : chunk_table)
         if (e.in_all)
            e.keep_setting = keep;
   }
   else
   {
      std::fprintf(stderr, "%s(%s): %s: unrecognized chunk argument\n", state->png_path,
                   state->test_label, arg);
      leave_test(state);
   }
}

// Reads (and drops) every row of the image, pass by pass when interlaced.
static void read_all_rows(run_state *state, int passes)
{
   // Rows are read with null buffers, so libpng decodes each row and drops it.
   const png_uint_32 width = png_get_image_width(state->reader, state->info);
   const png_uint_32 height = png_get_image_height(state->reader, state->info);

   png_start_read_image(state->reader);
   if (passes == 1)
   {
      for (png_uint_32 y = 0; y < height; ++y)
         png_read_row(state->reader, nullptr, nullptr);
      return;
   }

   for (int pass = 0; pass < passes; ++pass)
   {
      // Only rows libpng delivers are read: the rows of each pass, and none from a pass with no
      // columns. For example, width 1 skips passes 1, 3 and 5, counting from 0.
      if (PNG_PASS_COLS(width, pass) == 0)
         continue;
      for (png_uint_32 y = 0; y < height; ++y)
         if (PNG_ROW_IN_INTERLACE_PASS(y, pass))
            png_read_row(state->reader, nullptr, nullptr);
   }
}

// Finds the `occurrence`-th chunk (from 0) named `name` in the file read from
// `start` and compares its data with `data`; 1 when equal, 0 when different,
// -1 when the file has no such chunk.
static int file_chunk_equals(std::FILE *file, long start, const png_byte *name, int occurrence,
                             const png_byte *data, size_t size)
{
   // The search starts just after the 8-byte signature at start.
   if (std::fseek(file, start + 8, SEEK_SET) != 0)
      return -1;
   for (;;)
   {
      unsigned char header[8];
      if (std::fread(header, 1, 8, file) != 8)
         return -1;
      const png_uint_32 length = png_get_uint_32(header);
      // PNG forbids lengths above 2^31-1. Such a length ends the search as not found.
      if (length > PNG_UINT_31_MAX)
         return -1;
      // occurrence counts down across matching chunks, so occurrence 1 finds the second one.
      if (std::memcmp(header + 4, name, 4) == 0 && occurrence-- == 0)
      {
         if (length != size)
            return 0;
         for (size_t i = 0; i < size; ++i)
         {
            const int c = std::getc(file);
            if (c == EOF)
               return -1;
            if (png_byte(c) != data[i])
               return 0;
         }
         return 1;
      }
      // IEND ends the search. Otherwise the data and the 4-byte CRC are skipped.
      if (std::memcmp(header + 4, "IEND", 4) == 0 ||
          std::fseek(file, long(length) + 4, SEEK_CUR) != 0)
         return -1;
   }
}

// Checks that every saved unknown chunk, in either info structure, holds the same bytes as its
// match in the file. saved_chunk_fault, when set, is handed each nonempty list first. The file
// position is restored at the end.
void check_saved_chunk_data(run_state *state, std::FILE *file, long start, int callback)
{
   png_unknown_chunkp lists[2] = {nullptr, nullptr};
   int counts[2];
   counts[0] = png_get_unknown_chunks(state->reader, state->info, &lists[0]);
   counts[1] = png_get_unknown_chunks(state->reader, state->end_info, &lists[1]);
   for (int l = 0; l < 2; ++l)
      if (state->saved_chunk_fault != nullptr && counts[l] > 0)
         state->saved_chunk_fault(lists[l], counts[l]);

   const long position = std::ftell(file);
   for (int l = 0; l < 2; ++l)
      for (int i = 0; i < counts[l]; ++i)
      {
         const png_unknown_chunk &chunk = lists[l][i];
         // Earlier saved chunks of the same name come earlier in the file.
         int occurrence = 0;
         // Counts the same-named chunks saved earlier: every chunk in the info list when checking
         // end_info, plus those before i in the current list. For example, two vpAg chunks in info
         // and one earlier in end_info give 3.
         for (int m = 0; m <= l; ++m)
            for (int j = 0; j < (m < l ? counts[m] : i); ++j)
               occurrence += std::memcmp(lists[m][j].name, chunk.name, 4) == 0;
         const int found = file_chunk_equals(file, start, chunk.name, occurrence, chunk.data,
                                             chunk.size);
         if (found == 1)
            continue;
         // The ",callback" suffix tells the read with the user callback apart from the read
         // without it.
         std::fprintf(stderr, "%s(%s%s): chunk %.4s: %s\n", state->png_path, state->test_label,
                      callback ? ",callback" : "", reinterpret_cast<const char *>(chunk.name),
                      found == 0 ? "saved data differs from the file"
                                 : "saved chunk not in the file");
         ++state->errors;
      }
   std::fseek(file, position, SEEK_SET);
}

// libpng may allocate no more than the input can hold; see read_limits.h.
static png_structp create_bounded_reader(std::FILE *file, run_state *state)
{
   // The bounds are computed from the size of the file's stream.
   read_limits_init(&state->read_bounds, stream_size(file), 0);
   return read_limits_create_read(&state->read_bounds, state, oddchunk_error, oddchunk_warning);
}

// Reads the file once from its current position with args applied, and fills the four flag sets.
// Returns the default keep the args left in effect. Setup failures exit the program, while libpng
// errors go through leave_test.
int read_with_options(std::FILE *file, int argc, const char *const *args,
                      png_uint_32 flags[FLAG_SET_SIZE], run_state *state, int callback)
{
   // Reset on every read. Only default= and all= arguments change it.
   state->default_keep = PNG_HANDLE_CHUNK_AS_DEFAULT;
   // check_saved_chunk_data seeks relative to this position to find the file's own chunks.
   const long start = std::ftell(file);

   state->reader = create_bounded_reader(file, state);
   if (state->reader == nullptr)
   {
      std::fprintf(stderr, "%s(%s): could not allocate png struct\n", state->png_path,
                   state->test_label);
      std::exit(1);
   }
   state->info = png_create_info_struct(state->reader);
   state->end_info = png_create_info_struct(state->reader);
   // Set only now, because the bounds were created before the info structure existed.
   state->read_bounds.image_info = state->info;
   if (state->info == nullptr || state->end_info == nullptr)
   {
      std::fprintf(stderr, "%s(%s): could not allocate png info\n", state->png_path,
                   state->test_label);
      png_destroy_read_struct(&state->reader, &state->info, &state->end_info);
      std::exit(1);
   }

   png_init_io(state->reader, file);
   // With the callback installed, each chunk libpng treats as unknown is offered to
   // user_chunk_handler first.
   if (callback)
      png_set_read_user_chunk_fn(state->reader, state, user_chunk_handler);

   // Arguments apply after the reader exists and before png_read_info. A later argument overrides
   // an earlier one for the same chunk.
   for (int i = 0; i < argc; ++i)
      apply_argument(state, args[i]);

   png_read_info(state->reader, state->info);

   int passes;
   // Any interlace type other than none or Adam7 ends the program.
   switch (png_get_interlace_type(state->reader, state->info))
   {
   case PNG_INTERLACE_NONE:
      passes = 1;
      break;
   case PNG_INTERLACE_ADAM7:
      passes = PNG_INTERLACE_ADAM7_PASSES;
      break;
   default:
      std::fprintf(stderr, "%s(%s): invalid interlace type\n", state->png_path, state->test_label);
      png_destroy_read_struct(&state->reader, &state->info, &state->end_info);
      std::exit(1);
   }

   // Image data kept as an unknown chunk has been consumed by png_read_info;
   // decoding the rows would then read past it.
   const chunk_entry *idat = find_chunk_by_name("IDAT");
   if (idat->keep_setting == PNG_HANDLE_CHUNK_AS_DEFAULT)
      read_all_rows(state, passes);

   png_read_end(state->reader, state->end_info);
   // Done after png_read_end, when both info structures hold every saved chunk.
   check_saved_chunk_data(state, file, start, callback);

   flags[KNOWN_BEFORE] = known_flags(state, state->info);
   flags[UNKNOWN_BEFORE] = unknown_flags(state, state->info);
   // IDAT's bit follows its keep setting. It counts as known when the image data was decoded, and
   // as unknown before IDAT when it was kept as a chunk.
   if (idat->keep_setting == PNG_HANDLE_CHUNK_AS_DEFAULT)
      flags[KNOWN_BEFORE] |= PNG_INFO_IDAT;
   else
      flags[UNKNOWN_BEFORE] |= PNG_INFO_IDAT;
   flags[KNOWN_AFTER] = known_flags(state, state->end_info);
   flags[UNKNOWN_AFTER] = unknown_flags(state, state->end_info);

   // Destroying sets all three pointers to null. Any pointer left non-null exits the program.
   png_destroy_read_struct(&state->reader, &state->info, &state->end_info);
   if (state->reader != nullptr || state->info != nullptr || state->end_info != nullptr)
   {
      std::fprintf(stderr, "%s(%s): png_destroy_read_struct error\n", state->png_path,
                   state->test_label);
      std::exit(1);
   }

   // For example, "default=save" returns PNG_HANDLE_CHUNK_ALWAYS (3), which oddchunk_main demands
   // of the reference read.
   return state->default_keep;
}

void report_flags(run_state *state, png_uint_32 flags, const char *message)
{
   // Walks the bits from low to high and clears each one found, so the loop ends after the highest
   // set bit. A bit with no table entry exits with status 4.
   for (png_uint_32 bit = 1; flags != 0; bit <<= 1)
   {
      if ((flags & bit) == 0)
         continue;
      flags &= ~bit;

      const chunk_entry *entry = find_chunk_by_flag(bit);
      if (entry == nullptr)
      {
         std::fprintf(stderr, "oddchunk: internal error\n");
         std::exit(4);
      }
      std::fprintf(stderr, "%s(%s): chunk %s: %s\n", state->png_path, state->test_label,
                   entry->chunk_name, message);
      ++state->errors;
   }
}

// The finding for one chunk, or null when it was handled as `keep` demands.
static const char *check_unknown_chunk(const chunk_entry *entry, int keep, bool known, bool unknown)
{
   // For chunks libpng does not know, being processed is always a finding. Under if-safe an
   // ancillary chunk must be saved and a critical one must not. The default branch treats save,
   // and any other value, as "must be saved".
   if (known)
      return "chunk processed";

   switch (keep)
   {
   case PNG_HANDLE_CHUNK_AS_DEFAULT:
      return unknown ? "DEFAULT: unknown chunk saved" : nullptr;
   case PNG_HANDLE_CHUNK_NEVER:
      return unknown ? "DISCARD: unknown chunk saved" : nullptr;
   case PNG_HANDLE_CHUNK_IF_SAFE:
      if (!is_critical(entry->chunk_name))
         return unknown ? nullptr : "IF-SAFE: unknown ancillary chunk lost";
      return unknown ? "IF-SAFE: unknown critical chunk saved" : nullptr;
   default:
      return unknown ? nullptr : "SAVE: unknown chunk lost";
   }
}

static const char *check_known_chunk(const chunk_entry *entry, int keep, bool known, bool unknown)
{
   // For chunks libpng knows, processing is right only under the default keep, and under the
   // default keep it is required. Other keeps follow the same saving rules as unknown chunks.
   if (known)
      return keep != PNG_HANDLE_CHUNK_AS_DEFAULT ? "!DEFAULT: known chunk processed" : nullptr;

   switch (keep)
   {
   case PNG_HANDLE_CHUNK_AS_DEFAULT:
      return "DEFAULT: known chunk not processed";
   case PNG_HANDLE_CHUNK_NEVER:
      return unknown ? "DISCARD: known chunk saved" : nullptr;
   case PNG_HANDLE_CHUNK_IF_SAFE:
      if (!is_critical(entry->chunk_name))
         return unknown ? nullptr : "IF-SAFE: known ancillary chunk lost";
      return unknown ? "IF-SAFE: known critical chunk saved" : nullptr;
   default:
      return unknown ? nullptr : "SAVE: known chunk lost";
   }
}

// Judges every chunk the reference saw at this position, one finding at most per chunk. Known
// chunks keep their own setting even at default, while unknown chunks left at default take the
// run's keep.
void verify_handling(run_state *state, int callback, int keep, png_uint_32 chunks,
                     png_uint_32 known, png_uint_32 unknown, const char *position)
{
   for (png_uint_32 bit = 1; chunks != 0; bit <<= 1)
   {
      if ((chunks & bit) == 0)
         continue;
      chunks &= ~bit;

      const chunk_entry *entry = find_chunk_by_flag(bit);
      if (entry == nullptr)
      {
         std::fprintf(stderr, "oddchunk: internal error\n");
         std::exit(4);
      }

      int chunk_keep = entry->keep_setting;
      const char *type;
      const char *finding;
      if (entry->unknown_to_lib)
      {
         type = "UNKNOWN (specified)";
         if (chunk_keep == PNG_HANDLE_CHUNK_AS_DEFAULT)
         {
            type = "UNKNOWN (default)";
            // For example, vpAg left unset under default=discard is judged as discard.
            chunk_keep = keep;
         }
         finding = check_unknown_chunk(entry, chunk_keep, (known & bit) != 0, (unknown & bit) != 0);
      }
      else
      {
         type = "KNOWN";
         finding = check_known_chunk(entry, chunk_keep, (known & bit) != 0, (unknown & bit) != 0);
      }

      if (finding != nullptr)
      {
         ++state->errors;
         std::fprintf(stderr, "%s(%s%s): %s %s %s: %s\n", state->png_path, state->test_label,
                      callback ? ",callback" : "", type, entry->chunk_name, position, finding);
      }
   }
}

// default_flags come from the reference read and option_flags from the tested read. Each set holds
// one bit per chunk type, so repeated chunks count once.
void compare_flags(run_state *state, const png_uint_32 default_flags[FLAG_SET_SIZE],
                   const png_uint_32 option_flags[FLAG_SET_SIZE], int keep, int callback)
{
   png_uint_32 d[FLAG_SET_SIZE];
   const png_uint_32 *o = option_flags;
   std::memcpy(d, default_flags, sizeof d);

   // Kept image data beyond the first IDAT chunk lands in the end info.
   if (find_chunk_by_name("IDAT")->keep_setting != PNG_HANDLE_CHUNK_AS_DEFAULT &&
       (o[UNKNOWN_AFTER] & PNG_INFO_IDAT) != 0)
      d[KNOWN_AFTER] |= PNG_INFO_IDAT;

   // A chunk that is both known and unknown within one read is inconsistent. This is checked for
   // each read, with before and after IDAT merged.
   report_flags(state, (d[KNOWN_BEFORE] | d[KNOWN_AFTER]) & (d[UNKNOWN_BEFORE] | d[UNKNOWN_AFTER]),
                "chunk handled inconsistently in count tests");
   report_flags(state, (o[KNOWN_BEFORE] | o[KNOWN_AFTER]) & (o[UNKNOWN_BEFORE] | o[UNKNOWN_AFTER]),
                "chunk handled inconsistently in option tests");
   // A chunk processed in the tested read but not in the reference is new. An unknown chunk is new
   // only if the reference had it in neither form.
   report_flags(state, o[KNOWN_BEFORE] & ~d[KNOWN_BEFORE], "new known chunk before IDAT");
   report_flags(state, o[UNKNOWN_BEFORE] & ~d[KNOWN_BEFORE] & ~d[UNKNOWN_BEFORE],
                "new unknown chunk before IDAT");
   report_flags(state, o[KNOWN_AFTER] & ~d[KNOWN_AFTER], "new known chunk after IDAT");
   report_flags(state, o[UNKNOWN_AFTER] & ~d[KNOWN_AFTER] & ~d[UNKNOWN_AFTER],
                "new unknown chunk after IDAT");

   // Only chunks the reference saw are judged, separately before and after IDAT.
   verify_handling(state, callback, keep, d[KNOWN_BEFORE] | d[UNKNOWN_BEFORE], o[KNOWN_BEFORE],
                   o[UNKNOWN_BEFORE], "before IDAT");
   verify_handling(state, callback, keep, d[KNOWN_AFTER] | d[UNKNOWN_AFTER], o[KNOWN_AFTER],
                   o[UNKNOWN_AFTER], "after IDAT");
}

void compare_with_defaults(std::FILE *file, int argc, const char *const *args,
                           const png_uint_32 default_flags[FLAG_SET_SIZE], run_state *state,
                           int callback)
{
   png_uint_32 option_flags[FLAG_SET_SIZE] = {0, 0, 0, 0};

   // Rewinds the file and resets every table entry to default, so an earlier read's arguments
   // cannot carry into this one.
   std::rewind(file);
   for (chunk_entry &entry : chunk_table)
      entry.keep_setting = PNG_HANDLE_CHUNK_AS_DEFAULT;

   const int keep = read_with_options(file, argc, args, option_flags, state, callback);
   compare_flags(state, default_flags, option_flags, keep, callback);
}

void run_named_test(std::FILE *file, const builtin_test *test,
                    const png_uint_32 default_flags[FLAG_SET_SIZE], run_state *state)
{
   // Nothing in this frame or in the frames below it up to libpng may need a
   // destructor: leave_test() jumps back here over them.
   if (setjmp(state->jump) == 0)
   {
      // After a jump back, setjmp returns 1 and the rest of the test, including the callback read,
      // is skipped. The error has already been counted.
      state->test_label = test->name;
      compare_with_defaults(file, test->count, test->args, default_flags, state, 0);
      compare_with_defaults(file, test->count, test->args, default_flags, state, 1);
   }
   // Restored on both paths, so a later libpng error exits instead of jumping into a finished
   // frame.
   state->test_label = INITIALIZATION;
}

// The help text: usage, options and exit statuses.
static const char help_text[] =
   "Usage:\n"
   " oddchunk [--strict] [--touch FILE] "
   "--default|{(CHNK|default|all)=(default|discard|if-safe|save)} testfile.png\n"
   "Check libpng's handling of known and unknown chunks under every keep setting\n"
   "(with libpng's own saving and with a user chunk callback), reading\n"
   "testfile.png once per setting.\n"
   "\n"
   "Options:\n"
   "  --strict         libpng warnings count as errors\n"
   "  --default        run the built-in list of tests\n"
   "  --touch FILE     on success write \"PNG unknown tests succeeded\" to FILE\n"
   "  -h, --help       print this help and exit\n"
   "  --version        print the version and exit\n"
   "Chunk arguments (keep is default, discard, if-safe or save):\n"
   "  CHNK=keep        how to keep the chunk type CHNK (four letters)\n"
   "  default=keep     how to keep every unknown chunk\n"
   "  all=keep         how to keep every chunk\n"
   "\n"
   "Exit status:\n"
   "  0   every check passed\n"
   "  1   errors were counted (also warnings with --strict), or libpng failed\n"
   "      outside a test\n"
   "  4   an internal flag lookup failed\n"
   "  99  a bad command line, an unreadable test file, a failed reference read,\n"
   "      or the touch file could not be written\n";

[[noreturn]] static void usage(const char *prog_name, const char *reason)
{
   // Prints the reason and a short usage line, then exits with status 99.
   std::fprintf(stderr,
                "oddchunk: %s: usage:\n %s [--strict] "
                "--default|{(CHNK|default|all)=(default|discard|if-safe|save)} testfile.png\n",
                reason, prog_name);
   std::exit(99);
}

int oddchunk_main(int argc, char **argv)
{
   run_state state;
   int strict = 0;
   int use_defaults = 0;
   const char *touch = nullptr;

   // png_path holds the program name until the test file is known.
   run_state_init(&state, argv[0]);

   int arg = 1;
   for (; arg < argc; ++arg)
   {
      // Called on every argument. For help or version it answers and exits, and for other
      // arguments parsing goes on.
      answer_help_or_version(argv[arg], "oddchunk", help_text, true);
      if (std::strcmp(argv[arg], "--strict") == 0)
         strict = 1;
      else if (std::strcmp(argv[arg], "--default") == 0)
         use_defaults = 1;
      else if (std::strcmp(argv[arg], "--touch") == 0)
      {
         if (arg + 1 >= argc)
            usage(state.prog_name, "--touch: missing file name");
         touch = argv[++arg];
      }
      else
         break;
   }

   // Options stop at the first argument they do not recognize. The rest are chunk arguments, and
   // the test file is always the last argument. For example, "oddchunk --strict vpAg=save a.png"
   // leaves arg 2, remaining 2 and one chunk argument.
   const int remaining = argc - arg;
   if (remaining < 1)
      usage(state.prog_name, "missing test file");
   // --default takes only the test file, with no chunk arguments.
   if (use_defaults && remaining > 1)
      usage(state.prog_name, "extra arguments");

   state.png_path = argv[argc - 1];
   const char *const *chunk_args = argv + arg;
   const int chunk_count = remaining - 1;

   std::FILE *file = std::fopen(state.png_path, "rb");
   if (file == nullptr)
   {
      std::perror(state.png_path);
      return 99;
   }

   png_uint_32 default_flags[FLAG_SET_SIZE] = {0, 0, 0, 0};
   // The reference read saves every unknown chunk, which shows where each chunk of the file lands.
   // Any returned keep other than save means the argument was not applied.
   static const char *const reference_args[] = {"default=save"};
   if (read_with_options(file, 1, reference_args, default_flags, &state, 0) !=
       PNG_HANDLE_CHUNK_ALWAYS)
   {
      std::fprintf(stderr, "%s: %s: internal error\n", state.prog_name, state.png_path);
      std::fclose(file);
      return 99;
   }

   // Command-line arguments run outside run_named_test, where no jump point exists, so a libpng
   // error ends the program with status 1.
   if (!use_defaults)
   {
      state.test_label = COMMAND_LINE;
      compare_with_defaults(file, chunk_count, chunk_args, default_flags, &state, 0);
      compare_with_defaults(file, chunk_count, chunk_args, default_flags, &state, 1);
      state.test_label = INITIALIZATION;
   }
   else
   {
      for (const builtin_test &test : builtin_tests)
      {
         // A test passes when it adds nothing to the error total. Under --strict that total
         // includes warnings.
         const int before = error_total(&state, strict);
         run_named_test(file, &test, default_flags, &state);
         std::printf("%s: %s %s\n", error_total(&state, strict) == before ? "PASS" : "FAIL",
                     state.prog_name, test.name);
      }
   }

   std::fclose(file);

   // Any error returns here before the touch file is written.
   if (error_total(&state, strict) != 0)
      return 1;

   if (touch != nullptr)
   {
      // The message is written only after every check passed. A failure to open or commit the file
      // exits with status 99.
      output_file out;
      if (output_open(&out, touch, 0) != 0)
      {
         std::fprintf(stderr, "%s: open failed\n", touch);
         return 99;
      }
      std::fputs("PNG unknown tests succeeded\n", out.stream);
      if (output_commit(&out) != 0)
      {
         std::fprintf(stderr, "%s: write failed\n", touch);
         return 99;
      }
   }
   return 0;
}
