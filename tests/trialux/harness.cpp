// Test helpers for trialux (see harness.h).
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "png_damage.h"
#include "version.h"

fresh_state::fresh_state()
{
   // calloc zeroes every field before modifier_init runs, and the block is released with std::free
   // in the destructor, so the two must stay a matching pair.
   pm = static_cast<store_modifier *>(std::calloc(1, sizeof(store_modifier)));
   // The program-wide variables are reset before the state is initialised and again on
   // destruction, so neither an earlier test nor this one leaks changed values into the next.
   reset_run_state();
   modifier_init(pm);
   image_buffer_ensure(&pm->store, nullptr, 2, 1024, 2048);
   pm->store.warnings_fatal = 1;
}

fresh_state::~fresh_state()
{
   // The store lives inside the calloc'd modifier, so it must be destroyed before the block is
   // freed.
   store_destroy(&pm->store);
   std::free(pm);
   reset_run_state();
}

png_structp registered_read_struct(png_store *ps)
{
   // Storing the structure in ps->read_ptr is what registers it with the store; the caller must
   // destroy it through that same field.
   ps->read_ptr = png_create_read_struct(LIBPNG_CALLER_VERSION, ps, store_error_callback,
                                         store_warning_callback);
   return ps->read_ptr;
}

png_structp pooled_read_struct(png_store *ps)
{
   return png_create_read_struct_2(LIBPNG_CALLER_VERSION, ps, store_error_callback,
                                   store_warning_callback, &ps->read_pool, pool_allocate,
                                   pool_free);
}

png_structp pooled_write_struct(png_store *ps)
{
   return png_create_write_struct_2(LIBPNG_CALLER_VERSION, ps, store_error_callback,
                                    store_warning_callback, &ps->write_pool, pool_allocate,
                                    pool_free);
}

const store_entry *find_entry(const png_store *ps, png_uint_32 id)
{
   // Walks the saved-file list from its head; when ids repeat, the first entry in list order wins.
   for (const store_entry *pe = ps->saved_files; pe != nullptr; pe = pe->next)
      if (pe->id == id)
         return pe;
   return nullptr;
}

bytes stored_bytes(const store_entry *pe)
{
   // Blocks are linked newest first through prev, starting at pe->data, so they are gathered here
   // and then copied out in reverse.
   std::vector<const store_block *> chain;
   for (const store_block *pb = &pe->data; pb != nullptr; pb = pb->prev)
      chain.push_back(pb);
   bytes out;
   for (size_t i = chain.size(); i-- > 0;)
   {
      // Only the newest block (i == 0, which is pe->data) is partly filled, up to newest_count;
      // every older block is full. With 500-byte blocks, a 501-byte file gives 500 bytes and then
      // 1.
      size_t n = i == 0 ? pe->newest_count : STORE_BUFFER_SIZE;
      out.insert(out.end(), chain[i]->data, chain[i]->data + n);
   }
   return out;
}

static void fetch_all(png_store *ps, png_bytep out, size_t *count, bool progressive_sizes)
{
   size_t n = 0;
   png_uint_32 s = 7;
   while (bytes_available(ps) != 0 && n < 8000000)
   {
      size_t want = 64;
      if (progressive_sizes)
      {
         // Shuffles s to get pseudo-random request sizes from 0 to 511, zero included. From s = 7
         // the first two requests are 7 and then 231 bytes.
         s = ((s ^ (s >> 4)) & 0x1FFU) | (s << 9);
         want = s & 0x1FF;
      }
      // store_fetch returns how many requested bytes it left unfilled, so n advances only by the
      // bytes actually delivered.
      size_t left = store_fetch(ps, out + n, want, 1);
      n += want - left;
   }
   *count = n;
}

bytes read_recut(png_store *ps, png_uint_32 id, bool progressive_sizes)
{
   bytes out(8000000);
   size_t count = 0;
   png_bytep buffer = out.data();
   size_t *pcount = &count;
   bool ok = guarded(ps, [&] {
      store_open_read(ps, nullptr, id, "recut");
      fetch_all(ps, buffer, pcount, progressive_sizes);
   });
   // The read is closed whether or not the guarded section ended by an error; on an error an empty
   // result is returned, which callers treat as failure.
   store_close_read(ps);
   if (!ok)
      return bytes();
   out.resize(count);
   return out;
}

void file_changed_gray8(png_store *ps, png_uint_32 y, unsigned byte, png_byte mask, bool zero_gamma)
{
   guarded(ps, [&] {
      png_infop ip;
      png_structp pp = store_open_write(ps, &ip, "grayscale 8 bit");
      // 128 by 2 pixels, 8-bit grayscale (colour type 0), not interlaced, so each row is 128
      // bytes.
      png_set_IHDR(pp, ip, 128, 2, 8, 0, 0, 0, 0);
      write_name_text(ps, pp, ip);
      png_write_info(pp, ip);
      if (zero_gamma)
      {
         png_byte zero[4] = {0, 0, 0, 0};
         // Written after png_write_info, so the chunk follows the header chunks.
         png_write_chunk(pp, reinterpret_cast<png_const_bytep>("gAMA"), zero, 4);
      }
      for (png_uint_32 row_number = 0; row_number < 2; ++row_number)
      {
         png_byte row[128];
         fill_standard_row(pp, row, 0, 8, row_number);
         // XOR flips only the masked bits of one byte; mask 0x80 turns 0x89 into 0x09.
         if (row_number == y)
            row[byte] = png_byte(row[byte] ^ mask);
         png_write_row(pp, row);
      }
      write_end_marker(pp, ip);
      png_write_end(pp, ip);
      storefile(ps, STANDARD_ID(0, 8, 0, 0));
      store_close_write(ps);
   });
}

xform_step *find_step(const char *name)
{
   // The list ends at the sentinel end_step, not at a null pointer.
   for (xform_step *s = transform_list; s != &end_step; s = s->all_next)
      if (std::strcmp(s->step_name, name) == 0)
         return s;
   return nullptr;
}

void forward_prepare(const xform_step *s, xform_check *xc)
{
   s->chain_next->prepare(s->chain_next, xc);
}

void forward_configure(const xform_step *s, xform_check *xc, png_structp pp, png_infop ip)
{
   s->chain_next->configure(s->chain_next, xc, pp, ip);
}

void forward_apply(const xform_step *s, pixel_value *px, png_structp pp, const xform_check *xc)
{
   s->chain_next->apply(s->chain_next, px, pp, xc);
}

static std::string slurp(std::FILE *f)
{
   std::string s;
   std::rewind(f);
   char buffer[4096];
   size_t n;
   while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
      s.append(buffer, n);
   std::fclose(f);
   return s;
}

child_result run_in_child(const std::function<void()> &f)
{
   // Flushed before fork so that output still buffered is not written a second time by the child.
   std::fflush(stdout);
   std::fflush(stderr);
   std::FILE *out = std::tmpfile();
   std::FILE *err = std::tmpfile();
   child_result result;
   pid_t pid = fork();
   if (pid == 0)
   {
      // Descriptors 1 and 2 now point at the temporary files, which the parent reads after
      // waitpid.
      dup2(fileno(out), 1);
      dup2(fileno(err), 2);
      f();
      std::fflush(stdout);
      // _Exit skips atexit handlers and static destructors copied from the parent, so standard
      // output is flushed by hand first.
      std::_Exit(0);
   }
   int status = 0;
   waitpid(pid, &status, 0);
   result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   // Parent and child share each file's offset, which the child left at the end; slurp rewinds
   // before reading.
   result.out = slurp(out);
   result.err = slurp(err);
   return result;
}

child_result run_main_in_child(void (*hook)(store_modifier *), const std::vector<std::string> &args)
{
   return run_in_child([&] {
      std::vector<char *> argv;
      static char name[] = "trialux";
      argv.push_back(name);
      for (const std::string &a : args)
         argv.push_back(strdup(a.c_str()));
      argv.push_back(nullptr);
      // The hook is set only in the child, so the parent's global stays as it was.
      after_standard_images_hook = hook;
      int rc = trialux_main(int(argv.size() - 1), argv.data());
      for (size_t i = 1; i + 1 < argv.size(); ++i)
         std::free(argv[i]);
      std::fflush(stdout);
      // Exits with main's own code, so the child never reaches run_in_child's status-0 exit.
      std::exit(rc);
   });
}
