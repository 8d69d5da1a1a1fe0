#include "pixel.h"
xform_step end_step;
xform_step *const transform_list = &end_step;
bool transform_disable(const char *) { return false; }
bool transform_enable(const char *) { return false; }
void transform_family(store_modifier *) {}
