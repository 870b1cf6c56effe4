#!/usr/bin/python3
"""The recogniser's log-mel features written with NumPy in float32, as the benchmark's yardstick.

  numpy_features.py SAMPLES.f32 REPEAT [OUT.f32]

Reads raw little-endian f32 mono 16 kHz samples, computes the features REPEAT times after one
warm-up and prints the mean seconds of one computation. With OUT it also writes the [128, T]
features (row-major f32) so that the caller can check the reference computes the same thing.
Every array is float32 wherever NumPy offers it; NumPy's FFT itself works in double precision,
and its result is rounded back to float32 before the power. Run it with one BLAS thread
(OPENBLAS_NUM_THREADS=1) for a one-core figure.
"""
import sys
import time

import numpy as np

N_FFT, HOP, WIN, MELS, RATE = 512, 160, 400, 128, 16000


def mel_filterbank():
    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        return np.where(f < 1000.0, f / (200.0 / 3.0),
                        15.0 + np.log(np.maximum(f, 1e-300) / 1000.0) / (np.log(6.4) / 27.0))

    def mel_to_hz(m):
        return np.where(m < 15.0, m * (200.0 / 3.0), 1000.0 * np.exp((m - 15.0) * (np.log(6.4) / 27.0)))

    hz = mel_to_hz(np.linspace(0.0, hz_to_mel(RATE / 2.0), MELS + 2))
    freqs = np.arange(N_FFT // 2 + 1, dtype=np.float64) * RATE / N_FFT
    widths = np.diff(hz)
    ramps = hz[:, None] - freqs[None, :]
    weights = np.maximum(0.0, np.minimum(-ramps[:-2] / widths[:-1, None], ramps[2:] / widths[1:, None]))
    return (weights * (2.0 / (hz[2:] - hz[:-2]))[:, None]).astype(np.float32)


def features(x, window, bank_t):
    y = np.empty_like(x)
    y[:1] = x[:1]
    np.subtract(x[1:], np.float32(0.97) * x[:-1], out=y[1:])
    padded = np.zeros(x.size + N_FFT, dtype=np.float32)
    padded[N_FFT // 2:N_FFT // 2 + x.size] = y
    frames = x.size // HOP + 1
    view = np.lib.stride_tricks.as_strided(padded, (frames, WIN), (HOP * 4, 4), writeable=False)
    spectrum = np.fft.rfft(view * window, n=N_FFT, axis=1).astype(np.complex64)
    power = spectrum.real * spectrum.real + spectrum.imag * spectrum.imag  # [T, 257] f32
    logmel = np.log(power @ bank_t + np.float32(2.0 ** -24))  # [T, 128] f32
    if frames >= 2:
        mean = logmel.mean(axis=0, dtype=np.float32)
        std = logmel.std(axis=0, ddof=1, dtype=np.float32)
        logmel = (logmel - mean) / (std + np.float32(1e-5))
    return np.ascontiguousarray(logmel.T)  # [128, T], bin-major like the recogniser's


def main():
    samples = np.fromfile(sys.argv[1], dtype="<f4")
    repeat = int(sys.argv[2])
    i = np.arange(WIN, dtype=np.float32)
    window = np.float32(0.5) - np.cos(i * np.float32(6.2831855) / np.float32(WIN - 1)) * np.float32(0.5)
    bank_t = np.ascontiguousarray(mel_filterbank().T)
    out = features(samples, window, bank_t)  # warm-up
    start = time.perf_counter()
    for _ in range(repeat):
        features(samples, window, bank_t)
    print(f"{(time.perf_counter() - start) / repeat:.6f}")
    if len(sys.argv) > 3:
        out.astype("<f4").tofile(sys.argv[3])


if __name__ == "__main__":
    main()
