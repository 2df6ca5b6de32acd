// Fixed-point automatic gain control: a digital compressor with a gate and a
// limiter, its energy-based voice-activity estimator, and the state that it
// shares with the analog microphone-level controller (qagc-analog.h).
// Procedural on purpose: free functions over a heap record, 0 / -1 status
// values, no logging, no exceptions.
#ifndef KORVALE_FRONTEND_QAGC_CORE_H_
#define KORVALE_FRONTEND_QAGC_CORE_H_

#include <cstddef>
#include <cstdint>

// Values of agc_mode.
enum {
  kQAgcModeUnchanged = 0,        // saturation protection only
  kQAgcModeAdaptiveAnalog = 1,
  kQAgcModeAdaptiveDigital = 2,
  kQAgcModeFixedDigital = 3,
};

// Values of last_error.
enum {
  kQAgcInitError = 18000,      // the default configuration was refused
  kQAgcUninitialized = 18002,  // not initialised, or the digital part failed
  kQAgcBadParameter = 18004,   // a configuration value out of range
};

// init_flag of an initialised state.
constexpr int16_t kQAgcInitCheck = 42;

struct QAgc_Config {
  int16_t target_level_dbfs;    // dB below full scale, 0..31
  int16_t compression_gain_db;
  uint8_t limiter_enable;       // 0 or 1
};

struct QAgc_VadState {
  int32_t down_state[8];
  int16_t hp_state;
  int16_t log_ratio;            // Q10
  int16_t mean_long_term;       // Q10
  int32_t variance_long_term;   // Q8
  int16_t std_long_term;        // Q10
  int16_t mean_short_term;      // Q10
  int32_t variance_short_term;  // Q8
  int16_t std_short_term;       // Q10
  int16_t counter;
};

struct QAgc_DigitalState {
  int32_t capacitor_slow;
  int32_t capacitor_fast;
  int32_t gain;                 // Q16
  int32_t gain_table[32];       // Q16, indexed by the level's leading zeros
  int16_t gate_previous;
  int16_t agc_mode;
  QAgc_VadState vad_nearend;
  QAgc_VadState vad_farend;
};

struct QAgc_State {
  int32_t sample_rate;
  int16_t compression_gain_db;
  int16_t target_level_dbfs;
  int16_t agc_mode;
  uint8_t limiter_enable;
  QAgc_Config default_config;
  QAgc_Config used_config;
  int16_t init_flag;
  int16_t last_error;

  // Analog thresholds (energies of the microphone signal).
  int32_t analog_target_level;
  int32_t start_upper_limit;
  int32_t start_lower_limit;
  int32_t upper_primary_limit;
  int32_t lower_primary_limit;
  int32_t upper_secondary_limit;
  int32_t lower_secondary_limit;
  uint16_t target_idx;
  int16_t analog_target;        // dB, used by the gain table
  int32_t upper_limit;
  int32_t lower_limit;

  // Analog controller.
  int32_t rxx16_lp_max;
  int32_t rxx16_lp;
  int32_t rxx160_lp;
  int32_t rxx16_vector[10];     // 2 ms energies of the last 20 ms
  int32_t rxx160;               // running sum of rxx16_vector, each >> 3
  int16_t rxx16_pos;
  int32_t env[2][10];           // queue of two frames of sub-frame envelopes
  int32_t energy[2][5];         // and of their 2 ms energies
  int16_t in_queue;             // 0..2 frames queued
  int16_t env_sum;
  int32_t ms_too_low;
  int32_t ms_too_high;
  int32_t change_to_slow_mode;
  int16_t first_call;
  int32_t ms_zero;
  int32_t mute_guard_ms;
  int16_t gain_table_idx;
  int32_t msec_speech_inner_change;
  int32_t msec_speech_outer_change;
  int32_t active_speech;
  int16_t vad_threshold;
  int16_t in_active;
  int32_t min_level;
  int32_t max_analog;
  int32_t max_level;
  int32_t max_init;
  int32_t zero_ctrl_max;
  int32_t mic_vol;
  int32_t mic_ref;
  int32_t mic_gain_idx;
  int32_t min_output;
  int16_t scale;
  uint8_t low_level_signal;
  int32_t filter_state[8];
  QAgc_VadState vad_mic;

  QAgc_DigitalState digital;
};

// 256 x log2(1 + e^x) rounded, x = 0..127 (Q8).
extern const uint16_t QAgc_kLog2ExpTable[128];

// Allocates a zero-filled, uninitialised state; -1 without a place or
// memory.
int QAgc_Create(QAgc_State** state);

int QAgc_Free(QAgc_State* state);

// Initialises every field for the mode (0..3) and rate and applies the
// default configuration; -1 on refusal (see last_error).
int QAgc_Init_org(QAgc_State* state, int32_t min_level, int32_t max_level,
                  int16_t agc_mode, uint32_t sample_rate);

int QAgc_set_config(QAgc_State* state, QAgc_Config config);

// One call of 80/160 (8000), 160/320 (16000, 32000) or 160/480 (48000)
// low-band samples; the upper band is required at 32000 and 48000 (two bands
// interleaved at 48000). `in` and `out` may be the same buffer.
int QAgc_Process(QAgc_State* state, const int16_t* in_near,
                 const int16_t* in_near_high, size_t samples, int16_t* out,
                 int16_t* out_high, int32_t in_mic_level,
                 int32_t* out_mic_level, int16_t echo,
                 uint8_t* saturation_warning);

// Low-level decision and microphone bookkeeping for the digital modes; the
// samples are not changed and the reported level is always 127.
int QAgc_VirtualMic(QAgc_State* state, const int16_t* in_near,
                    const int16_t* in_near_high, size_t samples,
                    int32_t mic_level_in, int32_t* mic_level_out);

// The compressor for one 10 ms frame (10 sub-frames of 8 or 16 samples).
int QAgc_ProcessDigital(QAgc_DigitalState* state, const int16_t* in_near,
                        const int16_t* in_near_high, int16_t* out,
                        int16_t* out_high, uint32_t sample_rate,
                        int16_t low_level_signal);

// Updates the estimator with one 10 ms frame (80 or 160 samples) and returns
// the new log_ratio.
int16_t QAgc_ProcessVad(QAgc_VadState* state, const int16_t* in,
                        size_t samples);

int QAgc_AddFarendToDigital(QAgc_DigitalState* state, const int16_t* in_far,
                            size_t samples);

// Fills the 32 gains; -1 when the compression gain is outside -1..186 dB.
int QAgc_CalculateGainTable(int32_t* gain_table, int16_t compression_gain_db,
                            int16_t target_level_dbfs, uint8_t limiter_enable,
                            int16_t analog_target);

void QAgc_UpdateAgcThresholds(QAgc_State* state);

int QAgc_InitDigital(QAgc_DigitalState* state, int16_t agc_mode);

void QAgc_InitVad(QAgc_VadState* state);

// Writes "AGC 1.7.0" with its NUL; -1 for a buffer shorter than 10 bytes.
int QAgc_Version(char* version, int16_t length);

#endif  // KORVALE_FRONTEND_QAGC_CORE_H_
