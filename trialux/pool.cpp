// The two allocation pools through which every library structure allocates:
// live block lists, 4-byte marks around each block, leak and corruption
// reports and the statistics printed by --memory.
#include "store.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Implements the allocator pair handed to libpng. pool_allocate wraps each request in an
// alloc_header plus a trailing 4-byte copy of the pool's mark. It links the block onto the pool's
// live list and updates the current, peak, largest and total counters. pool_free finds the block
// on the live list, unlinks it and has pool_release_block verify the pool pointer, leading mark,
// size and trailing mark before freeing. pool_check_and_reset runs after a test: it reports and
// releases every block still live, folds the per-test maxima into the _ever values, zeroes the
// counters and draws a new mark.
static void new_mark(alloc_pool *pool)
{
   for (int i = 0; i < 4; ++i)
      pool->mark[i] = shift_random_byte(&mark_random);
}

// Zeroes every counter and the _ever maxima, so it must run before the pool is first used.
void pool_setup(png_store *ps, alloc_pool *pool)
{
   memset(pool, 0, sizeof *pool);
   pool->store = ps;
   pool->live = nullptr;
   new_mark(pool);
}

// png_error does not return, so store_report is reached only when no libpng struct is given.
static void pool_error(png_store *ps, png_const_structp pp, const char *message)
{
   if (pp != nullptr)
      png_error(const_cast<png_structp>(pp), message);
   store_report(ps, nullptr, message, 1);
}

// Block layout: alloc_header, then size user bytes, then 4 mark bytes; the user pointer is header
// + 1. The pool is found through png_get_mem_ptr, so the libpng struct must have been created with
// this pool as its memory pointer.
png_voidp pool_allocate(png_structp pp, png_alloc_size_t size)
{
   alloc_pool *pool = static_cast<alloc_pool *>(png_get_mem_ptr(pp));
   png_store *ps = pool->store;
   // The header and the trailing mark must fit around the block: a size that
   // would wrap the sum is refused like any other failed allocation.
   alloc_header *header = nullptr;
   if (size <= SIZE_MAX - sizeof(alloc_header) - 4)
      header = static_cast<alloc_header *>(malloc(sizeof(alloc_header) + size + 4));
   if (header == nullptr)
   {
      store_report(ps, pp, "out of memory", 1);
      return nullptr;
   }
   // largest is the upper bound pool_release_block accepts for a stored size.
   if (size > pool->largest)
      pool->largest = size;
   pool->current += size;
   if (pool->current > pool->peak)
      pool->peak = pool->current;
   pool->total += size;

   header->size = size;
   memcpy(header->mark, pool->mark, 4);
   header->pool = pool;
   png_bytep user = reinterpret_cast<png_bytep>(header + 1);
   memcpy(user + size, pool->mark, 4);
   // New blocks go to the head of the list, and pool_free searches it linearly.
   header->next = pool->live;
   pool->live = header;
   return user;
}

// Checks one unlinked block and frees it; a damaged block is reported and
// kept.
static void pool_release_block(png_const_structp pp, alloc_pool *pool, alloc_header *header)
{
   png_store *ps = pool->store;
   // The header is checked before the trailing mark, because the trailing mark's position comes
   // from header->size, which is first checked not to exceed the largest block allocated this
   // test.
   if (header->pool != pool)
      pool_error(ps, pp, "memory corrupted (pool)");
   else if (memcmp(header->mark, pool->mark, 4) != 0)
      pool_error(ps, pp, "memory corrupted (start)");
   else if (header->size > pool->largest)
      pool_error(ps, pp, "memory corrupted (size)");
   else if (memcmp(reinterpret_cast<png_bytep>(header + 1) + header->size, pool->mark, 4) != 0)
      pool_error(ps, pp, "memory corrupted (end)");
   else
   {
      pool->current -= header->size;
      free(header);
   }
}

void pool_free(png_structp pp, png_voidp address)
{
   alloc_pool *pool = static_cast<alloc_pool *>(png_get_mem_ptr(pp));
   png_store *ps = pool->store;
   // Failures are raised through png_error only for the store's own read or write struct; any
   // other struct gets a null pointer, so they go to store_report.
   png_const_structp report_pp = (pp == ps->read_ptr || pp == ps->write_ptr) ? pp : nullptr;
   if (address == nullptr)
      return;

   // Walking a pointer to the link lets a block be unlinked at the head or anywhere else in the
   // same way.
   alloc_header **link = &pool->live;
   while (*link != nullptr)
   {
      alloc_header *header = *link;
      if (reinterpret_cast<png_bytep>(header + 1) == address)
      {
         *link = header->next;
         header->next = nullptr;
         pool_release_block(report_pp, pool, header);
         return;
      }
      link = &header->next;
   }
   // The address is on no live list: already freed, or never allocated from this pool.
   pool_error(ps, report_pp, "bad pointer to free");
}

void pool_check_and_reset(png_store *ps, alloc_pool *pool)
{
   const char *which = pool == &ps->read_pool ? "read" : "write";
   const char *file;
   if (pool == &ps->read_pool)
      file = ps->read_file != nullptr ? ps->read_file->name : "unknown file";
   else
      file = ps->write_name;

   // All leaked blocks together count as one error for the pool; each is listed and released with
   // no libpng struct, so corruption in them goes to store_report.
   if (pool->live != nullptr)
   {
      fprintf(stderr, "%s: %s %s: memory lost (list follows):\n", ps->test_name, which, file);
      ++ps->error_count;
      while (pool->live != nullptr)
      {
         alloc_header *header = pool->live;
         pool->live = header->next;
         header->next = nullptr;
         fprintf(stderr, "\t%lu bytes @ %p\n", static_cast<unsigned long>(header->size),
                 static_cast<void *>(header + 1));
         pool_release_block(nullptr, pool, header);
      }
   }

   if (pool->largest > pool->largest_ever)
      pool->largest_ever = pool->largest;
   pool->largest = 0;
   // Once every live block is released, a non-zero current means the counters disagree with the
   // list.
   if (pool->current != 0)
      fprintf(stderr, "%s: %s %s: memory counter mismatch (internal error)\n", ps->test_name, which,
              file);
   pool->current = 0;
   if (pool->peak > pool->peak_ever)
      pool->peak_ever = pool->peak;
   pool->peak = 0;
   if (pool->total > pool->total_ever)
      pool->total_ever = pool->total;
   pool->total = 0;
   // A fresh mark makes a block left over from an earlier test fail the start-mark check.
   new_mark(pool);
}
