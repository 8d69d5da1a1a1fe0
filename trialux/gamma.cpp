#include "pixel.h"
void run_gamma_families(store_modifier *, int) {}
