// Gamma tests: the context of one gamma-corrected read, the per-image
// channel rules with their error limits, and the six gamma families.
#ifndef TRIALUX_GAMMA_H
#define TRIALUX_GAMMA_H

#include "images.h"
#include "store.h"

struct gamma_check
{
   read_display display; // first: the progressive pointer leads back here
   store_modifier *modifier;
   double encode_gamma;
   double display_gamma;
   double backdrop_gamma;
   int sbit_req;
   int threshold_only;
   int input_precision;
   int to8;
   int to16;
   int compose_mode;
   int expand_palette; // palette images: read as RGB(A) to see the corrected palette
   png_color_16 backdrop;
   double worst_out, worst_pc, worst_abs;
};

struct channel_rules
{
   png_structp handle;
   gamma_check *check;
   png_byte in_sig;
   int input_precision;
   int compose_mode;
   unsigned in_sig_max, in_shift, out_max;
   double overall_gamma, decode_gamma, screen_exp, screen_inv;
   double bg_red, bg_green, bg_blue; // linear
   double bg_exp;                    // from the background's encoding to linear
   double bg_screen_exp;             // from the background's encoding to the screen
   double lim_abs, lim_pc, lim_calc, lim_out, lim_out_total, lim_report;
   int out_quantum;
};

void run_gamma_test(store_modifier *pm, png_byte colour_type, png_byte bit_depth,
                    unsigned palette_number, int interlace, double file_gamma, double screen_gamma,
                    int sbit, int threshold_only, const char *name, int input_precision, int to8,
                    int to16, int compose_mode, const png_color_16 *background,
                    double background_gamma);
void gamma_header_step(gamma_check *gc, png_structp pp, png_infop ip);
void check_gamma_image(gamma_check *gc, png_structp pp, png_infop ip);
void channel_rules_init(channel_rules *r, gamma_check *gc, png_structp pp, int in_depth,
                        int out_depth);
double check_gamma_channel(const char *name, channel_rules *r, unsigned id, unsigned od,
                           double alpha, double background);
double compose_linear(int mode, double v, double alpha, double background, int *composed);
void print_gamma_summary(store_modifier *pm, const char *heading, int low_depth, int indexed);
void gamma_transform_case(store_modifier *pm, png_byte colour_type, png_byte bit_depth,
                          unsigned palette_number, int interlace, int sbit, int input_precision,
                          int to8, double file_gamma, double screen_gamma);
void gamma_compose_case(store_modifier *pm, png_byte colour_type, png_byte bit_depth,
                        unsigned palette_number, int interlace, double file_gamma,
                        double screen_gamma, int input_precision, int compose_mode, int expand16);
void run_gamma_families(store_modifier *pm, int summary);

#endif
