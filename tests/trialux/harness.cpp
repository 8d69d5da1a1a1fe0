// Test helpers for trialux (see harness.h).
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "png_damage.h"

fresh_state::fresh_state()
{
   pm = static_cast<store_modifier *>(std::calloc(1, sizeof(store_modifier)));
   random_reset();
   modifier_init(pm);
   image_buffer_ensure(&pm->store, NULL, 2, 1024, 2048);
   pm->store.warnings_fatal = 1;
}

fresh_state::~fresh_state()
{
   store_destroy(&pm->store);
   std::free(pm);
}

const store_entry *find_entry(const png_store *ps, png_uint_32 id)
{
   for (const store_entry *pe = ps->saved_files; pe != NULL; pe = pe->next)
      if (pe->id == id)
         return pe;
   return NULL;
}

bytes stored_bytes(const store_entry *pe)
{
   std::vector<const store_block *> chain;
   for (const store_block *pb = &pe->data; pb != NULL; pb = pb->prev)
      chain.push_back(pb);
   bytes out;
   for (size_t i = chain.size(); i-- > 0;)
   {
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
         s = ((s ^ (s >> 4)) & 0x1FFU) | (s << 9);
         want = s & 0x1FF;
      }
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
      store_open_read(ps, NULL, id, "recut");
      fetch_all(ps, buffer, pcount, progressive_sizes);
   });
   store_close_read(ps);
   if (!ok)
      return bytes();
   out.resize(count);
   return out;
}


void file_changed_gray8(png_store *ps, png_uint_32 y, unsigned byte, png_byte mask)
{
   guarded(ps, [&] {
      png_infop ip;
      png_structp pp = store_open_write(ps, &ip, "grayscale 8 bit");
      png_set_IHDR(pp, ip, 128, 2, 8, 0, 0, 0, 0);
      write_name_text(ps, pp, ip);
      png_write_info(pp, ip);
      for (png_uint_32 row_number = 0; row_number < 2; ++row_number)
      {
         png_byte row[128];
         fill_standard_row(pp, row, 0, 8, row_number);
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

child_result run_main_in_child(void (*hook)(store_modifier *),
                               const std::vector<std::string> &args)
{
   std::fflush(stdout);
   std::fflush(stderr);
   std::FILE *out = std::tmpfile();
   std::FILE *err = std::tmpfile();
   child_result result;
   pid_t pid = fork();
   if (pid == 0)
   {
      dup2(fileno(out), 1);
      dup2(fileno(err), 2);
      std::vector<char *> argv;
      static char name[] = "trialux";
      argv.push_back(name);
      for (const std::string &a : args)
         argv.push_back(strdup(a.c_str()));
      argv.push_back(NULL);
      after_standard_images_hook = hook;
      int rc = trialux_main(int(argv.size() - 1), argv.data());
      for (size_t i = 1; i + 1 < argv.size(); ++i)
         std::free(argv[i]);
      std::fflush(stdout);
      std::exit(rc);
   }
   int status = 0;
   waitpid(pid, &status, 0);
   result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   result.out = slurp(out);
   result.err = slurp(err);
   return result;
}
