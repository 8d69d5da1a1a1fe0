// The chunk modifier: the settings of the transform and gamma tests, the
// edited byte stream handed to libpng (gAMA, cHRM, sRGB and sBIT chunks
// replaced, inserted or dropped, CRCs recomputed) and the colour encodings.
#include "store.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <zlib.h>

// encoding_select uses the reciprocal of entry c - 1 as the gamma for encoding index c from 1 to
// 9, so gamma_count in modifier_init must stay equal to this table's length.
const double gamma_table[9] = {2.2, 1.0, 2.2 / 1.45, 1.8, 1.5, 2.4, 2.5, 2.62, 2.9};

// Each entry is an encoding gamma followed by red, green and blue XYZ triples. chrm_edit_init
// derives cHRM chromaticities from the triples. encoding_enter_edits treats entry 0, at its own
// gamma, as sRGB. encoding_count in modifier_init must match the five entries.
const encoding_def encoding_table[5] = {
   {1 / 2.2,
    {0.412390799265959, 0.21263900587151, 0.019330818715592},
    {0.357584339383878, 0.715168678767756, 0.119194779794626},
    {0.180480788401834, 0.072192315360734, 0.95053215224966}},
   {0.625,
    {0.797760489672303, 0.288071128229293, 0},
    {0.13518583717574, 0.711843217810102, 0},
    {0.031349349581525, 8.5653960605e-05, 0.82510460251046}},
   {1 / 2.19921875,
    {0.576669042910131, 0.297344975250536, 0.027031361386412},
    {0.185558237906546, 0.627363566255466, 0.070688852535827},
    {0.188228646234995, 0.075291458493998, 0.991337536837639}},
   {1 / 2.19921875,
    {0.716500716779386, 0.258728243040113, 0},
    {0.101020574397477, 0.724682314948566, 0.051211818965388},
    {0.146774385252705, 0.016589442011321, 0.773892783545073}},
   {1.45 / 2.2,
    {0.716500716779386, 0, 0},
    {0.101020574397477, 1, 0.051211818965388},
    {0.146774385252705, 0, 0.773892783545073}},
};

// This is the standard PNG signature, which must open the stream before any chunk is scanned.
static const png_byte png_signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

static png_uint_32 get32(png_const_bytep b)
{
   // PNG stores chunk lengths, types and CRCs as big-endian 32-bit words.
   return (png_uint_32(b[0]) << 24) | (png_uint_32(b[1]) << 16) | (png_uint_32(b[2]) << 8) | b[3];
}

static void put32(png_bytep b, png_uint_32 v)
{
   b[0] = png_byte(v >> 24);
   b[1] = png_byte(v >> 16);
   b[2] = png_byte(v >> 8);
   b[3] = png_byte(v);
}

void modifier_init(store_modifier *pm)
{
   // Zeroing first means every field not set below starts at 0, for example an empty edit list and
   // an encoding index of 0.
   memset(pm, 0, sizeof *pm);
   store_setup(&pm->store);
   pm->edits = nullptr;
   pm->gamma_list = gamma_table;
   pm->gamma_count = 9;
   pm->encoding_list = encoding_table;
   pm->encoding_count = 5;
   pm->cur_encoding = nullptr;
   pm->sbit_floor = 8;
   pm->tol_out8 = 0.1;
   pm->tol_abs8 = 0.00005;
   pm->tol_calc8 = 1.0 / 255;
   pm->tol_pc8 = 0.499;
   pm->tol_out16 = 0.499;
   pm->tol_abs16 = 0.00005;
   pm->tol_calc16 = 1.0 / 65535;
   pm->tol_calc_wide = 1.0 / 2047;
   pm->tol_pc16 = 0.005;
   pm->worst_gray2 = pm->worst_gray4 = pm->worst_gray8 = pm->worst_gray16 = -1;
   pm->worst_color8 = pm->worst_color16 = pm->worst_indexed = -1;
   pm->run_trns = 1;
   pm->precise_input_sbit = 1;
   pm->precise_input_16to8 = 1;
   pm->calc_input_precision = 1;
   pm->low_gray = 1;
   pm->low_gray_threshold = 1;
   pm->low_gray_transform = 1;
   pm->low_gray_sbit = 1;
}

png_structp modifier_prepare_read(store_modifier *pm, png_infop *info, png_uint_32 id,
                                  const char *name)
{
   // Scan state 0 makes the next delivery begin with the signature. Colour type 255 is no PNG
   // colour type, so sbit_operation refuses to run before IHDR has been read.
   pm->scan_state = 0;
   pm->ihdr_depth = 0;
   pm->ihdr_ctype = 255;
   pm->held_len = pm->held_type = 0;
   pm->pass_through = pm->buf_fill = pm->buf_pos = 0;
   return store_open_read(&pm->store, info, id, name);
}

void chunk_finish(store_modifier *pm)
{
   // The chunk is laid out as length, type, data and CRC. The CRC covers type and data, which is
   // len + 4 bytes starting at offset 4. Example: a 4-byte gAMA chunk has its CRC taken over bytes
   // 4 to 11, written at offset 12, and buf_fill becomes 16.
   png_uint_32 len = get32(pm->chunk_buf);
   if (len + 12 > sizeof pm->chunk_buf)
      png_error(pm->store.read_ptr, "chunk too long to finish");
   uLong crc = crc32(0, pm->chunk_buf + 4, len + 4);
   put32(pm->chunk_buf + 8 + len, png_uint_32(crc));
   pm->buf_fill = len + 12;
   pm->buf_pos = 0;
}

// Reads exactly n bytes of the (re-cut) stored file.
static void fetch_exact(store_modifier *pm, png_bytep buffer, size_t n)
{
   // store_fetch is given n as both its minimum and its maximum, and any nonzero result counts as
   // running out of data.
   if (store_fetch(&pm->store, buffer, n, n) != 0)
      png_error(pm->store.read_ptr, "read beyond end of file");
}

// Delivers up to count bytes; returns how many were delivered, which is less
// than count only when the whole file has been delivered.
static size_t modifier_deliver_some(store_modifier *pm, png_bytep data, size_t count)
{
   png_store *ps = &pm->store;
   png_structp pp = ps->read_ptr;
   const size_t asked = count;
   while (count > 0)
   {
      // Bytes already prepared in chunk_buf are always drained before the scanner moves on, so
      // edits and insertions reach libpng in stream order.
      if (pm->buf_pos < pm->buf_fill)
      {
         size_t n = pm->buf_fill - pm->buf_pos;
         if (n > count)
            n = count;
         memcpy(data, pm->chunk_buf + pm->buf_pos, n);
         pm->buf_pos += n;
         data += n;
         count -= n;
         continue;
      }

      // The scanner has three states: state 0 reads the 8-byte signature, state 1 reads IHDR, and
      // state 2 handles every later chunk one header at a time.
      if (pm->scan_state == 0)
      {
         fetch_exact(pm, pm->chunk_buf, 8);
         pm->buf_fill = 8;
         pm->buf_pos = 0;
         if (memcmp(pm->chunk_buf, png_signature, 8) != 0)
            png_error(pp, "invalid PNG file signature");
         pm->scan_state = 1;
      }
      else if (pm->scan_state == 1)
      {
         // The 25 bytes are a 4-byte length, a 4-byte type, 13 data bytes and a 4-byte CRC.
         fetch_exact(pm, pm->chunk_buf, 25);
         pm->buf_fill = 25;
         pm->buf_pos = 0;
         if (get32(pm->chunk_buf) != 13 || get32(pm->chunk_buf + 4) != CHUNK_IHDR)
            png_error(pp, "invalid IHDR");
         for (chunk_edit *e = pm->edits; e != nullptr; e = e->next_edit)
            if (e->chunk_type == CHUNK_IHDR && e->operation != nullptr &&
                e->operation(pm, e, 0) != 0)
            {
               e->edited = 1;
               chunk_finish(pm);
            }
         // IHDR data begins at byte 8 of the buffer, and bit depth and colour type are its data
         // bytes 8 and 9. They are read after the IHDR edits, so sbit_operation sees the edited
         // values.
         pm->ihdr_depth = pm->chunk_buf[8 + 8];
         pm->ihdr_ctype = pm->chunk_buf[8 + 9];
         pm->scan_state = 2;
         pm->pass_through = 0;
      }
      else
      {
         // A chunk too large for chunk_buf is copied from the store straight to the caller without
         // edits. Its data and CRC are counted down in pass_through.
         if (pm->pass_through > 0)
         {
            size_t n = pm->pass_through < count ? pm->pass_through : count;
            fetch_exact(pm, data, n);
            pm->pass_through -= n;
            data += n;
            count -= n;
            continue;
         }
         if (pm->held_type != 0)
         {
            // A header fetched earlier and held back behind an inserted chunk is rebuilt here
            // without reading, so the held chunk follows the inserted one.
            put32(pm->chunk_buf, pm->held_len);
            put32(pm->chunk_buf + 4, pm->held_type);
            pm->held_len = pm->held_type = 0;
         }
         else
         {
            // After IEND the file is over.
            if (bytes_available(ps) == 0 && ps->chunk_pos >= ps->chunk_len &&
                ps->chunk_type == CHUNK_IEND)
               break;
            fetch_exact(pm, pm->chunk_buf, 8);
         }
         pm->buf_fill = 8;
         pm->buf_pos = 0;
         png_uint_32 len = get32(pm->chunk_buf), type = get32(pm->chunk_buf + 4);

         bool inserted = false;
         // An edit inserts its chunk before the first chunk of its insert_before type. A PLTE
         // target also fires at IDAT, which covers images without a palette. An edit already
         // applied in place, or already tried once, is skipped, so its chunk never appears twice.
         if (type == CHUNK_PLTE || type == CHUNK_IDAT || type == CHUNK_IEND)
            for (chunk_edit *e = pm->edits; e != nullptr; e = e->next_edit)
               if ((e->insert_before == type ||
                    (e->insert_before == CHUNK_PLTE && type == CHUNK_IDAT)) &&
                   e->operation != nullptr && !e->edited && !e->inserted)
               {
                  // The flag is set before the call, so an edit that declines (returns 0) is not
                  // offered again at a later chunk.
                  e->inserted = 1;
                  if (e->operation(pm, e, 1) != 0)
                  {
                     // An operation that empties the buffer delivers nothing and is recorded as
                     // dropped.
                     if (pm->buf_fill == 0)
                     {
                        pm->buf_pos = 0;
                        e->dropped = 1;
                     }
                     else
                        chunk_finish(pm);
                     // The current header has already been consumed from the store, so it is held
                     // and replayed once the inserted chunk has been drained.
                     pm->held_len = len;
                     pm->held_type = type;
                     inserted = true;
                     break;
                  }
               }

         if (!inserted)
         {
            if (size_t(len) + 12 <= sizeof pm->chunk_buf)
            {
               fetch_exact(pm, pm->chunk_buf + 8, size_t(len) + 4);
               pm->buf_fill = size_t(len) + 12;
               // Every edit of this chunk's type is applied in list order. An edit without an
               // operation drops the chunk. An operation that empties the buffer also drops it.
               // Otherwise chunk_finish recomputes the CRC, even when the operation returned 0 and
               // left the data unchanged.
               for (chunk_edit *e = pm->edits; e != nullptr; e = e->next_edit)
                  if (e->chunk_type == type)
                  {
                     if (e->operation == nullptr)
                     {
                        pm->buf_fill = pm->buf_pos = 0;
                        e->dropped = 1;
                        break;
                     }
                     if (e->operation(pm, e, 0) != 0)
                        e->edited = 1;
                     if (pm->buf_fill == 0)
                     {
                        pm->buf_pos = 0;
                        break;
                     }
                     chunk_finish(pm);
                  }
            }
            else
               pm->pass_through = size_t(len) + 4;
         }
      }
   }
   // The count falls short of asked only after the IEND break, that is, once the file is over.
   return asked - count;
}

void modifier_deliver(store_modifier *pm, png_bytep data, size_t count)
{
   // Short delivery is an error here, because a sequential read must never run past IEND.
   if (modifier_deliver_some(pm, data, count) != count)
      png_error(pm->store.read_ptr, "read beyond end of file");
}

void modifier_read(png_structp pp, png_bytep data, size_t length)
{
   store_modifier *pm = static_cast<store_modifier *>(png_get_io_ptr(pp));
   // The io pointer must be this modifier, and its store must be reading with this same handle.
   if (pm == nullptr || pm->store.read_ptr != pp)
      png_error(pp, "bad modifier_read call");
   modifier_deliver(pm, data, length);
}

// The noise word of the progressive feed's buffer sizes, kept for the whole
// run.
static png_uint_32 noise = 1;

// Resetting the noise word makes a run's progressive buffer sizes repeat from the start.
void modifier_noise_reset(void) { noise = 1; }

void modifier_feed_progressive(store_modifier *pm, png_structp pp, png_infop ip)
{
   png_store *ps = &pm->store;
   if (ps->read_ptr != pp || ps->read_file == nullptr || ps->read_block == nullptr)
      png_error(pp, "store state damaged (progressive)");
   for (;;)
   {
      // Each step yields a 9-bit size from 0 to 511, which fits the 512-byte buffer. Example from
      // noise 1: d = (1 ^ 0) & 511 = 1 and noise becomes 513. Next, d = (513 ^ 32) & 511 = 33 and
      // noise becomes 262689.
      png_uint_32 d = (noise ^ (noise >> 4)) & 0x1FFU;
      noise = (noise << 9) | d;
      size_t size = d;
      // The bytes still held in chunk_buf count as available, so the last part of an edited chunk
      // is still fed after the store itself is empty.
      size_t available = bytes_available(ps);
      if (pm->buf_fill > pm->buf_pos)
         available += pm->buf_fill - pm->buf_pos;
      if (size > available)
      {
         if (available == 0)
            break;
         size = available;
      }
      png_byte buffer[512];
      size_t delivered = modifier_deliver_some(pm, buffer, size);
      png_process_data(pp, ip, buffer, delivered);
      if (delivered < size)
         break;
   }
   // Once feeding stops, every byte must have been consumed: the buffer is drained, the store is
   // on its file's data block, and the read position is at that block's end.
   if (pm->buf_pos < pm->buf_fill || ps->read_block != &ps->read_file->data ||
       ps->read_pos < ps->read_file->newest_count)
      png_error(pp, "progressive read implementation error");
}

void modifier_clear(store_modifier *pm)
{
   // The edit records belong to the caller and are only unlinked here. encoding_advance must run
   // before uses_encoding is cleared, because it reads that flag to choose the next index.
   store_close_read(&pm->store);
   pm->held_len = pm->held_type = 0;
   pm->pass_through = pm->buf_fill = pm->buf_pos = 0;
   pm->edits = nullptr;
   pm->scan_state = 0;
   encoding_advance(pm);
   pm->uses_encoding = 0;
   pm->cur_gamma = 0;
   pm->cur_encoding = nullptr;
   pm->encoding_overridden = 0;
   pm->ihdr_depth = pm->ihdr_ctype = 0;
}

// ------------------------------------------------------------------ edits
static void write_header(store_modifier *pm, png_uint_32 len, png_uint_32 type)
{
   put32(pm->chunk_buf, len);
   put32(pm->chunk_buf + 4, type);
}

// The gAMA data is the gamma times 100000 as one 4-byte integer. Replacing and inserting write the
// same chunk, so add is ignored.
static int gama_operation(store_modifier *pm, chunk_edit *edit, int add)
{
   (void)add;
   write_header(pm, 4, CHUNK_gAMA);
   put32(pm->chunk_buf + 8, png_uint_32(edit->gamma_fixed));
   return 1;
}

static int chrm_operation(store_modifier *pm, chunk_edit *edit, int add)
{
   (void)add;
   // The eight values are white x and y, then red, green and blue x and y, each scaled by 100000.
   write_header(pm, 32, CHUNK_cHRM);
   for (int i = 0; i < 8; ++i)
      put32(pm->chunk_buf + 8 + 4 * i, edit->chrm[i]);
   return 1;
}

static int srgb_operation(store_modifier *pm, chunk_edit *edit, int add)
{
   (void)add;
   write_header(pm, 1, CHUNK_sRGB);
   pm->chunk_buf[8] = edit->rendering;
   return 1;
}

// The sBIT values of a palette image describe its 8-bit palette samples,
// not the index depth; of any other image, its samples at the IHDR depth.
static int sbit_operation(store_modifier *pm, chunk_edit *edit, int add)
{
   const int sample_depth = pm->ihdr_ctype == PNG_COLOR_TYPE_PALETTE ? 8 : pm->ihdr_depth;
   // A significant-bit count at or above the sample depth carries no information. For example, 8
   // on an 8-bit image inserts nothing (0 is returned when adding) and drops an existing sBIT
   // chunk by emptying the buffer.
   if (edit->sbit_value >= sample_depth)
   {
      if (add)
         return 0;
      pm->buf_fill = pm->buf_pos = 0;
      return 1;
   }
   png_uint_32 n;
   // There is one value per channel of the colour type. Palette images take three values, for the
   // RGB of their entries.
   switch (pm->ihdr_ctype)
   {
   case 0:
      n = 1;
      break;
   case 2:
   case 3:
      n = 3;
      break;
   case 4:
      n = 2;
      break;
   case 6:
      n = 4;
      break;
   default:
      png_error(pm->store.read_ptr, "unexpected colour type in sBIT modification");
   }
   write_header(pm, n, CHUNK_sBIT);
   memset(pm->chunk_buf + 8, edit->sbit_value, n);
   return 1;
}

static void edit_push(chunk_edit *edit, store_modifier *pm)
{
   // Edits form a singly linked list with the newest first. Each record must outlive the read,
   // until modifier_clear unlinks it.
   edit->next_edit = pm->edits;
   pm->edits = edit;
}

void gama_edit_init(chunk_edit *edit, store_modifier *pm, double gamma)
{
   memset(edit, 0, sizeof *edit);
   edit->kind = EDIT_GAMA;
   edit->chunk_type = CHUNK_gAMA;
   edit->operation = gama_operation;
   edit->insert_before = CHUNK_PLTE;
   // The gamma is rounded to fixed point in units of 1/100000. Example: 1/2.2 = 0.454545… gives
   // floor(45454.5 + 0.5) = 45455.
   edit->gamma_fixed = png_int_32(floor(gamma * 100000 + 0.5));
   edit_push(edit, pm);
}

void chrm_edit_init(chunk_edit *edit, store_modifier *pm, const encoding_def *e)
{
   memset(edit, 0, sizeof *edit);
   edit->kind = EDIT_CHRM;
   edit->chunk_type = CHUNK_cHRM;
   edit->operation = chrm_operation;
   edit->insert_before = CHUNK_PLTE;
   // The white point is the sum of the three primaries at full intensity. Each point's x =
   // X/(X+Y+Z) and y = Y/(X+Y+Z). Example: the first table entry gives a white of X 0.950456, Y 1,
   // Z 1.089058, hence x 31270 and y 32900.
   double white[3];
   for (int i = 0; i < 3; ++i)
      white[i] = e->red_xyz[i] + e->green_xyz[i] + e->blue_xyz[i];
   const double *points[4] = {white, e->red_xyz, e->green_xyz, e->blue_xyz};
   for (int p = 0; p < 4; ++p)
   {
      double sum = points[p][0] + points[p][1] + points[p][2];
      double x = points[p][0] / sum, y = points[p][1] / sum;
      edit->chrm[2 * p] = png_uint_32(floor(x * 100000 + 0.5));
      edit->chrm[2 * p + 1] = png_uint_32(floor(y * 100000 + 0.5));
   }
   edit_push(edit, pm);
}

void srgb_edit_init(chunk_edit *edit, store_modifier *pm, int intent)
{
   memset(edit, 0, sizeof *edit);
   edit->kind = EDIT_SRGB;
   edit->chunk_type = CHUNK_sRGB;
   // An intent above 3 leaves the operation null. The delivery loop then drops any sRGB chunk in
   // the file and inserts nothing.
   if (intent <= 3)
   {
      edit->operation = srgb_operation;
      edit->insert_before = CHUNK_PLTE;
      edit->rendering = png_byte(intent);
   }
   edit_push(edit, pm);
}

void sbit_edit_init(chunk_edit *edit, store_modifier *pm, png_byte sbit)
{
   memset(edit, 0, sizeof *edit);
   edit->kind = EDIT_SBIT;
   edit->chunk_type = CHUNK_sBIT;
   edit->operation = sbit_operation;
   edit->insert_before = CHUNK_PLTE;
   edit->sbit_value = sbit;
   edit_push(edit, pm);
}

void edits_clear_flags(chunk_edit *first)
{
   for (; first != nullptr; first = first->next_edit)
      first->edited = first->inserted = first->dropped = 0;
}

// -------------------------------------------------------------- encodings
unsigned encoding_total(const store_modifier *pm)
{
   // Index 0 means no encoding. Indexes 1 to gamma_count are the plain gammas, the next
   // encoding_count are the encodings at their own gamma, and for 16-bit work a further
   // encoding_count repeat the encodings with linear gamma. With 9 and 5 that gives 15 indexes, or
   // 20.
   unsigned total = 1U + unsigned(pm->gamma_count) + unsigned(pm->encoding_count);
   if (pm->ihdr_depth == 16 || pm->calc_16bit)
      total += unsigned(pm->encoding_count);
   return total;
}

void encoding_select(store_modifier *pm)
{
   pm->cur_gamma = 0;
   pm->cur_encoding = nullptr;
   pm->encoding_overridden = 0;
   // Example with 9 gammas and 5 encodings: index 3 gives gamma 1/1.45 with no encoding. Index 12
   // gives i = 2, the third encoding with its own gamma. Index 16 gives i = 6, which wraps to the
   // second encoding with gamma 1.
   png_uint_32 c = pm->encoding_index;
   if (c == 0)
      return;
   if (c <= png_uint_32(pm->gamma_count))
   {
      pm->cur_gamma = 1 / pm->gamma_list[c - 1];
      return;
   }
   // Index gamma_count + 1 is the first encoding (sRGB); past the table the
   // encodings repeat with linear gamma.
   png_uint_32 i = c - png_uint_32(pm->gamma_count) - 1;
   if (i < png_uint_32(pm->encoding_count))
      pm->cur_gamma = pm->encoding_list[i].enc_gamma;
   else
   {
      i %= png_uint_32(pm->encoding_count);
      pm->cur_gamma = 1;
   }
   pm->cur_encoding = &pm->encoding_list[i];
}

void encoding_advance(store_modifier *pm)
{
   // A run that has already asked to be repeated keeps its index. Exhaustive mode steps through
   // every index and wraps to 0. Otherwise each index-0 run is followed by one randomly chosen
   // nonzero index. Any nonzero new index sets run_again, so the caller repeats the test with it.
   if (pm->run_again)
      return;
   if (!pm->uses_encoding)
   {
      pm->encoding_index = 0;
      return;
   }
   if (pm->exhaustive)
   {
      if (++pm->encoding_index >= encoding_total(pm))
         pm->encoding_index = 0;
   }
   else if (pm->encoding_index == 0)
      pm->encoding_index = 1 + random_mod(encoding_total(pm) - 1);
   else
      pm->encoding_index = 0;
   if (pm->encoding_index != 0)
      pm->run_again = 1;
}

size_t append_encoding_text(char *buffer, size_t size, size_t pos, const encoding_def *e,
                            double gamma)
{
   char number[64];
   if (e != nullptr)
   {
      // The output reads as "(R(x,y,z),G(…),B(…))^g" with four decimals for the XYZ values and
      // five for the gamma. With no encoding it is only "^g", and with neither encoding nor gamma
      // it is nothing.
      if (gamma != 0)
         pos = append_text(buffer, size, pos, "(");
      const double *triples[3] = {e->red_xyz, e->green_xyz, e->blue_xyz};
      static const char *const opens[3] = {"R(", "),G(", "),B("};
      for (int t = 0; t < 3; ++t)
      {
         pos = append_text(buffer, size, pos, opens[t]);
         for (int k = 0; k < 3; ++k)
         {
            if (k > 0)
               pos = append_text(buffer, size, pos, ",");
            snprintf(number, sizeof number, "%.4f", triples[t][k]);
            pos = append_text(buffer, size, pos, number);
         }
      }
      pos = append_text(buffer, size, pos, ")");
      if (gamma != 0)
         pos = append_text(buffer, size, pos, ")");
   }
   if (gamma != 0)
   {
      pos = append_text(buffer, size, pos, "^");
      snprintf(number, sizeof number, "%.5f", gamma);
      pos = append_text(buffer, size, pos, number);
   }
   return pos;
}

encoding_def encoding_normalize(const encoding_def &e)
{
   encoding_def n = e;
   // All nine XYZ values are divided by the white's Y, which is the sum of the primaries' Y, so
   // white Y becomes 1. Example: an encoding whose Y values sum to 2 has every value halved.
   double white_y = e.red_xyz[1] + e.green_xyz[1] + e.blue_xyz[1];
   if (white_y != 1)
      for (int i = 0; i < 3; ++i)
      {
         n.red_xyz[i] /= white_y;
         n.green_xyz[i] /= white_y;
         n.blue_xyz[i] /= white_y;
      }
   return n;
}
