// SPDX-License-Identifier: GPL-3.0-or-later
// The lines the plate reverb prints on the host console, as the formats it
// hands post and error: the plug-in's refusals of numbers, "%s" its class
// name, and its elements' replaced lengths, the two "%ld" the length asked
// for and the length taken. msphost validate and the tests expect the
// lines from these same formats.
#pragma once

// Through post: a float at the signal inlet.
inline constexpr char PLATETANK_FLOAT_AT_LEFT_INLET[] = "%s: left inlet does not accept floats";
// Through error: an int at the signal inlet.
inline constexpr char PLATETANK_INT_AT_LEFT_INLET[] = "%s: this inlet does not accept integers";
// Through error: a decay time of 0 or less (or not a number).
inline constexpr char PLATETANK_DECAY_NOT_POSITIVE[] = "%s: decay time must be greater than zero";

// Through post, by set_length for a length outside 1..capacity. The
// modulated allpass reports with the long allpass's line.
inline constexpr char SHORT_DELAY_LENGTH_REPLACED[] = "short delay: length %ld invalid, set to max %ld";
inline constexpr char SHORT_ALLPASS_LENGTH_REPLACED[] = "allpass short: length %ld invalid, set to max %ld";
inline constexpr char LONG_ALLPASS_LENGTH_REPLACED[] = "allpass long: length %ld invalid, set to max %ld";
