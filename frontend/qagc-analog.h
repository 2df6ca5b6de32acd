// The gain control's analog microphone-level controller: it recommends a
// microphone level from the long-term energy of the input, lowering it on
// saturation or loud speech and raising it on long silence or quiet speech.
// It changes no sample.
#ifndef KORVALE_FRONTEND_QAGC_ANALOG_H_
#define KORVALE_FRONTEND_QAGC_ANALOG_H_

#include <cstddef>
#include <cstdint>

#include "frontend/qagc-core.h"

// Q14 weights of a level increase, indexed by QAgc_ExpCurve: offset minus
// slope times the normalised level (Q13 slopes).
extern const int16_t QAgc_kSlope1[8];
extern const int16_t QAgc_kOffset1[8];
extern const int16_t QAgc_kSlope2[8];
extern const int16_t QAgc_kOffset2[8];

// Gathers the envelopes, 2 ms energies and microphone VAD of one frame into
// the queue that QAgc_ProcessAnalog consumes; -1 for an unsupported frame
// size or a missing upper band.
int QAgc_AddMic(QAgc_State* state, const int16_t* in_near,
                const int16_t* in_near_high, size_t samples);

// The level decision for one sub-frame block; -1 for an input level outside
// min_level..max_analog.
int QAgc_ProcessAnalog(QAgc_State* state, int32_t in_mic_level,
                       int32_t* out_mic_level, int16_t vad_log_ratio,
                       int16_t echo, uint8_t* saturation_warning);

// Sets *saturated when the envelopes have stayed near full scale.
void QAgc_SaturationCtrl(QAgc_State* state, uint8_t* saturated,
                         const int32_t* env);

// Raises *mic_level after 500 ms of digital silence.
void QAgc_ZeroCtrl(QAgc_State* state, int32_t* mic_level, const int32_t* env);

// Adapts vad_threshold to the spread of the microphone VAD.
void QAgc_SpeakerInactiveCtrl(QAgc_State* state);

// Maps a Q14 level position to the curve index 0..7.
void QAgc_ExpCurve(int16_t volume, int16_t* index);

#endif  // KORVALE_FRONTEND_QAGC_ANALOG_H_
