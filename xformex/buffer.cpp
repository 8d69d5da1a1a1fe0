// In-memory files: a chain of fixed-size elements that grows on demand and is
// reused from one file to the next.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "xformex.h"

// Holds a file in memory as a singly linked chain of buffer_list elements of BUFFER_SIZE bytes
// each. `last` and `last_fill` mark the end of the data, and `current` with `read_offset` mark the
// read position. buffer_from_file and buffer_write_bytes fill the chain, reusing elements still
// chained from an earlier file before allocating new ones, so one buffer can hold file after file;
// only buffer_destroy frees elements. A read pass must begin with buffer_start_read and a write
// pass with buffer_start_write. The first element is embedded in the struct and is never freed.
void buffer_init(struct buffer *buffer)
{
   buffer->first.next = nullptr;
   buffer->last = &buffer->first;
   buffer->last_fill = 0;
   buffer->current = &buffer->first;
   buffer->read_offset = 0;
}

void buffer_destroy(struct buffer *buffer)
{
   // The chain is detached before it is freed so that buffer_init afterwards leaves the embedded
   // first element as the only one.
   struct buffer_list *list = buffer->first.next;
   buffer->first.next = nullptr;
   while (list != nullptr)
   {
      struct buffer_list *next = list->next;
      std::free(list);
      list = next;
   }
   buffer_init(buffer);
}

struct buffer_list *buffer_extend(struct buffer_list *element)
{
   // next_element calls this only when `next` is null; a nullptr result is treated by every caller
   // as out of memory.
   if (element->next != nullptr)
      return nullptr; // the chain would be cut

   struct buffer_list *add = static_cast<struct buffer_list *>(
      std::malloc(sizeof(struct buffer_list)));
   if (add == nullptr)
      return nullptr;
   add->next = nullptr;
   element->next = add;
   return add;
}

// The element after `element`, reusing one already chained.
static struct buffer_list *next_element(struct buffer_list *element)
{
   return element->next != nullptr ? element->next : buffer_extend(element);
}

int buffer_from_file(struct buffer *buffer, std::FILE *fp)
{
   struct buffer_list *last = &buffer->first;
   std::size_t fill = 0;

   // errno is cleared so that a read error that sets no errno can be told apart below and reported
   // as ERANGE.
   errno = 0;
   for (;;)
   {
      // A full element moves the fill to the next one, reused or newly allocated; on allocation
      // failure the bytes read so far stay readable and ENOMEM is returned.
      if (fill == BUFFER_SIZE)
      {
         struct buffer_list *next = next_element(last);
         if (next == nullptr)
         {
            buffer->last = last;
            buffer->last_fill = fill;
            return ENOMEM;
         }
         last = next;
         fill = 0;
      }

      // Example: a file of exactly BUFFER_SIZE bytes fills the first element, the next pass moves
      // to a second element with fill 0, and only then does fread return 0, leaving `last` on an
      // empty element.
      const std::size_t got = std::fread(last->buffer + fill, 1, BUFFER_SIZE - fill, fp);
      if (got == 0)
         break;
      fill += got;
   }

   buffer->last = last;
   buffer->last_fill = fill;
   buffer_start_read(buffer);

   // fread stopped without reaching end of file, so this is a read error: errno when one was set,
   // otherwise ERANGE.
   if (!std::feof(fp))
      return errno != 0 ? errno : ERANGE;
   return 0;
}

void buffer_start_read(struct buffer *buffer)
{
   buffer->current = &buffer->first;
   buffer->read_offset = 0;
}

// Only the end markers are reset; elements further down the chain stay linked and are overwritten
// by later writes instead of being reallocated.
void buffer_start_write(struct buffer *buffer)
{
   buffer->last = &buffer->first;
   buffer->last_fill = 0;
   buffer_start_read(buffer);
}

// Copies from the read position across elements and returns how many of the `size` bytes could not
// be supplied (0 when all were). `damaged` is set when the chain ends before reaching `last`.
std::size_t buffer_read_bytes(struct buffer *buffer, png_bytep data, std::size_t size, int *damaged)
{
   *damaged = 0;
   while (size > 0)
   {
      struct buffer_list *current = buffer->current;
      // Only the last element is partly filled; every earlier one holds BUFFER_SIZE bytes of data.
      const std::size_t end = current == buffer->last ? buffer->last_fill : BUFFER_SIZE;

      if (buffer->read_offset >= end)
      {
         if (current == buffer->last)
            break; // end of the data
         // A non-last element without a successor means `last` is not further down the chain from
         // `current`.
         if (current->next == nullptr)
         {
            *damaged = 1;
            break;
         }
         buffer->current = current->next;
         buffer->read_offset = 0;
         continue;
      }

      std::size_t n = end - buffer->read_offset;
      if (n > size)
         n = size;
      std::memcpy(data, current->buffer + buffer->read_offset, n);
      buffer->read_offset += n;
      data += n;
      size -= n;
   }
   return size;
}

// Appends at `last`/`last_fill`, moving to the next element when one is full; on ENOMEM the bytes
// already copied stay in the buffer.
int buffer_write_bytes(struct buffer *buffer, png_const_bytep data, std::size_t size)
{
   while (size > 0)
   {
      if (buffer->last_fill == BUFFER_SIZE)
      {
         struct buffer_list *next = next_element(buffer->last);
         if (next == nullptr)
            return ENOMEM;
         buffer->last = next;
         buffer->last_fill = 0;
      }

      std::size_t n = BUFFER_SIZE - buffer->last_fill;
      if (n > size)
         n = size;
      std::memcpy(buffer->last->buffer + buffer->last_fill, data, n);
      buffer->last_fill += n;
      data += n;
      size -= n;
   }
   return 0;
}

// Adds BUFFER_SIZE for every element before `last`, then `last_fill`; for example, two full
// elements followed by a last element holding 10 bytes give 2*BUFFER_SIZE+10.
std::size_t buffer_size(const struct buffer *buffer)
{
   std::size_t size = 0;
   for (const struct buffer_list *l = &buffer->first; l != buffer->last; l = l->next)
   {
      if (l == nullptr)
         return size; // not reached for a well-formed chain
      size += BUFFER_SIZE;
   }
   return size + buffer->last_fill;
}
