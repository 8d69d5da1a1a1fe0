/* libcrcanary-guard.so: a page-guarded malloc, preloaded into the programs
 * that validate-libpng --guard starts.
 *
 * Every block ends flush against an inaccessible page, so a read or a write
 * past its end faults at the instruction that makes it.  Blocks lie one after
 * the other, each followed by its guard page, so the page before a block is
 * the previous block's guard: a read or write before the start faults too
 * once it leaves the block's first page.  A freed block's pages become
 * inaccessible at once and its addresses are not used again until the block
 * leaves a first-in first-out quarantine, so a use after free faults as well.
 *
 * Alignment: a block of n bytes is aligned to the largest power of two not
 * above n, at most alignof(max_align_t), which is all that C requires of
 * malloc for an object of n bytes.  Its end is then flush with the guard page
 * when n is a multiple of that alignment (a multiple of 16 on x86-64 and
 * arm64, of 8 on armhf; 1, 2, 4 and 8 too) and up to alignment - 1 bytes
 * before it otherwise; those bytes hold a
 * pattern that free() and realloc() check, so a small overrun that writes
 * there is reported when the block is freed.
 *
 * All blocks come from one reservation of address space, with the state of
 * each page in a side table.  When the reservation is full, or the kernel's
 * limit on mappings (each live block takes two) comes near, blocks come from
 * the C library's allocator instead, unguarded, with a header of their own.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdalign.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

extern void *__libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void *p);

#define EXPORT __attribute__((visibility("default")))

/* The state of one page of the reservation, kept in the side table. */
enum page_state
{
   UNUSED = 0,      /* not the first page of anything */
   LIVE = 1,        /* holds the start of a live block */
   QUARANTINED = 2, /* held the start of a block that was freed */
   FREE_SPAN = 3    /* first page of a span ready for reuse */
};

struct page_meta
{
   size_t size;     /* LIVE, QUARANTINED: the block's size in bytes */
   uint32_t pages;  /* pages of the span, guard included */
   uint32_t link;   /* LIVE: pages back to the span's start;
                      FREE_SPAN: next span of the same list (0: none) */
   uint32_t offset; /* LIVE: where the block starts in this page */
   unsigned char state;
};

#define PATTERN          0xcb
#define BINS             64 /* exact lists for spans of 1 to BINS - 1 pages */
#define QUARANTINE_SLOTS 16384
#define KEPT_PAGES       16 /* freed spans up to this size keep their memory */
/* Each live block is two mappings; the kernel allows 65530 by default and
 * the program needs some of its own. */
#define MOST_LIVE_BLOCKS 28000

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int ready;            /* 1: reservation made, -1: none could be made */
static char *base;           /* the reservation */
static size_t page;          /* page size */
static uint32_t total_pages; /* pages in the reservation */
static uint32_t bump;        /* first page never used yet */
static struct page_meta *meta;
static uint32_t bins[BINS];                   /* free spans of each size */
static uint32_t large;                        /* free spans of BINS pages or more */
static uint32_t quarantine[QUARANTINE_SLOTS]; /* first pages, oldest at q_head */
static uint32_t q_head, q_count, q_pages, q_most_pages;
static uint32_t live_blocks;

static void fail(const char *what)
{
   static const char prefix[] = "crcanary-guard: ";
   ssize_t r = write(2, prefix, sizeof prefix - 1);
   r = write(2, what, strlen(what));
   r = write(2, "\n", 1);
   (void)r;
   abort();
}

static void init(void)
{
   page = (size_t)sysconf(_SC_PAGESIZE);
   /* Address space only: nothing is committed until a block uses it. */
   size_t bytes = sizeof(void *) == 8 ? (size_t)1 << 32 : (size_t)1 << 29;
   for (; bytes >= (size_t)1 << 26; bytes /= 2)
   {
      size_t pages = bytes / page;
      size_t table = (pages * sizeof(struct page_meta) + page - 1) / page * page;
      void *b = mmap(NULL, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (b == MAP_FAILED)
         continue;
      void *m = mmap(NULL, table, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (m == MAP_FAILED)
      {
         munmap(b, bytes);
         continue;
      }
      base = b;
      meta = m;
      total_pages = (uint32_t)pages;
      bump = 1; /* page 0 stays a guard for the first block */
      q_most_pages = total_pages / 4 < (128u << 20) / page ? total_pages / 4
                                                           : (uint32_t)((128u << 20) / page);
      ready = 1;
      return;
   }
   ready = -1;
}

static char *page_address(uint32_t index) { return base + (size_t)index * page; }

static void push_free(uint32_t start, uint32_t pages)
{
   uint32_t *list = pages < BINS ? &bins[pages] : &large;
   meta[start].state = FREE_SPAN;
   meta[start].pages = pages;
   meta[start].link = *list;
   *list = start;
}

/* Moves the oldest quarantined span to the free lists. */
static void release_oldest(void)
{
   uint32_t start = quarantine[q_head];
   q_head = (q_head + 1) % QUARANTINE_SLOTS;
   --q_count;
   q_pages -= meta[start].pages;
   /* Small spans keep their pages for reuse; large ones give them back. */
   if (meta[start].pages > KEPT_PAGES)
      madvise(page_address(start), (size_t)(meta[start].pages - 1) * page, MADV_DONTNEED);
   push_free(start, meta[start].pages);
}

/* A span of `pages` pages, all inaccessible; 0 when there is none. */
static uint32_t take_span(uint32_t pages)
{
   for (;;)
   {
      if (pages < BINS && bins[pages] != 0)
      {
         uint32_t start = bins[pages];
         bins[pages] = meta[start].link;
         meta[start].state = UNUSED;
         return start;
      }
      for (uint32_t *at = &large; *at != 0; at = &meta[*at].link)
      {
         uint32_t start = *at;
         if (meta[start].pages < pages)
            continue;
         uint32_t rest = meta[start].pages - pages;
         *at = meta[start].link;
         meta[start].state = UNUSED;
         if (rest > 0)
            push_free(start + pages, rest);
         return start;
      }
      if (total_pages - bump >= pages)
      {
         uint32_t start = bump;
         bump += pages;
         return start;
      }
      if (q_count == 0)
         return 0;
      release_oldest();
   }
}

/* A guarded block of `size` bytes aligned to `align` (a power of two), or
 * NULL when the reservation cannot hold it. */
/* What a fault was: text appended to `text` (of `room` bytes, kept
 * terminated) by the signal handler, which may call nothing but write(). */
static void add_text(char *text, size_t room, const char *more)
{
   size_t n = strlen(text);
   while (*more != 0 && n + 1 < room)
      text[n++] = *more++;
   text[n] = 0;
}

static void add_number(char *text, size_t room, uintptr_t value, unsigned radix)
{
   char digits[24];
   size_t n = sizeof digits - 1;
   digits[n] = 0;
   do
      digits[--n] = "0123456789abcdef"[value % radix];
   while ((value /= radix) != 0 && n > 0);
   if (radix == 16)
      add_text(text, room, "0x");
   add_text(text, room, digits + n);
}

static void describe_block(char *text, size_t room, const struct page_meta *m, const char *p)
{
   add_text(text, room, "a block of ");
   add_number(text, room, m->size, 10);
   add_text(text, room, " bytes at ");
   add_number(text, room, (uintptr_t)p, 16);
}

/* Describes an address in the reservation: past the end of a live block,
 * before the start of one, or inside a freed one. */
static void describe_address(char *text, size_t room, const char *address)
{
   const size_t index = (size_t)(address - base) / page;
   if (index + 1 < total_pages && meta[index + 1].state == LIVE && meta[index + 1].link == 0)
   {
      const char *p = page_address((uint32_t)index + 1) + meta[index + 1].offset;
      add_number(text, room, (uintptr_t)(p - address), 10);
      add_text(text, room, " bytes before the start of ");
      describe_block(text, room, &meta[index + 1], p);
      return;
   }
   for (size_t k = index + 1, steps = 0; k-- > 0 && steps < (1u << 20); ++steps)
   {
      const struct page_meta *m = &meta[k];
      if (m->state == UNUSED)
         continue;
      const size_t start = k - (m->state == LIVE ? m->link : 0);
      if (index >= start + m->pages)
         break;
      if (m->state == LIVE)
      {
         const char *p = page_address((uint32_t)k) + m->offset;
         add_text(text, room, "byte ");
         add_number(text, room, (uintptr_t)(address - (p + m->size)), 10);
         add_text(text, room, " past the end of ");
         describe_block(text, room, m, p);
      }
      else if (m->state == QUARANTINED)
         add_text(text, room, "inside a freed block (a use after free)");
      else
         add_text(text, room, "inside a block freed earlier (a use after free)");
      return;
   }
   add_text(text, room, "in no block");
}

static void on_fault(int sig, siginfo_t *info, void *context)
{
   (void)context;
   char text[256] = "";
   add_text(text, sizeof text, "crcanary-guard: ");
   add_text(text, sizeof text, sig == SIGSEGV ? "SIGSEGV" : "SIGBUS");
   add_text(text, sizeof text, " at address ");
   add_number(text, sizeof text, (uintptr_t)info->si_addr, 16);
   add_text(text, sizeof text, ", ");
   const char *address = info->si_addr;
   if (ready == 1 && address >= base && address < base + (size_t)total_pages * page)
      describe_address(text, sizeof text, address);
   else
      add_text(text, sizeof text, "outside the guarded blocks");
   add_text(text, sizeof text, "\n");
   ssize_t r = write(2, text, strlen(text));
   (void)r;
   /* The handler was reset: the faulting instruction runs again and ends the
    * program with the signal. */
}

/* Reports the faults of the program, unless it installs handlers of its own. */
__attribute__((constructor)) static void install_handler(void)
{
   static char stack[1 << 16];
   stack_t alternate = {.ss_sp = stack, .ss_size = sizeof stack, .ss_flags = 0};
   sigaltstack(&alternate, NULL);
   struct sigaction action;
   memset(&action, 0, sizeof action);
   action.sa_sigaction = on_fault;
   action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK | SA_NODEFER;
   sigemptyset(&action.sa_mask);
   sigaction(SIGSEGV, &action, NULL);
   sigaction(SIGBUS, &action, NULL);
}

static void *guarded(size_t size, size_t align)
{
   if (size > (size_t)total_pages * page)
      return NULL;
   const size_t need = align <= page ? (size + align - 1) / align * align : size + align;
   const size_t data = need == 0 ? 1 : (need + page - 1) / page;
   if (data + 1 > total_pages || live_blocks >= MOST_LIVE_BLOCKS)
      return NULL;
   const uint32_t pages = (uint32_t)data + 1;
   const uint32_t start = take_span(pages);
   if (start == 0)
      return NULL;
   char *first = page_address(start);
   char *end = first + data * page;
   if (mprotect(first, data * page, PROT_READ | PROT_WRITE) != 0)
   {
      push_free(start, pages); /* out of mappings: the caller falls back */
      return NULL;
   }
   char *p = (char *)((uintptr_t)(end - size) & ~(uintptr_t)(align - 1));
   if (p == end)
      p = end - 1; /* size 0: keeps p on the block's own page */
   const size_t index = (size_t)(p - base) / page;
   struct page_meta *m = &meta[index];
   m->size = size;
   m->pages = pages;
   m->link = (uint32_t)(index - start);
   m->offset = (uint32_t)((size_t)(p - base) % page);
   m->state = LIVE;
   memset(p + size, PATTERN, (size_t)(end - p) - size);
   ++live_blocks;
   return p;
}

static int in_reservation(const void *p)
{
   return ready == 1 && (const char *)p >= base &&
          (const char *)p < base + (size_t)total_pages * page;
}

static void misuse(const char *call, const char *what)
{
   char text[128];
   strcpy(text, call);
   strcat(text, what);
   fail(text);
}

/* The live block that starts at p; a misuse ends the program. */
static struct page_meta *block_of(void *p, const char *call)
{
   const size_t index = (size_t)((char *)p - base) / page;
   struct page_meta *m = &meta[index];
   if (m->state == QUARANTINED)
      misuse(call, ": a block freed already");
   if (m->state != LIVE || m->offset != (size_t)((char *)p - base) % page)
      misuse(call, ": not the start of a block");
   const char *end = page_address((uint32_t)(index - m->link + m->pages - 1));
   for (const char *c = (const char *)p + m->size; c < end; ++c)
      if (*(const unsigned char *)c != PATTERN)
         misuse(call, ": the bytes after the end of the block were overwritten");
   return m;
}

static void release(void *p)
{
   struct page_meta *m = block_of(p, "free");
   const uint32_t start = (uint32_t)((size_t)((char *)p - base) / page - m->link);
   const uint32_t pages = m->pages;
   /* Any access to the block faults from now on; its pages stay in memory
    * for the next block of the same size. */
   if (mprotect(page_address(start), (size_t)(pages - 1) * page, PROT_NONE) != 0)
      fail("free: cannot protect a freed block");
   --live_blocks;
   m->state = QUARANTINED; /* a second free of p is reported */
   while (q_count > 0 && (q_count == QUARANTINE_SLOTS || q_pages + pages > q_most_pages))
      release_oldest();
   meta[start].state = QUARANTINED;
   meta[start].pages = pages;
   quarantine[(q_head + q_count) % QUARANTINE_SLOTS] = start;
   ++q_count;
   q_pages += pages;
}

/* Blocks from the C library, when no guarded one can be had: a header of
 * `align` bytes (at least two words) holds the offset and the size. */
static void *fallback(size_t size, size_t align)
{
   if (align < 2 * sizeof(size_t))
      align = 2 * sizeof(size_t);
   if (size > SIZE_MAX - align)
      return NULL;
   char *q = __libc_memalign(align, size + align);
   if (q == NULL)
      return NULL;
   char *p = q + align;
   ((size_t *)p)[-1] = size;
   ((size_t *)p)[-2] = align;
   return p;
}

static size_t default_alignment(size_t size)
{
   size_t a = alignof(max_align_t);
   while (a > 1 && a > size)
      a /= 2;
   return a;
}

static void *allocate(size_t size, size_t align)
{
   pthread_mutex_lock(&lock);
   if (ready == 0)
      init();
   void *p = ready == 1 ? guarded(size, align) : NULL;
   pthread_mutex_unlock(&lock);
   return p != NULL ? p : fallback(size, align);
}

static size_t size_of(void *p)
{
   if (!in_reservation(p))
      return ((size_t *)p)[-1];
   pthread_mutex_lock(&lock);
   size_t size = block_of(p, "malloc_usable_size")->size;
   pthread_mutex_unlock(&lock);
   return size;
}

EXPORT void *malloc(size_t size) { return allocate(size, default_alignment(size)); }

EXPORT void free(void *p)
{
   if (p == NULL)
      return;
   if (!in_reservation(p))
   {
      __libc_free((char *)p - ((size_t *)p)[-2]);
      return;
   }
   pthread_mutex_lock(&lock);
   release(p);
   pthread_mutex_unlock(&lock);
}

EXPORT void *calloc(size_t count, size_t size)
{
   if (size != 0 && count > SIZE_MAX / size)
      return NULL;
   void *p = malloc(count * size);
   if (p != NULL)
      memset(p, 0, count * size);
   return p;
}

EXPORT void *realloc(void *p, size_t size)
{
   if (p == NULL)
      return malloc(size);
   if (size == 0)
   {
      free(p);
      return NULL;
   }
   const size_t old = size_of(p);
   void *q = malloc(size);
   if (q == NULL)
      return NULL;
   memcpy(q, p, old < size ? old : size);
   free(p);
   return q;
}

EXPORT void *reallocarray(void *p, size_t count, size_t size)
{
   if (size != 0 && count > SIZE_MAX / size)
      return NULL;
   return realloc(p, count * size);
}

static int power_of_two(size_t a) { return a != 0 && (a & (a - 1)) == 0; }

EXPORT void *memalign(size_t align, size_t size)
{
   if (!power_of_two(align))
      return NULL;
   size_t least = default_alignment(size);
   return allocate(size, align > least ? align : least);
}

EXPORT void *aligned_alloc(size_t align, size_t size) { return memalign(align, size); }

EXPORT int posix_memalign(void **out, size_t align, size_t size)
{
   if (!power_of_two(align) || align % sizeof(void *) != 0)
      return 22; /* EINVAL */
   void *p = memalign(align, size);
   if (p == NULL)
      return 12; /* ENOMEM */
   *out = p;
   return 0;
}

EXPORT void *valloc(size_t size) { return memalign((size_t)sysconf(_SC_PAGESIZE), size); }

EXPORT void *pvalloc(size_t size)
{
   size_t ps = (size_t)sysconf(_SC_PAGESIZE);
   return memalign(ps, (size + ps - 1) / ps * ps);
}

EXPORT size_t malloc_usable_size(void *p) { return p == NULL ? 0 : size_of(p); }
