/*
 * Memoizes pow() in a direct-mapped table: the bit patterns of x and y hash to one slot, which
 * holds only the last pair stored there.
 */
#include "cached_pow.h"

#include <cmath>
#include <cstdint>
#include <cstring>

double cached_pow(double x, double y)
{
   struct entry
   {
      double x, y, result;
      bool used;
   };
   static entry table[1U << 14];
   std::uint64_t bx, by;
   std::memcpy(&bx, &x, sizeof bx);
   std::memcpy(&by, &y, sizeof by);
   const std::uint64_t h = (bx ^ (by * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL;
   // h >> 50 keeps the top 14 bits of the 64-bit hash, one index for each of the 1U << 14 entries.
   entry &e = table[h >> 50];
   // Bit patterns, not values: -0.0 and 0.0 are told apart.
   if (!e.used || std::memcmp(&e.x, &x, sizeof x) != 0 || std::memcmp(&e.y, &y, sizeof y) != 0)
      e = {x, y, std::pow(x, y), true};
   return e.result;
}
