// Calls oddchunk's functions directly: the handling checks given observed flag
// sets that break each rule (a chunk kept that should be dropped, dropped that
// should be kept, dropped by the callback when libpng should have processed
// it), the flag readers on libpng info structures, the user chunk callback's
// decisions, the keep arguments' effect on the chunk table, and a built-in test
// that hits an error and returns through the jump point.
//
// Run: cd build && ctest -R Oddchunk

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "files.h"
#include "oddchunk.h"
#include "oddchunk_fixtures.h"
#include "png_damage.h"

namespace {

// Expected reports start with the path and an open label, "test.png(unit"; each test's finding
// text then closes it with "):" or ",callback):". So init_state must install exactly these two
// values for message() to match.
const char FILE_NAME[] = "test.png";
const char LABEL[] = "unit";

// chunk_table is global and shared by every test. Each test zeroes all keep settings before it
// sets its own, and most zero them again at the end, so that no setting leaks into the next case.
void reset_table()
{
   for (chunk_entry &entry : chunk_table)
      entry.keep_setting = 0;
}

// Every name passed here must be in chunk_table. ASSERT_NE only returns from this helper, so after
// a failed lookup the calling test still runs, with the keep setting left unchanged.
void set_keep(const char *name, int keep)
{
   chunk_entry *entry = find_chunk_by_name(name);
   ASSERT_NE(entry, nullptr) << name;
   entry->keep_setting = keep;
}

// Dereferences without a check, so it may only be called with a name the table holds, such as
// IDAT, PLTE, tRNS or sTER.
int keep_of(const char *name) { return find_chunk_by_name(name)->keep_setting; }

void init_state(run_state *state)
{
   // Starts from the program's initial state; only the two fields that message() builds into the
   // expected text are overridden.
   run_state_init(state, "oddchunk");
   state->png_path = FILE_NAME;
   state->test_label = LABEL;
}

// For reads outside run_named_test(): no jump point is set, so a libpng error
// must end the process (status 1) rather than jump.
void init_read_state(run_state *state)
{
   init_state(state);
   // ErrorOutsideANamedTestExits uses both this label and "initialization", and both must end the
   // process with status 1.
   state->test_label = "command line";
}

std::string message(const std::string &text)
{
   // Example: message("): chunk gAMA: lost") gives "test.png(unit): chunk gAMA: lost\n". The
   // closing parenthesis comes from the text, so a callback read can put ",callback" in front of
   // it.
   return std::string(FILE_NAME) + "(" + LABEL + text + "\n";
}

} // namespace

TEST(OddchunkCheck, VerifyHandlingReportsEveryBrokenRule)
{
   // A case holds one chunk's keep settings and whether its bit appeared among the chunks libpng
   // processed (known) or saved (unknown), each case drawn from the rows below.
   struct verify_case
   {
      const char *chunk;
      int keep_setting; // table keep value
      // Used only when keep_setting is 0. The report says "(default)" then, and otherwise
      // "(specified)" with the table keep: sTER with keep 1 and k 3 is judged as DISCARD.
      int default_keep; // k
      // True means the chunk's bit is passed in the known or unknown set; a chunk in neither set
      // was dropped.
      bool known, unknown;
      const char *finding; // empty: handled as demanded
   };
   // Rules read off the rows. An unknown chunk must not be processed; it must be saved only under
   // if-safe (when ancillary) or save. A known chunk must be processed only with keep 0, whatever
   // k is. Under if-safe an ancillary chunk must be saved, but a critical one (PLTE) must not.
   const std::vector<verify_case> cases = {
      // Chunks libpng has no handler for.
      {"sTER", 3, 0, true, false, "): UNKNOWN (specified) sTER before IDAT: chunk processed"},
      {"sTER", 0, 0, false, true,
       "): UNKNOWN (default) sTER before IDAT: DEFAULT: unknown chunk saved"},
      {"sTER", 0, 1, false, true,
       "): UNKNOWN (default) sTER before IDAT: DISCARD: unknown chunk saved"},
      {"sTER", 1, 3, false, true,
       "): UNKNOWN (specified) sTER before IDAT: DISCARD: unknown chunk saved"},
      {"vpAg", 2, 0, false, false,
       "): UNKNOWN (specified) vpAg before IDAT: IF-SAFE: unknown ancillary chunk lost"},
      {"vpAg", 0, 3, false, false,
       "): UNKNOWN (default) vpAg before IDAT: SAVE: unknown chunk lost"},
      {"vpAg", 3, 1, false, false,
       "): UNKNOWN (specified) vpAg before IDAT: SAVE: unknown chunk lost"},
      {"sTER", 3, 0, false, true, ""},
      {"sTER", 1, 0, false, false, ""},
      {"sTER", 0, 2, false, true, ""},
      {"vpAg", 0, 0, false, false, ""},
      // Chunks libpng processes itself.
      {"bKGD", 3, 0, true, false, "): KNOWN bKGD before IDAT: !DEFAULT: known chunk processed"},
      {"bKGD", 1, 0, true, false, "): KNOWN bKGD before IDAT: !DEFAULT: known chunk processed"},
      {"bKGD", 0, 0, false, false, "): KNOWN bKGD before IDAT: DEFAULT: known chunk not processed"},
      {"bKGD", 0, 3, false, true, "): KNOWN bKGD before IDAT: DEFAULT: known chunk not processed"},
      {"tEXt", 1, 0, false, true, "): KNOWN tEXt before IDAT: DISCARD: known chunk saved"},
      {"gAMA", 2, 0, false, false,
       "): KNOWN gAMA before IDAT: IF-SAFE: known ancillary chunk lost"},
      {"PLTE", 2, 0, false, true, "): KNOWN PLTE before IDAT: IF-SAFE: known critical chunk saved"},
      {"iCCP", 3, 1, false, false, "): KNOWN iCCP before IDAT: SAVE: known chunk lost"},
      {"bKGD", 0, 1, true, false, ""},
      {"bKGD", 1, 0, false, false, ""},
      {"gAMA", 2, 0, false, true, ""},
      {"PLTE", 2, 0, false, false, ""},
      {"iCCP", 3, 0, false, true, ""},
   };
   for (const verify_case &c : cases)
   {
      // Names the case in any failure, since many rows share a chunk name.
      SCOPED_TRACE(std::string(c.chunk) + " keep " + std::to_string(c.keep_setting) + " k " +
                   std::to_string(c.default_keep) + (c.known ? " known" : "") +
                   (c.unknown ? " unknown" : ""));
      reset_table();
      set_keep(c.chunk, c.keep_setting);
      // The chunk's own flag bit is the only chunk checked. It stands for the observed known or
      // unknown set only when the case's flags say so.
      const png_uint_32 bit = find_chunk_by_name(c.chunk)->flag_bit;
      run_state state;
      init_state(&state);

      capture_stderr();
      // The second argument 0 gives a plain read: findings end the label with "):" and not
      // ",callback):".
      verify_handling(&state, 0, c.default_keep, bit, c.known ? bit : 0, c.unknown ? bit : 0,
                      "before IDAT");
      const std::string err = captured_stderr();
      // A broken rule yields exactly one report line and one counted error; a rule kept yields
      // neither.
      if (*c.finding)
      {
         EXPECT_EQ(err, message(c.finding));
         EXPECT_EQ(state.errors, 1);
      }
      else
      {
         EXPECT_EQ(err, "");
         EXPECT_EQ(state.errors, 0);
      }
   }
   reset_table();
}

TEST(OddchunkCheck, VerifyHandlingNamesTheCallbackAndKeepsBitOrder)
{
   // gAMA (0x1) is checked before bKGD (0x20) and tEXt (0x10000000); only the
   // chunks in the first set are checked at all.
   reset_table();
   set_keep("bKGD", 1);
   set_keep("tEXt", 3);
   run_state state;
   init_state(&state);
   // chunks limits what is checked. hIST in the known set and sBIT in the unknown set below are
   // outside it, so they produce no report.
   const png_uint_32 chunks = PNG_INFO_gAMA | PNG_INFO_bKGD | FLAG_tEXt;

   capture_stderr();
   // Trace: gAMA has keep 0 and is not known, so it was not processed. bKGD has keep 1 (discard)
   // and is unknown, so it was saved. tEXt has keep 3 and is in neither set, so it was lost. The 1
   // in the second argument adds ",callback" to each line.
   verify_handling(&state, 1, 0, chunks, PNG_INFO_hIST, PNG_INFO_bKGD | PNG_INFO_sBIT,
                   "after IDAT");
   EXPECT_EQ(captured_stderr(),
             message(",callback): KNOWN gAMA after IDAT: DEFAULT: known chunk not processed") +
                message(",callback): KNOWN bKGD after IDAT: DISCARD: known chunk saved") +
                message(",callback): KNOWN tEXt after IDAT: SAVE: known chunk lost"));
   // One error per chunk report.
   EXPECT_EQ(state.errors, 3);
   reset_table();
}

TEST(OddchunkCheck, CompareFlagsReportsNewAndInconsistentChunks)
{
   // The four sets are indexed as the findings show: known before IDAT, unknown before, known
   // after, unknown after. The reference read is d; the read under test is o.
   const png_uint_32 reference[FLAG_SET_SIZE] = {PNG_INFO_IDAT | PNG_INFO_gAMA | PNG_INFO_bKGD,
                                                 FLAG_sTER, PNG_INFO_tIME, FLAG_vpAg};

   struct compare_case
   {
      const char *what;
      png_uint_32 d[FLAG_SET_SIZE];
      png_uint_32 o[FLAG_SET_SIZE];
      std::vector<std::string> findings;
   };
   // A short alias so each case's rows can copy the reference sets.
   const png_uint_32 *r = reference;
   // "as the reference" passes although o lacks sTER and vpAg: with keep 0, dropping unknown
   // chunks is what is demanded. A chunk in the same read's known and unknown sets is
   // "inconsistent"; an o chunk absent from d's sets is "new".
   const std::vector<compare_case> cases = {
      {"as the reference", {r[0], r[1], r[2], r[3]}, {r[0], 0, r[2], 0}, {}},
      {"reference both known and unknown",
       {r[0], r[1] | PNG_INFO_gAMA, r[2], r[3]},
       {r[0], 0, r[2], 0},
       {"): chunk gAMA: chunk handled inconsistently in count tests"}},
      {"option read both known and unknown",
       {r[0], r[1], r[2], r[3]},
       {r[0], 0, r[2], PNG_INFO_bKGD},
       {"): chunk bKGD: chunk handled inconsistently in option tests",
        "): chunk bKGD: new unknown chunk after IDAT"}},
      {"known chunk the reference did not see",
       {r[0], r[1], r[2], r[3]},
       {r[0] | PNG_INFO_oFFs, 0, r[2], 0},
       {"): chunk oFFs: new known chunk before IDAT"}},
      {"unknown chunk the reference did not see",
       {r[0], r[1], r[2], r[3]},
       {r[0], PNG_INFO_iCCP, r[2], 0},
       {"): chunk iCCP: new unknown chunk before IDAT"}},
      {"known chunk after IDAT the reference did not see",
       {r[0], r[1], r[2], r[3]},
       {r[0], 0, r[2] | FLAG_zTXt, 0},
       {"): chunk zTXt: new known chunk after IDAT"}},
      {"unknown chunk after IDAT the reference did not see",
       {r[0], r[1], r[2], r[3]},
       {r[0], 0, r[2], FLAG_sTER},
       {"): chunk sTER: new unknown chunk after IDAT"}},
      // With the default keep 0 the unknown chunks must be dropped...
      {"unknown chunk kept that should be dropped",
       {r[0], r[1], r[2], r[3]},
       {r[0], FLAG_sTER, r[2], 0},
       {"): UNKNOWN (default) sTER before IDAT: DEFAULT: unknown chunk saved"}},
      // ...and the known ones processed.
      {"known chunk dropped that should be processed",
       {r[0], r[1], r[2], r[3]},
       {r[0] & ~PNG_INFO_gAMA, 0, 0, 0},
       {"): KNOWN gAMA before IDAT: DEFAULT: known chunk not processed",
        "): KNOWN tIME after IDAT: DEFAULT: known chunk not processed"}},
   };
   for (const compare_case &c : cases)
   {
      SCOPED_TRACE(c.what);
      reset_table();
      run_state state;
      init_state(&state);
      capture_stderr();
      // Findings go to stderr in the listed order; each adds one to state.errors, checked below
      // against the number of lines.
      compare_flags(&state, c.d, c.o, 0, 0);
      std::string expected;
      for (const std::string &f : c.findings)
         expected += message(f);
      EXPECT_EQ(captured_stderr(), expected);
      EXPECT_EQ(state.errors, static_cast<int>(c.findings.size()));
   }
}

TEST(OddchunkCheck, CompareFlagsWithTheCallbackDroppingAKnownChunk)
{
   // libpng gives bKGD to the callback although no keep setting asked for it:
   // the callback drops it, so the option read lacks it.
   reset_table();
   run_state state;
   init_state(&state);
   // bKGD is known before IDAT in the reference read and absent from the option read.
   const png_uint_32 d[FLAG_SET_SIZE] = {PNG_INFO_IDAT | PNG_INFO_bKGD, 0, 0, 0};
   const png_uint_32 o[FLAG_SET_SIZE] = {PNG_INFO_IDAT, 0, 0, 0};
   capture_stderr();
   // With the last two arguments both 1 the report carries ",callback", and the missing bKGD is
   // blamed as a known chunk not processed under DEFAULT.
   compare_flags(&state, d, o, 1, 1);
   EXPECT_EQ(captured_stderr(),
             message(",callback): KNOWN bKGD before IDAT: DEFAULT: known chunk not processed"));
   EXPECT_EQ(state.errors, 1);
}

TEST(OddchunkCheck, KeptImageDataAfterTheFirstChunkIsExpected)
{
   // With IDAT kept, later IDAT chunks land among the unknown chunks after the
   // image data; that is expected only when IDAT has a keep setting.
   const png_uint_32 d[FLAG_SET_SIZE] = {PNG_INFO_IDAT, 0, 0, 0};
   // The first IDAT is neither known nor unknown here; IDAT bits sit in the unknown-before and
   // unknown-after sets, as a read that saves IDAT produces.
   const png_uint_32 kept[FLAG_SET_SIZE] = {0, PNG_INFO_IDAT, 0, PNG_INFO_IDAT};
   run_state state;
   init_state(&state);

   reset_table();
   // With IDAT given keep 3 (save) these saved IDATs match the demand and nothing is reported.
   set_keep("IDAT", 3);
   capture_stderr();
   compare_flags(&state, d, kept, 1, 0);
   EXPECT_EQ(captured_stderr(), "");
   EXPECT_EQ(state.errors, 0);

   reset_table();
   // Without a keep setting, IDAT both known and unknown in one read is inconsistent, and its
   // unknown-after bit is new compared with d. state is reused, but its error count was still 0
   // from the first half.
   const png_uint_32 decoded[FLAG_SET_SIZE] = {PNG_INFO_IDAT, 0, 0, PNG_INFO_IDAT};
   capture_stderr();
   compare_flags(&state, d, decoded, 0, 0);
   EXPECT_EQ(captured_stderr(),
             message("): chunk IDAT: chunk handled inconsistently in option tests") +
                message("): chunk IDAT: new unknown chunk after IDAT"));
   EXPECT_EQ(state.errors, 2);
}

TEST(OddchunkCheck, ReportFlagsStopsOnABitWithoutAChunk)
{
   run_state state;
   init_state(&state);
   // Bit 0x80000000 has no chunk. gAMA is reported first, then the process exits with status 4;
   // the regex is anchored, so nothing else may be written.
   EXPECT_EXIT(report_flags(&state, PNG_INFO_gAMA | 0x80000000U, "lost"),
               testing::ExitedWithCode(4),
               "^test.png\\(unit\\): chunk gAMA: lost\noddchunk: "
               "internal error\n$");
}

TEST(OddchunkCheck, UserChunkHandlerDropsWhatShouldNotBeKept)
{
   struct handler_case
   {
      const char *chunk;
      int keep_setting;
      int default_keep;
      // Rows: a chunk outside the table (prVt) is dropped under keep 0 or 1 and left under 2 or 3.
      // A table keep overrides the default (sTER keep 2, default 1, left). bKGD is left only under
      // keep 2 or 3, and its default 3 does not keep it.
      int result; // 1: dropped by the callback, 0: left to libpng
   };
   const std::vector<handler_case> cases = {
      {"prVt", 0, 0, 1}, {"prVt", 0, 1, 1}, {"prVt", 0, 2, 0}, {"prVt", 0, 3, 0}, {"sTER", 0, 3, 0},
      {"sTER", 0, 1, 1}, {"sTER", 2, 1, 0}, {"vpAg", 1, 3, 1}, {"bKGD", 0, 3, 1}, {"bKGD", 3, 0, 0},
      {"bKGD", 2, 0, 0}, {"bKGD", 1, 3, 1}, {"IDAT", 3, 1, 0},
   };
   run_state state;
   init_state(&state);
   // No error handlers are installed; the handler is called directly below, so libpng reads no
   // data.
   png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
   ASSERT_NE(reader, nullptr);
   // Registers state, whose default_keep each case sets, as the callback pointer the handler is
   // given with the reader.
   png_set_read_user_chunk_fn(reader, &state, user_chunk_handler);
   for (const handler_case &c : cases)
   {
      SCOPED_TRACE(std::string(c.chunk) + " keep " + std::to_string(c.keep_setting) + " default " +
                   std::to_string(c.default_keep));
      reset_table();
      // prVt is not in the table, and set_keep would fail its assertion for it.
      if (find_chunk_by_name(c.chunk) != nullptr)
         set_keep(c.chunk, c.keep_setting);
      state.default_keep = c.default_keep;
      png_unknown_chunk chunk{};
      // Copies the four letters and the terminator.
      std::memcpy(chunk.name, c.chunk, 5);
      EXPECT_EQ(user_chunk_handler(reader, &chunk), c.result);
   }
   png_destroy_read_struct(&reader, nullptr, nullptr);
   reset_table();
}

TEST(OddchunkCheck, UnknownFlagsChecksChunksOutsideTheTable)
{
   struct unknown_case
   {
      std::vector<std::string> names;
      int default_keep;
      png_uint_32 flags;
      std::string err;
      int errors;
   };
   // A table chunk (sTER, vpAg, IDAT, iCCP) only adds its flag. A chunk outside the table is
   // judged against default_keep: under keep 0 or 1 any saved one is an error. Under 2 only a
   // critical one (upper-case first letter, CRit) is, and under 3 none is.
   const std::vector<unknown_case> cases = {
      {{"sTER", "vpAg", "IDAT", "iCCP"},
       1,
       FLAG_sTER | FLAG_vpAg | PNG_INFO_IDAT | PNG_INFO_iCCP,
       "",
       0},
      {{"prVt"}, 0, 0, message("): default: prVt: unknown chunk saved"), 1},
      {{"prVt", "sTER", "prVT"},
       1,
       FLAG_sTER,
       message("): discard: prVT: unknown chunk saved") +
          message("): discard: prVt: unknown chunk saved"),
       2},
      {{"prVt", "CRit"}, 2, 0, message("): if-safe: CRit: unknown critical chunk saved"), 1},
      // libpng 1.6 keeps every ancillary chunk under if-safe, unsafe-to-copy
      // ones (fourth letter upper case) too: png.h's rule, not the manual's.
      {{"teST", "prVt"}, 2, 0, "", 0},
      {{"prVt", "CRit"}, 3, 0, "", 0},
   };
   for (const unknown_case &c : cases)
   {
      SCOPED_TRACE(c.err);
      run_state state;
      init_state(&state);
      state.default_keep = c.default_keep;
      state.reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
      ASSERT_NE(state.reader, nullptr);
      state.info = png_create_info_struct(state.reader);
      ASSERT_NE(state.info, nullptr);

      std::vector<png_unknown_chunk> chunks(c.names.size());
      // Every chunk shares this one-byte buffer; only names and the location matter to
      // unknown_flags.
      png_byte data[1] = {0};
      for (std::size_t i = 0; i < chunks.size(); ++i)
      {
         std::memcpy(chunks[i].name, c.names[i].c_str(), 5);
         chunks[i].data = data;
         chunks[i].size = 1;
         chunks[i].location = PNG_HAVE_IHDR;
      }
      png_set_unknown_chunks(state.reader, state.info, chunks.data(),
                             static_cast<int>(chunks.size()));

      capture_stderr();
      EXPECT_EQ(unknown_flags(&state, state.info), c.flags);
      EXPECT_EQ(captured_stderr(), c.err);
      EXPECT_EQ(state.errors, c.errors);
      png_destroy_read_struct(&state.reader, &state.info, nullptr);
   }
}

TEST(OddchunkCheck, KnownFlagsAddsTextChunksByCompression)
{
   run_state state;
   init_state(&state);
   state.reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
   ASSERT_NE(state.reader, nullptr);
   state.info = png_create_info_struct(state.reader);
   ASSERT_NE(state.info, nullptr);

   // A fresh info structure holds no chunks, so no flags.
   EXPECT_EQ(known_flags(&state, state.info), 0u);

   png_set_gAMA_fixed(state.reader, state.info, 45455);
   png_color_16 background{};
   png_set_bKGD(state.reader, state.info, &background);
   char key[] = "key", text[] = "text", lang[] = "en";
   png_text texts[2]{};
   texts[0].compression = PNG_TEXT_COMPRESSION_NONE;
   texts[0].key = key;
   texts[0].text = text;
   texts[1].compression = PNG_ITXT_COMPRESSION_zTXt;
   texts[1].key = key;
   texts[1].text = text;
   texts[1].lang = lang;
   // With compression NONE the first text counts as tEXt; the second, with an iTXt compression
   // value, counts as iTXt.
   png_set_text(state.reader, state.info, texts, 2);
   EXPECT_EQ(known_flags(&state, state.info),
             PNG_INFO_gAMA | PNG_INFO_bKGD | FLAG_tEXt | FLAG_iTXt);

   texts[0].compression = PNG_TEXT_COMPRESSION_zTXt;
   texts[1].compression = PNG_ITXT_COMPRESSION_NONE;
   // The expected flags keep tEXt and iTXt and add zTXt. The first call's texts still count, so
   // this call adds to them, and the zTXt compression now on texts[0] brings FLAG_zTXt.
   png_set_text(state.reader, state.info, texts, 2);
   EXPECT_EQ(known_flags(&state, state.info),
             PNG_INFO_gAMA | PNG_INFO_bKGD | FLAG_tEXt | FLAG_iTXt | FLAG_zTXt);
   EXPECT_EQ(state.errors, 0);
   png_destroy_read_struct(&state.reader, &state.info, nullptr);
}

TEST(OddchunkRead, ReferenceReadRecordsEveryChunkByPosition)
{
   std::FILE *file = stream_of(palette_fixture());
   ASSERT_NE(file, nullptr);
   run_state state;
   init_read_state(&state);
   reset_table();

   png_uint_32 flags[FLAG_SET_SIZE] = {};
   const char *const args[] = {"default=save"};
   capture_stderr();
   // With "default=save" the call returns PNG_HANDLE_CHUNK_ALWAYS, the value parse_keep gives
   // "save".
   EXPECT_EQ(read_with_options(file, 1, args, flags, &state, 0), PNG_HANDLE_CHUNK_ALWAYS);
   EXPECT_EQ(captured_stderr(), "");
   std::fclose(file);

   // "prVt", "prVT", "afTr" and "afTR" are outside the table: saved under
   // "default=save" they are accepted and leave no flag.
   EXPECT_EQ(flags[KNOWN_BEFORE], PNG_INFO_IDAT | PNG_INFO_PLTE | PNG_INFO_tRNS | PNG_INFO_gAMA |
                                     PNG_INFO_iCCP | PNG_INFO_sBIT | PNG_INFO_cHRM | PNG_INFO_bKGD |
                                     PNG_INFO_eXIf | PNG_INFO_hIST | PNG_INFO_oFFs | PNG_INFO_pCAL |
                                     PNG_INFO_sCAL | PNG_INFO_pHYs | PNG_INFO_sPLT | FLAG_tEXt |
                                     FLAG_zTXt | FLAG_iTXt);
   // Only the table's sTER and vpAg are flagged as unknown; eXIf and tEXt also appear after IDAT
   // as known chunks.
   EXPECT_EQ(flags[UNKNOWN_BEFORE], FLAG_sTER | FLAG_vpAg);
   EXPECT_EQ(flags[KNOWN_AFTER], PNG_INFO_eXIf | FLAG_tEXt | PNG_INFO_tIME);
   EXPECT_EQ(flags[UNKNOWN_AFTER], 0u);
   EXPECT_EQ(state.errors, 0);
   EXPECT_EQ(state.warnings, 0);
   // The read leaves no libpng structures behind: all three pointers are null on return.
   EXPECT_EQ(state.reader, nullptr);
   EXPECT_EQ(state.info, nullptr);
   EXPECT_EQ(state.end_info, nullptr);
}

// The unknown chunks libpng saved must hold the file's bytes: a saved chunk
// with one byte changed (the saved_chunk_fault seam) is reported by name,
// before and after the image data.
TEST(OddchunkRead, SavedChunkDataMustEqualTheFile)
{
   std::FILE *file = stream_of(palette_fixture());
   ASSERT_NE(file, nullptr);
   run_state state;
   init_read_state(&state);
   state.test_label = "save";

   for (int faulty = 0; faulty < 2; ++faulty)
   {
      SCOPED_TRACE(faulty);
      // The same stream is read twice, so each pass starts from its beginning.
      std::rewind(file);
      reset_table();
      // Errors are counted per pass, so the count can be compared with 0 or 2.
      state.errors = 0;
      state.saved_chunk_fault = nullptr;
      if (faulty)
         state.saved_chunk_fault = [](png_unknown_chunkp chunks, int) { chunks[0].data[0] ^= 1; };
      png_uint_32 flags[FLAG_SET_SIZE] = {};
      const char *const args[] = {"default=save"};
      capture_stderr();
      read_with_options(file, 1, args, flags, &state, faulty);
      const std::string err = captured_stderr();
      // The fault changes the first chunk saved before the image data (sTER)
      // and the first saved after it (afTr).
      EXPECT_EQ(state.errors, 2 * faulty);
      const std::string p = state.png_path;
      EXPECT_EQ(err, faulty
                        ? p + "(save,callback): chunk sTER: saved data differs from the file\n" +
                             p + "(save,callback): chunk afTr: saved data differs from the file\n"
                        : "");
   }
   std::fclose(file);
}

TEST(OddchunkRead, KeptImageDataIsNotDecoded)
{
   // Interlaced image: read pass by pass when decoded; with "IDAT=save" the
   // single IDAT is stored as an unknown chunk before the image data instead.
   std::FILE *file = stream_of(rgb_fixture(1));
   ASSERT_NE(file, nullptr);
   run_state state;
   init_read_state(&state);

   for (int kept = 0; kept < 2; ++kept)
   {
      SCOPED_TRACE(kept);
      std::rewind(file);
      reset_table();
      png_uint_32 flags[FLAG_SET_SIZE] = {};
      const char *const args[] = {"default=discard", "IDAT=save"};
      capture_stderr();
      // The first pass gives only "default=discard"; the second also passes "IDAT=save". Both
      // return 1, the discard value.
      EXPECT_EQ(read_with_options(file, kept ? 2 : 1, args, flags, &state, kept), 1);
      EXPECT_EQ(captured_stderr(), "");
      const png_uint_32 idat = PNG_INFO_IDAT;
      // Saving IDAT moves its bit out of the known-before set into the unknown-before set; eXIf
      // after the image is still processed.
      EXPECT_EQ(flags[KNOWN_BEFORE] & idat, kept ? 0u : idat);
      EXPECT_EQ(flags[UNKNOWN_BEFORE], kept ? idat : 0u);
      EXPECT_EQ(flags[KNOWN_AFTER], PNG_INFO_eXIf);
      EXPECT_EQ(flags[UNKNOWN_AFTER], 0u);
   }
   EXPECT_EQ(state.errors, 0);
   std::fclose(file);
   reset_table();
}

TEST(OddchunkRead, AllLeavesImageDataPaletteTransparencyAndVpAg)
{
   std::FILE *file = stream_of(plain_fixture());
   ASSERT_NE(file, nullptr);
   run_state state;
   init_read_state(&state);
   reset_table();

   // Later arguments override earlier ones: bKGD ends as discard, iCCP as save.
   png_uint_32 flags[FLAG_SET_SIZE] = {};
   const char *const args[] = {"bKGD=save", "vpAg=if-safe", "all=discard", "iCCP=save"};
   // Arguments apply in order: all=discard overrides the earlier bKGD=save, and iCCP=save after it
   // wins.
   EXPECT_EQ(read_with_options(file, 4, args, flags, &state, 0), PNG_HANDLE_CHUNK_NEVER);
   std::fclose(file);

   for (const chunk_entry &entry : chunk_table)
   {
      SCOPED_TRACE(entry.chunk_name);
      // Table entries marked in_all become discard; the rest stay AS_DEFAULT unless named. vpAg is
      // not marked, so its earlier if-safe survives all=discard.
      int expected = entry.in_all ? PNG_HANDLE_CHUNK_NEVER : PNG_HANDLE_CHUNK_AS_DEFAULT;
      if (std::strcmp(entry.chunk_name, "iCCP") == 0)
         expected = PNG_HANDLE_CHUNK_ALWAYS;
      if (std::strcmp(entry.chunk_name, "vpAg") == 0)
         expected = PNG_HANDLE_CHUNK_IF_SAFE;
      EXPECT_EQ(entry.keep_setting, expected);
   }
   // Image data, palette and transparency keep no setting after "all".
   for (const char *untouched : {"IDAT", "PLTE", "tRNS"})
      EXPECT_EQ(keep_of(untouched), 0) << untouched;
   EXPECT_EQ(keep_of("sTER"), PNG_HANDLE_CHUNK_NEVER);
   // Under these settings only IDAT is left in the known-before set.
   EXPECT_EQ(flags[KNOWN_BEFORE], PNG_INFO_IDAT);
   reset_table();
}

TEST(OddchunkRead, NamedTestReturnsThroughTheJumpPoint)
{
   std::FILE *file = stream_of(critical_fixture());
   ASSERT_NE(file, nullptr);
   run_state state;
   init_state(&state);
   state.test_label = "initialization";

   png_uint_32 reference[FLAG_SET_SIZE] = {};
   const char *const save[] = {"default=save"};
   // The reference flags come from a read that saves everything; the named tests below compare
   // against them.
   ASSERT_EQ(read_with_options(file, 1, save, reference, &state, 0), PNG_HANDLE_CHUNK_ALWAYS);

   // "never" is not a keep word, so the second argument is rejected. sTER=save is a valid word,
   // and the rejection is still counted as one error.
   const builtin_test bad_argument = {"bad", 2, {"sTER=save", "bKGD=never"}};
   // Discarding the file's critical chunk makes libpng raise an error; the run jumps back to
   // run_named_test's jump point and not out of the process.
   const builtin_test dropped_critical = {"drop", 1, {"default=discard"}};
   // Arguments name table chunks only, so even a valid keep word for CRit is rejected.
   const builtin_test kept = {"keep", 1, {"CRit=save"}}; // not a table chunk
   const builtin_test save_all = {"save-all", 2, {"default=save", "IDAT=default"}};

   capture_stderr();
   run_named_test(file, &bad_argument, reference, &state);
   // Each failed named test adds exactly one error, and the next test runs.
   EXPECT_EQ(state.errors, 1);
   run_named_test(file, &dropped_critical, reference, &state);
   EXPECT_EQ(state.errors, 2);
   run_named_test(file, &kept, reference, &state);
   EXPECT_EQ(state.errors, 3);
   // The list goes on: a setting libpng honours passes without the callback;
   // with it the critical chunk is only kept if safe, which fails.
   run_named_test(file, &save_all, reference, &state);
   EXPECT_EQ(state.errors, 4);
   EXPECT_EQ(captured_stderr(),
             "test.png(bad): bKGD=never: unrecognized chunk option\n"
             "test.png(drop): libpng error: CRit: unhandled critical chunk\n"
             "test.png(keep): CRit=save: unrecognized chunk argument\n"
             "test.png(save-all): libpng error: CRit: unhandled critical chunk\n");
   // After every named test, including those ended by a libpng error, the label returns to its
   // previous value and all reader structures are freed.
   EXPECT_STREQ(state.test_label, "initialization");
   EXPECT_EQ(state.reader, nullptr);
   EXPECT_EQ(state.info, nullptr);
   EXPECT_EQ(state.end_info, nullptr);
   std::fclose(file);
   reset_table();
}

TEST(OddchunkRead, ErrorOutsideANamedTestExits)
{
   for (const char *label : {"initialization", "command line"})
   {
      SCOPED_TRACE(label);
      // Runs in a child process. IDAT=discard leaves the critical IDAT unhandled, and since
      // neither label is inside run_named_test the libpng error exits with status 1.
      EXPECT_EXIT(
         {
            std::FILE *file = stream_of(plain_fixture());
            run_state state;
            init_state(&state);
            state.test_label = label;
            png_uint_32 flags[FLAG_SET_SIZE] = {};
            const char *const args[] = {"IDAT=discard"};
            read_with_options(file, 1, args, flags, &state, 0);
         },
         testing::ExitedWithCode(1),
         std::string("^test.png\\(") + label +
            "\\): libpng error: IDAT: unhandled critical chunk\n$");
   }
}

TEST(OddchunkCheck, KeepWordsAndErrorTotal)
{
   EXPECT_EQ(parse_keep("default"), PNG_HANDLE_CHUNK_AS_DEFAULT);
   EXPECT_EQ(parse_keep("discard"), PNG_HANDLE_CHUNK_NEVER);
   EXPECT_EQ(parse_keep("if-safe"), PNG_HANDLE_CHUNK_IF_SAFE);
   EXPECT_EQ(parse_keep("save"), PNG_HANDLE_CHUNK_ALWAYS);
   // Only the four whole words are accepted: a longer word such as "saved" and the empty string
   // both give -1.
   EXPECT_EQ(parse_keep("saved"), -1);
   EXPECT_EQ(parse_keep(""), -1);

   run_state state;
   init_state(&state);
   state.errors = 2;
   state.warnings = 3;
   // The second argument decides whether warnings count: 0 gives errors alone (2), and 1 adds
   // warnings (2 + 3 = 5).
   EXPECT_EQ(error_total(&state, 0), 2);
   EXPECT_EQ(error_total(&state, 1), 5);
}
