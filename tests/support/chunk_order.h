#ifndef CRCANARY_CHUNK_ORDER_H
#define CRCANARY_CHUNK_ORDER_H

// The PNG standard's rules on which chunks may appear where and how
// often, checked on a whole datastream.

#include <string>
#include <vector>

#include "png_damage.h"

// Every breach of the ordering and uniqueness rules, one line each ("hIST
// before PLTE", "two gAMA chunks", ...); empty for a well-ordered datastream.
std::vector<std::string> chunk_order_problems(const bytes &png);

#endif
