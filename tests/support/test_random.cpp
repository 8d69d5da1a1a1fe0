/*
 * Xorshift32 generator: the constructor mixes the seed and replaces a zero state, which xorshift
 * would keep forever; below, byte and fill all draw from next.
 */
#include "test_random.h"

test_random::test_random(std::uint32_t seed) : state(seed * 2654435761u + 12345u)
{
   if (state == 0)
      state = 12345u;
}

std::uint32_t test_random::next()
{
   state ^= state << 13;
   state ^= state >> 17;
   state ^= state << 5;
   return state;
}

std::uint32_t test_random::below(std::uint32_t n) { return next() % n; }

std::uint8_t test_random::byte() { return static_cast<std::uint8_t>(next() >> 24); }

bytes test_random::fill(std::size_t n)
{
   bytes b(n);
   for (std::uint8_t &v : b)
      v = byte();
   return b;
}
