#ifndef CRCANARY_TEST_RANDOM_H
#define CRCANARY_TEST_RANDOM_H

// Seeded pseudo-random values for test fixtures (xorshift32): the same seed
// gives the same values on every machine, so a failing case can be made
// again from its seed.

#include <cstddef>
#include <cstdint>

#include "files.h" // bytes

struct test_random
{
   // Any seed, 0 included; nearby seeds give unrelated sequences.
   explicit test_random(std::uint32_t seed);
   std::uint32_t next();                 // 32 bits
   std::uint32_t below(std::uint32_t n); // 0 .. n - 1 (n > 0)
   std::uint8_t byte();                  // the top 8 bits of next()
   bytes fill(std::size_t n);            // n values of byte()

   std::uint32_t state; // never 0
};

#endif
