// SPDX-License-Identifier: GPL-3.0-or-later
// The converters and complex operators in their plain form: one sample at
// a time, each formula as written, a branch per test. Their fast block-wise
// forms must give these samples bit for bit (within one unit in the last
// place where log10, pow, sin or cos is involved).
#include <math.h>
#include <stdint.h>

#include "host/api.h"
#include "reference/routines.h"
#include "spectral/binlevel.h"
#include "spectral/framelevel.h"

namespace msp::reference {

intptr_t *binlevel_perform(intptr_t *args) {
    const Binlevel *x = perform_arg<const Binlevel *>(args, 1);
    const float *in_re = perform_arg<const float *>(args, 2);
    const float *in_im = perform_arg<const float *>(args, 3);
    float *out = perform_arg<float *>(args, 4);
    const int32_t n = perform_arg<int32_t>(args, 5);

    // 10^-76 is below every positive float, so this is +0 and only a bin
    // with no power at all (or a NaN power) takes the no-energy level.
    const float threshold = (float)x->threshold;
    const double decibels = 10.0;
    const float no_energy = -76.0f;

    for (int32_t i = 0; i < n; ++i) {
        const double re = in_re[i];
        const double im = in_im[i];
        const float power = (float)(re * re + im * im);
        if (power > threshold) {
            out[i] = (float)(decibels * log10((double)power));
        } else {
            out[i] = no_energy;
        }
    }
    return args + 6;
}

intptr_t *framelevel_perform(intptr_t *args) {
    Framelevel *x = perform_arg<Framelevel *>(args, 1);
    const float *in_re = perform_arg<const float *>(args, 2);
    const float *in_im = perform_arg<const float *>(args, 3);
    const float *in_frame = perform_arg<const float *>(args, 4);
    float *out = perform_arg<float *>(args, 5);
    const int32_t n = perform_arg<int32_t>(args, 6);

    float ref_recip = (float)x->ref_recip;
    // 10^-76 is below every positive float, so this is +0: only a bin with
    // no power at all (or a NaN power) counts as silent.
    const float threshold = (float)x->threshold;
    const double frame_start = 0.0;
    const double one = 1.0;
    const double decibels = 10.0;
    const float no_energy = -76.0f;

    for (int32_t i = 0; i < n; ++i) {
        const double re = in_re[i];
        const double im = in_im[i];
        const double frame = in_frame[i];
        const float power = (float)(re * re + im * im);
        // The start bin becomes the reference before its own level is taken,
        // so it reads (about) 0 dB. -0 starts a frame too; NaN does not.
        if (frame == frame_start) {
            if (power > threshold) {
                ref_recip = (float)(one / (double)power);
            } else {
                // A silent reference: the threshold stands in for its power,
                // and every later bin of the frame with energy reads +inf.
                ref_recip = (float)(one / (double)threshold);
            }
        }
        if (power > threshold) {
            out[i] = (float)(decibels * log10((double)power * (double)ref_recip));
        } else {
            out[i] = no_energy;
        }
    }
    x->ref_recip = (double)ref_recip;
    return args + 7;
}

intptr_t *levelrect_perform(intptr_t *args) {
    const float *in_level = perform_arg<const float *>(args, 1);
    const float *in_phase = perform_arg<const float *>(args, 2);
    float *out_re = perform_arg<float *>(args, 3);
    float *out_im = perform_arg<float *>(args, 4);
    const int32_t n = perform_arg<int32_t>(args, 5);

    // The level binlevel~ gives a bin without energy: at or below it a bin
    // comes back as exact zeros rather than a tiny amplitude.
    const float no_energy = -76.0f;
    // A product with 0.05: a division by 20 would round differently and
    // break exact agreement with other builds of this converter.
    const double level_to_exponent = 0.05;
    const double base = 10.0;

    for (int32_t i = 0; i < n; ++i) {
        const float level = in_level[i];
        const double phase = in_phase[i];
        if (level > no_energy) {
            const float amplitude = (float)pow(base, (double)level * level_to_exponent);
            out_re[i] = (float)(cos(phase) * (double)amplitude);
            out_im[i] = (float)(sin(phase) * (double)amplitude);
        } else {
            out_re[i] = 0.0f;
            out_im[i] = 0.0f;
        }
    }
    return args + 6;
}

intptr_t *ztimes_perform(intptr_t *args) {
    const float *in_re1 = perform_arg<const float *>(args, 1);
    const float *in_im1 = perform_arg<const float *>(args, 2);
    const float *in_re2 = perform_arg<const float *>(args, 3);
    const float *in_im2 = perform_arg<const float *>(args, 4);
    float *out_re = perform_arg<float *>(args, 5);
    float *out_im = perform_arg<float *>(args, 6);
    const int32_t n = perform_arg<int32_t>(args, 7);

    for (int32_t i = 0; i < n; ++i) {
        const double re1 = in_re1[i];
        const double im1 = in_im1[i];
        const double re2 = in_re2[i];
        const double im2 = in_im2[i];
        // Three products instead of four; k1 serves both parts. The
        // groupings decide the rounding, so they stay as they are.
        const double k1 = re1 * (re2 + im2);
        const double k2 = im2 * (re1 + im1);
        out_re[i] = (float)(k1 - k2);
        out_im[i] = (float)(k1 + re2 * (im1 - re1));
    }
    return args + 8;
}

intptr_t *zratio_perform(intptr_t *args) {
    const float *in_re1 = perform_arg<const float *>(args, 1);
    const float *in_im1 = perform_arg<const float *>(args, 2);
    const float *in_re2 = perform_arg<const float *>(args, 3);
    const float *in_im2 = perform_arg<const float *>(args, 4);
    float *out_re = perform_arg<float *>(args, 5);
    float *out_im = perform_arg<float *>(args, 6);
    const int32_t n = perform_arg<int32_t>(args, 7);

    for (int32_t i = 0; i < n; ++i) {
        const float re1 = in_re1[i];
        const float im1 = in_im1[i];
        const float re2 = in_re2[i];
        const float im2 = in_im2[i];
        // A zero divisor (both parts zero, of either sign) gives +0; a
        // divisor with one zero part is divided like any other. A NaN part
        // does not count as zero.
        if (re2 == 0.0f && im2 == 0.0f) {
            out_re[i] = 0.0f;
            out_im[i] = 0.0f;
            continue;
        }
        // (a + bi) / (c + di) = (a + bi)(c - di) / (c² + d²)
        const double a = re1;
        const double b = im1;
        const double c = re2;
        const double d = im2;
        // Squares of float parts neither overflow nor vanish in double, so
        // the divisor needs no rescaling, and c² + d² is zero only for a
        // zero divisor.
        const double r = 1.0 / (c * c + d * d);
        out_re[i] = (float)((a * c + b * d) * r);
        out_im[i] = (float)((b * c - a * d) * r);
    }
    return args + 8;
}

intptr_t *zrecip_perform(intptr_t *args) {
    const float *in_re = perform_arg<const float *>(args, 1);
    const float *in_im = perform_arg<const float *>(args, 2);
    float *out_re = perform_arg<float *>(args, 3);
    float *out_im = perform_arg<float *>(args, 4);
    const int32_t n = perform_arg<int32_t>(args, 5);

    const double minus_one = -1.0;

    for (int32_t i = 0; i < n; ++i) {
        const float re = in_re[i];
        const float im = in_im[i];
        // A zero input (both parts zero, of either sign) gives +0; an
        // input with one zero part is inverted like any other. A NaN part
        // does not count as zero.
        if (re == 0.0f && im == 0.0f) {
            out_re[i] = 0.0f;
            out_im[i] = 0.0f;
            continue;
        }
        // 1 / (a + bi) = (a - bi) / (a² + b²)
        const double a = re;
        const double b = im;
        // Squares of float parts neither overflow nor vanish in double, so
        // the input needs no rescaling, and a² + b² is zero only for a
        // zero input.
        const double r = 1.0 / (a * a + b * b);
        out_re[i] = (float)(a * r);
        out_im[i] = (float)((b * minus_one) * r);
    }
    return args + 6;
}

}  // namespace msp::reference
