// SPDX-License-Identifier: GPL-3.0-or-later
// pdrecord~ FRAMES: records FRAMES samples of its input from the block after
// a bang, and on "write FILE" writes them as raw 32-bit floats in the
// machine's byte order. It keeps every bit: tabwrite~ sets very small and
// very large values, infinities and NaNs to 0, and soundfiler's write
// scales each sample, which under Pd's flush-to-zero mode loses the
// denormals, so neither may stand between a plug-in and the comparison.
#include <stdio.h>

extern "C" {
#include "m_pd.h"
}

namespace {

t_class *recorder_class = nullptr;

struct Recorder {
    t_object object;
    t_float scalar;
    t_sample *samples;
    int frames;
    int position;  // == frames: not recording
};

t_int *recorder_perform(t_int *w) {
    Recorder *x = reinterpret_cast<Recorder *>(w[1]);
    const t_sample *in = reinterpret_cast<const t_sample *>(w[2]);
    const int n = static_cast<int>(w[3]);
    for (int i = 0; i < n && x->position < x->frames; ++i) x->samples[x->position++] = in[i];
    return w + 4;
}

void recorder_dsp(Recorder *x, t_signal **sp) {
    dsp_add(recorder_perform, 3, x, sp[0]->s_vec, static_cast<t_int>(sp[0]->s_n));
}

void recorder_bang(Recorder *x) {
    x->position = 0;
}

void recorder_write(Recorder *x, t_symbol *path) {
    FILE *file = fopen(path->s_name, "wb");
    size_t written = file != nullptr ? fwrite(x->samples, sizeof(t_sample), static_cast<size_t>(x->frames), file) : 0;
    if (file == nullptr || fclose(file) != 0 || written != static_cast<size_t>(x->frames)) {
        pd_error(x, "pdrecord~: cannot write %s", path->s_name);
    }
}

void *recorder_new(t_floatarg frames) {
    Recorder *x = reinterpret_cast<Recorder *>(pd_new(recorder_class));
    x->frames = frames > 0 ? static_cast<int>(frames) : 0;
    x->samples = static_cast<t_sample *>(getbytes(static_cast<size_t>(x->frames + 1) * sizeof(t_sample)));
    x->position = x->frames;
    return x;
}

void recorder_free(Recorder *x) {
    freebytes(x->samples, static_cast<size_t>(x->frames + 1) * sizeof(t_sample));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void pdrecord_tilde_setup(void) {
    recorder_class =
        class_new(gensym("pdrecord~"), reinterpret_cast<t_newmethod>(reinterpret_cast<t_method>(recorder_new)),
                  reinterpret_cast<t_method>(recorder_free), sizeof(Recorder), CLASS_DEFAULT, A_DEFFLOAT, A_NULL);
    CLASS_MAINSIGNALIN(recorder_class, Recorder, scalar);
    class_addmethod(recorder_class, reinterpret_cast<t_method>(recorder_dsp), gensym("dsp"), A_CANT, A_NULL);
    class_addbang(recorder_class, reinterpret_cast<t_method>(recorder_bang));
    class_addmethod(recorder_class, reinterpret_cast<t_method>(recorder_write), gensym("write"), A_SYMBOL, A_NULL);
}
