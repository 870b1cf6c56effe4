// The recogniser package's public surface: build a ParakeetTDT from a model directory and call
// transcribe_samples with 16 kHz samples.
#pragma once

#include "tdt/audio.hpp"
#include "tdt/config.hpp"
#include "tdt/decoder.hpp"
#include "tdt/error.hpp"
#include "tdt/execution.hpp"
#include "tdt/parakeet_tdt.hpp"
#include "tdt/timestamps.hpp"
#include "tdt/transcriber.hpp"
#include "tdt/vocab.hpp"
